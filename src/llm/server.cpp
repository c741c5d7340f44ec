#include "llm/server.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/paths.hpp"
#include "base/runtime.hpp"
#include "platform/system_info.hpp"

namespace sorvel::llm {
namespace fs = std::filesystem;

fs::path server_dir() { return paths::executable_dir() / "llama"; }
fs::path server_log_path() { return paths::state_dir() / "logs" / "llama-server.log"; }

std::vector<std::string> server_arguments(const fs::path& model, const fs::path& socket,
                                          unsigned threads,
                                          const std::optional<fs::path>& projector) {
  // A host ending in ".sock" makes the server listen on that UNIX socket, and on no port.
  std::vector<std::string> args = {
      "--model",     model.string(),
      "--host",      socket.string(),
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

namespace {

// Whether `path` fits a socket address, with its terminating zero.
bool fits_socket_address(const fs::path& path) {
  return path.native().size() < sizeof(sockaddr_un{}.sun_path);
}

std::string next_socket_name() {
  static std::atomic<unsigned> count{0};
  return fmt::format("llama-{}-{}.sock", ::getpid(), ++count);
}

}  // namespace

Result<ServerSocket> ServerSocket::claim() {
  const std::string name = next_socket_name();
  auto private_dir = paths::private_runtime_dir();
  if (!private_dir) return fail(private_dir.error());
  const fs::path runtime = *private_dir;
  if (fits_socket_address(runtime / name)) {
    // One left by an earlier process of the same number would refuse the bind.
    ::unlink((runtime / name).c_str());
    return ServerSocket(runtime / name, {});
  }
  // A deep runtime folder: a fresh folder under the temporary one, made by us with mode 0700,
  // so nobody else can have put or bind anything in it.
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec || !fits_socket_address(tmp / "sorvel-XXXXXX" / name)) tmp = "/tmp";
  std::string pattern = (tmp / "sorvel-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return fail(fmt::format("Dossier du serveur local impossible à créer : {}",
                            files::errno_text(errno)));
  }
  const fs::path own(pattern);
  return ServerSocket(own / name, own);
}

ServerSocket::ServerSocket(ServerSocket&& other) noexcept
    : path_(std::exchange(other.path_, {})), own_dir_(std::exchange(other.own_dir_, {})) {}

ServerSocket& ServerSocket::operator=(ServerSocket&& other) noexcept {
  if (this != &other) {
    remove();
    path_ = std::exchange(other.path_, {});
    own_dir_ = std::exchange(other.own_dir_, {});
  }
  return *this;
}

ServerSocket::~ServerSocket() { remove(); }

void ServerSocket::remove() {
  if (!path_.empty()) ::unlink(path_.c_str());
  if (!own_dir_.empty()) ::rmdir(own_dir_.c_str());
  path_.clear();
  own_dir_.clear();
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
  auto socket = ServerSocket::claim();
  if (!socket) return fail(socket.error());
  auto key = new_api_key();
  if (!key) return fail(key.error());
  const fs::path program = server_dir / "llama-server";

  // The log holds the latest start only; both output streams go into it, in order.
  int log = ::open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (log < 0) return fail(files::errno_text(errno));

  platform::SpawnSpec spec;
  spec.program = program;
  spec.args = server_arguments(
      model, socket->path(),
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
  return LocalServer(std::move(*child), std::move(*socket), std::move(*key));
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
    socket_ = std::move(other.socket_);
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

platform::HttpRequest health_request(const Endpoint& local) {
  platform::HttpRequest request;
  request.url = local.base_url.substr(0, local.base_url.rfind('/')) + "/health";
  request.unix_socket = local.unix_socket;
  return request;
}

platform::HttpRequest LocalServer::health_request() const { return llm::health_request(endpoint()); }

Endpoint LocalServer::endpoint() const {
  return Endpoint{"http://localhost/v1", api_key_, false, socket_.path().string()};
}

std::string exit_description(const platform::ExitStatus& status) {
  if (status.signal != 0) return fmt::format("signal {}", status.signal);
  return fmt::format("code de sortie {}", status.code);
}

Status wait_healthy(LocalServer& server, std::stop_token stop, std::chrono::milliseconds deadline) {
  // A small model is ready within a few seconds, where every poll interval of waiting shows
  // as delay; a large one takes long enough for the slower pace not to matter. A check costs
  // a loopback round trip, a refused connection while the server is not yet listening less.
  constexpr auto kEarlyPoll = std::chrono::milliseconds(10);
  constexpr auto kEarlyPhase = std::chrono::seconds(5);
  constexpr auto kPoll = std::chrono::milliseconds(250);
  const auto began = std::chrono::steady_clock::now();
  const auto until = began + deadline;
  platform::HttpRequest request = server.health_request();
  request.stop = stop;
  // A check that hangs must not hold the wait far past its deadline.
  request.total_timeout = std::chrono::seconds(10);
  platform::HttpClient client;
  for (;;) {
    if (std::chrono::steady_clock::now() >= until || stop.stop_requested()) {
      return fail("Le modèle n'a pas fini de se charger à temps");
    }
    if (auto ended = server.exited()) {
      return fail(fmt::format("llama-server s'est arrêté au démarrage ({})",
                              exit_description(*ended)));
    }
    auto reply = client.fetch(request);
    if (reply && reply->head.status >= 200 && reply->head.status <= 299) return {};
    const bool early = std::chrono::steady_clock::now() - began < kEarlyPhase;
    platform::sleep_for(stop, early ? kEarlyPoll : kPoll);
  }
}

}  // namespace sorvel::llm
