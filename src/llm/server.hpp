#pragma once
// The local model server: the llama.cpp server program, started as a child process that
// listens only on a UNIX socket in the user's private runtime folder, behind a fresh access
// key, with its output in a log file. No other user can bind that socket or connect to it,
// and no port is announced on a command line that every local user can read. It dies with the
// application (see platform/process.hpp) and is stopped by whoever holds it last.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "base/endpoint.hpp"
#include "base/http_client.hpp"
#include "base/result.hpp"
#include "platform/process.hpp"

namespace sorvel::llm {

// The folder "llama" beside the executable, which holds "llama-server".
std::filesystem::path server_dir();
// "llama-server.log" in the application's log folder.
std::filesystem::path server_log_path();

// The command line after the program's name, in the server's expected order. The access key is
// not on it: it goes in the environment (LLAMA_API_KEY), out of sight of other local users.
std::vector<std::string> server_arguments(const std::filesystem::path& model,
                                          const std::filesystem::path& socket, unsigned threads,
                                          const std::optional<std::filesystem::path>& projector);

// One thread per physical core; the logical processors when the cores cannot be counted.
unsigned server_thread_count(std::optional<unsigned> physical_cores, unsigned logical_processors);

// Where one server listens: "llama-<pid>-<n>.sock" in the private runtime folder
// (paths::private_runtime_dir), or, when that path is too long for a socket address, in a
// folder of its own made for it under the temporary folder (mode 0700, a fresh name).
// Destroying it removes the socket file and that folder.
class ServerSocket {
 public:
  [[nodiscard]] static Result<ServerSocket> claim();

  ServerSocket(ServerSocket&& other) noexcept;
  ServerSocket& operator=(ServerSocket&& other) noexcept;
  ~ServerSocket();

  const std::filesystem::path& path() const { return path_; }

 private:
  ServerSocket(std::filesystem::path path, std::filesystem::path own_dir)
      : path_(std::move(path)), own_dir_(std::move(own_dir)) {}
  void remove();

  std::filesystem::path path_;
  std::filesystem::path own_dir_;  // made for this socket alone; empty in the runtime folder
};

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

  const std::filesystem::path& socket_path() const { return socket_.path(); }
  const std::string& api_key() const { return api_key_; }
  pid_t pid() const { return process_.pid(); }

  // How the process ended, when it has; nothing while it runs. Never blocks.
  std::optional<platform::ExitStatus> exited() { return process_.try_wait(); }
  // Learns on another thread that the process has ended.
  [[nodiscard]] Result<platform::ExitWatch> exit_watch() const {
    return platform::ExitWatch::of(process_);
  }

  // Its health check (no key needed) and its API, both through its socket.
  platform::HttpRequest health_request() const;
  Endpoint endpoint() const;

 private:
  LocalServer(platform::ChildProcess process, ServerSocket socket, std::string api_key)
      : process_(std::move(process)), socket_(std::move(socket)), api_key_(std::move(api_key)) {}
  void forget_key();

  platform::ChildProcess process_;
  ServerSocket socket_;
  std::string api_key_;
};

// Waits until the server answers its health check (any 2xx), asking every 10 ms for the first
// 5 s and every 250 ms after that, through one client. Fails when the server exits first
// ("llama-server s'est arrêté au démarrage (…)") or when `deadline` passes ("Le modèle n'a pas
// fini de se charger à temps").
[[nodiscard]] Status wait_healthy(LocalServer& server, std::stop_token stop = {},
                    std::chrono::milliseconds deadline = std::chrono::seconds(120));

// The health check (no key needed) of the local server at `local`.
platform::HttpRequest health_request(const Endpoint& local);

// How an exit is described, in French: "code de sortie 1", or the signal that ended the
// server ("signal 9").
std::string exit_description(const platform::ExitStatus& status);

}  // namespace sorvel::llm
