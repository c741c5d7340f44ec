#pragma once
// The real executable under the test bed's X server: started with folders of its own (XDG,
// single-instance socket), a private session bus, and the test probe that looks inside its
// pages. Every wait is bounded and polls; nothing here sleeps a fixed time.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "support/temp_dir.hpp"

namespace sorvel::e2e {

using namespace std::chrono_literals;

// Polls `done` every 50 ms until it holds or `limit` passes; whether it held.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s);

// A child process with its output in a file.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::filesystem::path& log);
  ~Process();  // asks it to end, then kills it
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // The exit code once it has ended within `limit` (-1 when killed by a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 20s);
  void terminate();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// The command's standard output, or nothing when it failed.
std::optional<std::string> run_capture(const std::vector<std::string>& argv);

class AppUnderTest {
 public:
  AppUnderTest();
  ~AppUnderTest();

  // Writes the settings file the program reads at start (keys as in "settings.json").
  void write_settings(const Json& settings);

  // Starts the first instance (stderr in its log). Further starts of the same home are later
  // launches: `launch` returns their exit code.
  void start(const std::vector<std::string>& args = {});
  std::optional<int> launch(const std::vector<std::string>& args, std::chrono::milliseconds limit = 20s);

  Process& process() { return *app_; }
  const std::string& bus_address() const { return bus_address_; }
  const testing::TempDir& home() const { return home_; }
  std::string log() const;

  // {"ok", "value"|"error"} from the probe; fails the test when the probe does not answer.
  Json probe(const Json& request);
  void wait_loaded(const std::string& window);
  // The value of `script` (run in the page of `window`) once it is truthy, or null.
  Json wait_value(const std::string& window, const std::string& script, std::chrono::milliseconds limit = 20s);

  // X windows of the process that are mapped on screen.
  std::vector<std::string> visible_windows();
  // The one window on screen (the main window), once it is the only one shown; "" with a
  // failure that says how many there were.
  std::string main_window();
  // Screenshots of the whole screen and of `window_id` into the screenshot folder.
  void screenshot(const std::string& name, const std::optional<std::string>& window_id = std::nullopt);

 private:
  std::map<std::string, std::string> env() const;

  testing::TempDir home_;
  std::unique_ptr<Process> bus_;
  std::string bus_address_;
  std::unique_ptr<Process> app_;
  int launches_ = 0;
};

}  // namespace sorvel::e2e
