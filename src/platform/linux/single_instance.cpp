/*
 * Keeps one running instance per folder and passes later launches to it. claim takes an exclusive
 * flock on a lock file in a private folder. The holder binds a Unix socket beside it; a caller
 * that finds the lock held gets an empty pointer and uses forward_launch instead. listen starts a
 * thread that serves one connection at a time: it decodes the working folder and arguments, hands
 * them to the callback and answers with the receipt. The destructor stops that thread through an
 * eventfd, removes the socket and releases the lock last.
 */
#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/diag.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "platform/linux/socket_io.hpp"

namespace sorvel::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kLock = "instance.lock";
constexpr const char* kSocket = "instance.sock";
// Requests over 1 MiB make read_all give none.
constexpr std::size_t kMaxRequest = 1 << 20;
// Bounds each send and receive on a connection, and how long forward_launch keeps retrying its
// connect.
constexpr auto kIoTimeout = 3s;
// Sent once the callback has taken the launch; forward_launch compares the whole reply with it.
constexpr char kReceipt[] = "ok";

std::string system_error(std::string_view what) {
  return fmt::format("{} : {}", what, files::errno_text(errno));
}

// A path that would not fit in sun_path with its terminating NUL is refused rather than cut.
Result<sockaddr_un> address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& text = path.native();
  if (text.size() >= sizeof addr.sun_path) return fail("chemin du point de rendez-vous trop long : " + text);
  std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
  return addr;
}

void set_timeouts(int fd) {
  timeval tv{};
  // Whole seconds only, tv_usec stays 0. With these set, a stalled peer makes recv or send fail,
  // so the listener does not block on it.
  tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kIoTimeout).count();
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Everything until the peer closes its side; nothing on error, time-out or excess.
std::optional<std::string> read_all(int fd, std::size_t limit) {
  std::string out;
  char buffer[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buffer, static_cast<std::size_t>(n));
    // Checked after appending, so the buffer may briefly hold up to 4095 bytes past the limit
    // before the request is refused.
    if (out.size() > limit) return std::nullopt;
  }
}

// The request: the working folder, then each argument, each followed by a NUL byte.
std::string encode(const Launch& launch) {
  // The cwd "/home" with args {"-a"} gives "/home\0-a\0".
  std::string out = launch.cwd;
  out.push_back('\0');
  for (const auto& a : launch.args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

std::optional<Launch> decode(std::string_view bytes) {
  // The trailing NUL guarantees that each find succeeds and that parts is not empty. "/home\0-a\0"
  // gives cwd "/home" and args {"-a"}; "/home\0" gives no arguments.
  if (bytes.empty() || bytes.back() != '\0') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\0', start);
    parts.emplace_back(bytes.substr(start, end - start));
    start = end + 1;
  }
  Launch launch;
  launch.cwd = std::move(parts.front());
  launch.args.assign(std::make_move_iterator(parts.begin() + 1), std::make_move_iterator(parts.end()));
  return launch;
}

}  // namespace

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const fs::path& folder) {
  // In a shared temporary folder another user could otherwise answer in our place.
  if (auto ours = paths::ensure_own_private_dir(folder); !ours) return fail(ours.error());
  fs::path lock_path = folder / kLock;
  // O_NOFOLLOW refuses a symbolic link put in place of the lock file.
  int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_fd < 0) return fail(system_error(lock_path.string()));
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    int error = errno;
    ::close(lock_fd);
    // Another process holds the lock. An empty pointer, not an error, tells the caller to forward
    // its launch.
    if (error == EWOULDBLOCK) return std::unique_ptr<SingleInstance>();
    errno = error;
    return fail(system_error(lock_path.string()));
  }
  // The lock is ours: any socket still there belongs to an instance that is gone.
  fs::path socket_path = folder / kSocket;
  auto addr = address_of(socket_path);
  if (!addr) {
    ::close(lock_fd);
    return fail(addr.error());
  }
  ::unlink(socket_path.c_str());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::listen(fd, 8) != 0) {
    std::string error = system_error(socket_path.string());
    if (fd >= 0) ::close(fd);
    ::close(lock_fd);
    return fail(error);
  }
  // Non-blocking, so the destructor's write never waits. Nothing reads the counter, so once
  // written it stays readable.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    std::string error = system_error("eventfd");
    ::close(fd);
    ::close(lock_fd);
    return fail(error);
  }
  return std::unique_ptr<SingleInstance>(new SingleInstance(lock_fd, fd, wake, socket_path));
}

SingleInstance::SingleInstance(int lock_fd, int socket_fd, int wake_fd, fs::path socket_path)
    : lock_fd_(lock_fd), socket_fd_(socket_fd), wake_fd_(wake_fd), socket_path_(std::move(socket_path)) {}

SingleInstance::~SingleInstance() {
  if (listener_.joinable()) {
    // The stop request ends the loop test, and the eventfd write wakes the poll that would
    // otherwise wait for ever.
    listener_.request_stop();
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
    listener_.join();
  }
  ::unlink(socket_path_.c_str());
  ::close(socket_fd_);
  ::close(wake_fd_);
  ::close(lock_fd_);  // releases the lock last, once the socket is gone
}

void SingleInstance::listen(std::function<void(Launch)> on_launch) {
  // on_launch_ is called on the listener thread, one request after another.
  on_launch_ = std::move(on_launch);
  listener_ = std::jthread([this](std::stop_token stop) { serve(stop); });
}

void SingleInstance::serve(std::stop_token stop) {
  while (!stop.stop_requested()) {
    pollfd fds[2] = {{socket_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      diag::line("Instance unique : {}", system_error("poll"));
      return;
    }
    // The wake descriptor is checked first, so a stop wins over a pending connection.
    if ((fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    int client = ::accept4(socket_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    set_timeouts(client);
    // The loop is held up to the 3-second time-outs by a slow client.
    auto request = read_all(client, kMaxRequest);
    auto launch = request ? decode(*request) : std::nullopt;
    if (launch) {
      on_launch_(std::move(*launch));
      // The receipt follows the callback's return, so a successful forward_launch means the launch
      // was handed over.
      send_all(client, kReceipt);
    } else {
      diag::line("Instance unique : demande illisible d'un second lancement");
    }
    ::close(client);
  }
}

Status forward_launch(const fs::path& folder, const Launch& launch) {
  auto addr = address_of(folder / kSocket);
  if (!addr) return fail(addr.error());
  // The first instance takes its lock just before it binds: give it a moment to appear.
  auto deadline = std::chrono::steady_clock::now() + kIoTimeout;
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail(system_error("socket"));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      set_timeouts(fd);
      // Shutting the write side lets the peer's read_all see the end of the request.
      bool sent = send_all(fd, encode(launch)) && ::shutdown(fd, SHUT_WR) == 0;
      auto receipt = sent ? read_all(fd, 64) : std::nullopt;
      ::close(fd);
      // A reply other than the exact receipt, or none within the time-out, counts as no answer.
      if (receipt && *receipt == kReceipt) return {};
      return fail("l'instance déjà lancée ne répond pas");
    }
    int error = errno;
    ::close(fd);
    // ENOENT (no socket yet) and ECONNREFUSED (a socket file with no listener) are retried every
    // 20 ms until the deadline; any other error fails at once.
    if ((error != ENOENT && error != ECONNREFUSED) || std::chrono::steady_clock::now() >= deadline) {
      errno = error;
      return fail(system_error("connexion à l'instance déjà lancée"));
    }
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace sorvel::platform
