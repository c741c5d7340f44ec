#pragma once
// Shared by the local-server tests: a server folder holding the fake server (or the real one),
// waits on what a started server does, and the test that kills the application under it.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "base/json.hpp"
#include "llm/server.hpp"
#include "support/temp_dir.hpp"

namespace sorvel::llm {

// A temporary server folder whose "llama-server" is the fake server.
struct FakeServerDir : ::testing::Test {
  testing::TempDir dir;
  std::filesystem::path server_dir = dir / "llama";
  std::filesystem::path log = dir / "llama-server.log";

  FakeServerDir();
  // The fake's record of its start, once the process `pid` has written it.
  Json wait_for_record(pid_t pid);
};

// The command line of a running process, arguments separated by spaces.
std::string cmdline(pid_t pid);

// The running llama-server started by this process.
std::optional<pid_t> server_child();

// Stands where a server's socket was, as anyone could if the folder let them, counting the
// connections that come.
class SocketSquatter {
 public:
  explicit SocketSquatter(const std::string& path);
  ~SocketSquatter();
  SocketSquatter(const SocketSquatter&) = delete;
  SocketSquatter& operator=(const SocketSquatter&) = delete;

  bool bound() const { return bound_; }
  int connections() const { return connections_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
  std::atomic<int> connections_{0};
  std::jthread thread_;
};

struct KilledParent {
  bool killed_with_parent = false;
  std::string note;  // what went wrong otherwise
};

// Starts a server from a separate program standing for the application, kills that program
// with SIGKILL (no clean-up at all) and waits for the server's own end.
KilledParent start_in_killed_parent(const std::filesystem::path& server_dir,
                                    const std::filesystem::path& model,
                                    const std::filesystem::path& log);

}  // namespace sorvel::llm
