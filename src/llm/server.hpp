#pragma once
// The local model server: the llama.cpp server program, started as a child process that
// listens only on the loopback address, on a free port, behind a fresh access key, with its
// output in a log file. It dies with the application (see platform/process.hpp) and is stopped
// by whoever holds it last.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/process.hpp"

namespace sorvel::llm {

// The folder "llama" beside the executable, which holds "llama-server".
std::filesystem::path server_dir();
// "llama-server.log" in the application's log folder.
std::filesystem::path server_log_path();

// The command line after the program's name, in the server's expected order. The access key is
// not on it: it goes in the environment (LLAMA_API_KEY), out of sight of other local users.
std::vector<std::string> server_arguments(const std::filesystem::path& model, std::uint16_t port,
                                          unsigned threads,
                                          const std::optional<std::filesystem::path>& projector);

// One thread per physical core; the logical processors when the cores cannot be counted.
unsigned server_thread_count(std::optional<unsigned> physical_cores, unsigned logical_processors);

// A TCP port on 127.0.0.1 that was free a moment ago.
[[nodiscard]] Result<std::uint16_t> free_port();

// 24 random bytes as 48 lower-case hexadecimal characters.
[[nodiscard]] Result<std::string> new_api_key();

class LocalServer {
 public:
  // Starts the server and returns as soon as the process runs, without waiting for it to
  // answer. Nothing is left running on failure.
  [[nodiscard]] static Result<LocalServer> spawn(const std::filesystem::path& server_dir,
                                   const std::filesystem::path& model,
                                   const std::optional<std::filesystem::path>& projector,
                                   const std::filesystem::path& log_file);

  // Kills the server, waits until it has ended and forgets its key. Destroying a LocalServer
  // does the same.
  static void drop(LocalServer server);

  LocalServer(LocalServer&& other) noexcept = default;
  LocalServer& operator=(LocalServer&& other) noexcept;
  ~LocalServer();

  std::uint16_t port() const { return port_; }
  const std::string& api_key() const { return api_key_; }
  pid_t pid() const { return process_.pid(); }

  // How the process ended, when it has; nothing while it runs. Never blocks.
  std::optional<platform::ExitStatus> exited() { return process_.try_wait(); }
  // Learns on another thread that the process has ended.
  [[nodiscard]] Result<platform::ExitWatch> exit_watch() const {
    return platform::ExitWatch::of(process_);
  }

  // "http://127.0.0.1:{port}/health" (no key needed) and "http://127.0.0.1:{port}/v1".
  std::string health_url() const;
  std::string base_url() const;

 private:
  LocalServer(platform::ChildProcess process, std::uint16_t port, std::string api_key)
      : process_(std::move(process)), port_(port), api_key_(std::move(api_key)) {}
  void forget_key();

  platform::ChildProcess process_;
  std::uint16_t port_ = 0;
  std::string api_key_;
};

// Waits until the server answers its health check (any 2xx), asking every 10 ms for the first
// 5 s and every 250 ms after that, through one client. Nothing is asked while the port does not
// listen for the server's process alone. Fails when another process listens on the port
// ("Un autre programme occupe le port de l'IA locale : …", with a diagnostic line), when the
// server exits first ("llama-server s'est arrêté au démarrage (…)") or when `deadline` passes
// ("Le modèle n'a pas fini de se charger à temps").
[[nodiscard]] Status wait_healthy(LocalServer& server, std::stop_token stop = {},
                    std::chrono::milliseconds deadline = std::chrono::seconds(120));

// How an early exit is described: "exit code: 1", or the signal that ended the server.
std::string exit_description(const platform::ExitStatus& status);

}  // namespace sorvel::llm
