#include "llm/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/diag.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "platform/crypto.hpp"
#include "platform/http_client.hpp"
#include "platform/port_owner.hpp"
#include "platform/runtime.hpp"
#include "platform/system_info.hpp"

namespace sorvel::llm {
namespace fs = std::filesystem;

fs::path server_dir() { return paths::executable_dir() / "llama"; }
fs::path server_log_path() { return paths::state_dir() / "logs" / "llama-server.log"; }

std::vector<std::string> server_arguments(const fs::path& model, std::uint16_t port,
                                          unsigned threads,
                                          const std::optional<fs::path>& projector) {
  std::vector<std::string> args = {
      "--model",     model.string(),
      "--host",      "127.0.0.1",
      "--port",      std::to_string(port),
      "--ctx-size",  "4096",
      "--parallel",  "1",
      "--threads",   std::to_string(threads),
      "--jinja",
      "--no-webui",
      "--swa-full",
      "--cache-ram", "512",
  };
  if (projector) {
    args.push_back("--mmproj");
    args.push_back(projector->string());
  }
  return args;
}

unsigned server_thread_count(std::optional<unsigned> physical_cores, unsigned logical_processors) {
  if (physical_cores && *physical_cores > 0) return *physical_cores;
  return std::max(logical_processors, 1u);
}

Result<std::uint16_t> free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(files::errno_text(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    return fail(files::errno_text(e));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

Result<std::string> new_api_key() {
  auto bytes = platform::random_bytes(24);
  if (!bytes) return fail(bytes.error());
  std::string key = platform::to_hex(*bytes);
  std::fill(bytes->begin(), bytes->end(), '\0');
  return key;
}

Result<LocalServer> LocalServer::spawn(const fs::path& server_dir, const fs::path& model,
                                       const std::optional<fs::path>& projector,
                                       const fs::path& log_file) {
  auto port = free_port();
  if (!port) return fail(port.error());
  auto key = new_api_key();
  if (!key) return fail(key.error());
  const fs::path program = server_dir / "llama-server";

  // The log holds the latest start only; both output streams go into it, in order.
  int log = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) return fail(files::errno_text(errno));

  platform::SpawnSpec spec;
  spec.program = program;
  spec.args = server_arguments(
      model, *port,
      server_thread_count(platform::physical_cores(), platform::logical_processors()), projector);
  spec.working_dir = server_dir;
  // Its key, where to find programs and the user's language; nothing else of ours.
  spec.inherit = {"PATH", "LANG", "LANGUAGE", "LC_*"};
  spec.env = {{"LLAMA_API_KEY", *key}};
  spec.output_fd = log;
  auto child = platform::ChildProcess::spawn(spec);
  ::close(log);
  std::fill(spec.env[0].second.begin(), spec.env[0].second.end(), '\0');
  if (!child) {
    return fail(fmt::format("Impossible de lancer {} : {}", program.string(), child.error()));
  }
  return LocalServer(std::move(*child), *port, std::move(*key));
}

void LocalServer::drop(LocalServer server) {
  server.process_.stop();
  server.forget_key();
}

LocalServer& LocalServer::operator=(LocalServer&& other) noexcept {
  if (this != &other) {
    process_.stop();
    forget_key();
    process_ = std::move(other.process_);
    port_ = other.port_;
    api_key_ = std::move(other.api_key_);
  }
  return *this;
}

LocalServer::~LocalServer() {
  process_.stop();
  forget_key();
}

void LocalServer::forget_key() {
  std::fill(api_key_.begin(), api_key_.end(), '\0');
  api_key_.clear();
}

std::string LocalServer::health_url() const {
  return fmt::format("http://127.0.0.1:{}/health", port_);
}

std::string LocalServer::base_url() const { return fmt::format("http://127.0.0.1:{}/v1", port_); }

std::string exit_description(const platform::ExitStatus& status) {
  if (status.signal != 0) return fmt::format("signal: {}", status.signal);
  return fmt::format("exit code: {}", status.code);
}

namespace {

// Whether the server's port listens, for our child alone. The port is on the server's command
// line, which every local user can read: whoever binds it first would receive the prompts, the
// user's text and the key, and choose the answers. Nothing is sent there until every socket
// listening on it is the child's; one held by anyone else ends the start.
Result<bool> listening_for_us(LocalServer& server) {
  auto listener = platform::loopback_listener(server.port(), server.pid());
  if (!listener) {
    diag::line("Moteur : écoute du port {} invérifiable : {}", server.port(), listener.error());
    return fail(fmt::format("Impossible de vérifier le port de l'IA locale : {}", listener.error()));
  }
  if (*listener == platform::PortListener::Other) {
    diag::line("Moteur : le port {} de 127.0.0.1 est tenu par un autre programme que llama-server "
               "(pid {}) ; rien ne lui est envoyé",
               server.port(), server.pid());
    return fail("Un autre programme occupe le port de l'IA locale : elle n'a pas été démarrée.");
  }
  return *listener == platform::PortListener::Owner;
}

}  // namespace

Status wait_healthy(LocalServer& server, std::stop_token stop, std::chrono::milliseconds deadline) {
  // A small model is ready within a few seconds, where every poll interval of waiting shows
  // as delay; a large one takes long enough for the slower pace not to matter. A check costs
  // a loopback round trip, a refused connection while the server is not yet listening less.
  constexpr auto kEarlyPoll = std::chrono::milliseconds(10);
  constexpr auto kEarlyPhase = std::chrono::seconds(5);
  constexpr auto kPoll = std::chrono::milliseconds(250);
  const auto began = std::chrono::steady_clock::now();
  const auto until = began + deadline;
  platform::HttpRequest request;
  request.url = server.health_url();
  request.stop = stop;
  // A check that hangs must not hold the wait far past its deadline.
  request.total_timeout = std::chrono::seconds(10);
  platform::HttpClient client;
  for (;;) {
    if (std::chrono::steady_clock::now() >= until || stop.stop_requested()) {
      return fail("Le modèle n'a pas fini de se charger à temps");
    }
    auto ours = listening_for_us(server);
    if (!ours) return fail(ours.error());
    if (auto ended = server.exited()) {
      return fail(fmt::format("llama-server s'est arrêté au démarrage ({})",
                              exit_description(*ended)));
    }
    if (*ours) {
      auto reply = client.fetch(request);
      if (reply && reply->head.status >= 200 && reply->head.status <= 299) return {};
    }
    const bool early = std::chrono::steady_clock::now() - began < kEarlyPhase;
    platform::sleep_for(stop, early ? kEarlyPoll : kPoll);
  }
}

}  // namespace sorvel::llm
