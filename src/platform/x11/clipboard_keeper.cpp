/*
 * Hands clipboard content to separate holder processes and keeps one such process started ahead of
 * need. Messages are framed as an 8-byte little-endian length followed by a body of little-endian
 * words and length-prefixed byte strings. A background thread in start_holders spawns a holder
 * whenever wanted_ is set and parks its socket in ready_. take_ready gives that socket to one
 * caller and sets wanted_ again, so the next holder starts while the first is in use. hand_over
 * sends Hold and waits for a one-byte answer, while arm sends Arm and returns an Armed that later
 * sends Take, or Drop when destroyed untaken.
 */
#include "platform/x11/clipboard_keeper.hpp"

#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "base/diag.hpp"
#include "platform/linux/socket_io.hpp"

extern char** environ;

namespace sorvel::platform {
namespace {

using namespace std::chrono_literals;

// How long a hand-over waits for a holder to start, and for its answer; how often a holder
// still starting is checked for the keeper's end.
constexpr auto kStartWait = 2000ms;
constexpr auto kAnswerWait = 3000ms;
constexpr auto kStartingPoll = 200ms;

// Least significant byte first: 258 is written as 02 01 followed by six zero bytes.
void put_u64(std::string& out, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

void put_bytes(std::string& out, std::string_view bytes) {
  put_u64(out, bytes.size());
  out += bytes;
}

// Reads that encoding back from a view that shrinks as values are taken; u64 consumes nothing when
// fewer than 8 bytes remain.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}
  std::optional<std::uint64_t> u64() {
    if (bytes_.size() < 8) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= std::uint64_t{static_cast<unsigned char>(bytes_[i])} << (8 * i);
    bytes_.remove_prefix(8);
    return v;
  }
  std::optional<std::string> bytes() {
    auto n = u64();
    // The length is checked against what remains before copying, so a claimed length larger than
    // the input fails instead of reading past it.
    if (!n || *n > bytes_.size()) return std::nullopt;
    std::string out(bytes_.substr(0, *n));
    bytes_.remove_prefix(*n);
    return out;
  }
  bool at_end() const { return bytes_.empty(); }

 private:
  std::string_view bytes_;
};

// The variables a holder needs to reach the display; nothing else of ours goes to it.
std::vector<std::string> holder_environment() {
  std::vector<std::string> env;
  // Only entries starting with one of these prefixes are copied; the rest of the environment stays
  // out of the spawned process.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    for (std::string_view name : {"DISPLAY=", "XAUTHORITY=", "HOME=", "LANG=", "LC_ALL=", "LC_MESSAGES="}) {
      if (entry.starts_with(name)) env.emplace_back(entry);
    }
  }
  return env;
}

}  // namespace

std::string encode_holder_message(const HolderMessage& message) {
  std::string body;
  put_u64(body, static_cast<std::uint64_t>(message.kind));
  put_u64(body, message.window);
  put_u64(body, message.snapshot.entries.size());
  for (const auto& e : message.snapshot.entries) {
    put_bytes(body, e.target);
    put_bytes(body, e.type);
    put_u64(body, static_cast<std::uint64_t>(e.format));
    put_bytes(body, e.data);
  }
  std::string out;
  put_bytes(out, body);
  return out;
}

std::optional<std::size_t> holder_message_size(std::string_view bytes) {
  auto length = Reader(bytes).u64();
  // Lengths above 2^32 are rejected, so a garbled prefix cannot ask for an enormous buffer. A
  // prefix of 100 gives 108.
  if (!length || *length > (std::uint64_t{1} << 32)) return std::nullopt;
  return 8 + static_cast<std::size_t>(*length);
}

std::optional<HolderMessage> decode_holder_message(std::string_view bytes) {
  Reader whole(bytes);
  auto body = whole.bytes();
  // Bytes left after the framed body make the whole message invalid, as do bytes left in the body
  // after the last entry.
  if (!body || !whole.at_end()) return std::nullopt;
  Reader r(*body);
  HolderMessage message;
  auto kind = r.u64();
  auto window = r.u64();
  auto count = r.u64();
  // kind must be one of the four enum values, 1 to 4.
  if (!kind || *kind < 1 || *kind > 4 || !window || !count) return std::nullopt;
  message.kind = static_cast<HolderMessage::Kind>(*kind);
  message.window = *window;
  for (std::uint64_t i = 0; i < *count; ++i) {
    auto target = r.bytes();
    auto type = r.bytes();
    auto format = r.u64();
    auto data = r.bytes();
    // Only formats 8, 16 and 32 are accepted, the three X property formats.
    if (!target || !type || !format || !data || (*format != 8 && *format != 16 && *format != 32)) {
      return std::nullopt;
    }
    message.snapshot.entries.push_back({std::move(*target), std::move(*type), static_cast<int>(*format), std::move(*data)});
  }
  if (!r.at_end()) return std::nullopt;
  return message;
}

namespace {

// Sends `message` and reads the one-byte answer: whether it is "1"; none without an answer.
std::optional<bool> ask(int socket, const HolderMessage& message) {
  if (!send_all(socket, encode_holder_message(message))) return std::nullopt;
  pollfd answer{socket, POLLIN, 0};
  char byte = 0;
  // Waits at most kAnswerWait for one byte. A timeout, an error or a closed socket gives none, and
  // any byte other than '1' means false.
  if (::poll(&answer, 1, static_cast<int>(kAnswerWait.count())) != 1 || ::read(socket, &byte, 1) != 1) {
    return std::nullopt;
  }
  return byte == '1';
}

}  // namespace

std::optional<std::filesystem::path> ClipboardKeeper::holder_beside_this_program() {
  std::error_code error;
  // /proc/self/exe names the running executable, so the holder is looked for in its directory
  // whatever the working directory is.
  const auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  auto holder = program.parent_path() / "sorvel-clipboard-holder";
  if (!std::filesystem::is_regular_file(holder, error)) return std::nullopt;
  return holder;
}

ClipboardKeeper::ClipboardKeeper(std::filesystem::path holder)
    : holder_(std::move(holder)), starter_([this] { start_holders(); }) {}

ClipboardKeeper::~ClipboardKeeper() {
  {
    std::lock_guard lock(mutex_);
    // stopping_ is set under the lock so the starter's wait predicate sees it. join then waits for
    // any spawn or pending work under way to return.
    stopping_ = true;
  }
  changed_.notify_all();
  starter_.join();
  if (ready_ >= 0) ::close(ready_);  // the waiting holder sees the end and leaves
}

void ClipboardKeeper::start_holders() {
  std::unique_lock lock(mutex_);
  for (;;) {
    // Wakes for shutdown, for a holder to start, or for pending work that has a ready holder to
    // use.
    changed_.wait(lock, [&] { return stopping_ || wanted_ || (pending_ && ready_ >= 0); });
    if (stopping_) return;
    if (pending_ && ready_ >= 0) {
      auto work = std::move(pending_);
      pending_ = nullptr;
      working_ = true;
      // The lock is released while the work runs so take_ready and when_ready can proceed.
      // working_ lets a when_ready(nullptr) caller wait for the work to end.
      lock.unlock();
      work();
      lock.lock();
      working_ = false;
      changed_.notify_all();
      continue;
    }
    // Cleared before spawning so one request leads to one start; take_ready sets it again after
    // taking the result.
    wanted_ = false;
    lock.unlock();
    int socket = spawn_holder();
    lock.lock();
    // failed_ lets waiting callers return at once instead of waiting out their full timeout.
    failed_ = socket < 0;
    if (stopping_) {
      if (socket >= 0) ::close(socket);
      return;
    }
    ready_ = socket;
    changed_.notify_all();
  }
}

int ClipboardKeeper::spawn_holder() {
  int pair[2];
  // Close-on-exec keeps both ends out of the child except pair[1], which the file action places on
  // the child's standard input.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], 0);  // dup2 clears close-on-exec
  std::vector<std::string> env = holder_environment();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = holder_.string();
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pair[1]);
  if (spawned != 0) {
    diag::line("Presse-papiers : le gardien du presse-papiers n'a pas pu démarrer : {}", std::strerror(spawned));
    ::close(pair[0]);
    return -1;
  }
  // The holder leaves its first process at once and goes on in a second one, which nothing of
  // ours waits for: it outlives this process.
  int status = 0;
  // Reaps the first process, retrying when a signal interrupts the wait; the exit status is not
  // examined.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // It is ready once it says so, connected to the display: on a loaded machine that can take
  // seconds, and content handed over before would wait on it past any answer's bound.
  for (;;) {
    pollfd said{pair[0], POLLIN, 0};
    // Short polls let the loop check stopping_ between them, so destruction is not held up by a
    // slow start.
    const int polled = ::poll(&said, 1, static_cast<int>(kStartingPoll.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled > 0) {
      char byte = 0;
      // End of file, or any byte other than '+', counts as a failed start.
      if (::read(pair[0], &byte, 1) == 1 && byte == '+') return pair[0];
      diag::line("Presse-papiers : le gardien du presse-papiers n'a pas pu joindre l'écran");
      ::close(pair[0]);
      return -1;
    }
    std::lock_guard lock(mutex_);
    if (stopping_) {
      ::close(pair[0]);
      return -1;
    }
  }
}

int ClipboardKeeper::take_ready(std::chrono::milliseconds wait) {
  int socket = -1;
  {
    std::unique_lock lock(mutex_);
    // Returns early on a failure or shutdown. With wait 0, only a holder that is already ready is
    // taken.
    changed_.wait_for(lock, wait, [&] { return ready_ >= 0 || failed_ || stopping_; });
    if (ready_ < 0) {
      wanted_ = failed_;  // tried again for the next one
      failed_ = false;
      if (wanted_) changed_.notify_all();
      return -1;
    }
    socket = ready_;
    ready_ = -1;
    // Taking the socket makes the starter begin the next holder, and the notify after unlocking
    // wakes it.
    wanted_ = true;
  }
  changed_.notify_all();
  return socket;
}

bool ClipboardKeeper::hand_over(std::uint64_t window, const ClipboardSnapshot& snapshot, bool wait) {
  int socket = take_ready(wait ? std::chrono::milliseconds(kStartWait) : 0ms);
  if (socket < 0) return false;
  // A missing answer, or anything but '1', counts as not held. The socket is closed in every case.
  bool held = ask(socket, {HolderMessage::Kind::Hold, window, snapshot}).value_or(false);
  ::close(socket);
  return held;
}

void ClipboardKeeper::when_ready(std::function<void()> work) {
  std::unique_lock lock(mutex_);
  pending_ = std::move(work);
  if (pending_ && failed_) {
    // The last start failed, and nothing else asks for another.
    failed_ = false;
    wanted_ = true;
  }
  changed_.notify_all();
  // Cancelling waits until work the starter thread has already taken finishes, so it is not
  // running once this returns.
  if (!pending_) changed_.wait(lock, [&] { return !working_; });
}

std::unique_ptr<ClipboardKeeper::Armed> ClipboardKeeper::arm(const ClipboardSnapshot& snapshot) {
  int socket = take_ready(kStartWait);
  if (socket < 0) return nullptr;
  // Not waited for: once sent, the holder reads it even if this process ends at once.
  if (!send_all(socket, encode_holder_message({HolderMessage::Kind::Arm, 0, snapshot}))) {
    ::close(socket);
    return nullptr;
  }
  // Armed owns the socket from here; its take or its destructor closes it.
  return std::unique_ptr<Armed>(new Armed(socket, snapshot));
}

std::optional<bool> ClipboardKeeper::Armed::take(std::uint64_t window) {
  if (socket_ < 0) return std::nullopt;
  auto held = ask(socket_, {HolderMessage::Kind::Take, window, {}});
  ::close(socket_);
  // Marked closed so the destructor sends no Drop after a Take.
  socket_ = -1;
  return held;
}

ClipboardKeeper::Armed::~Armed() {
  // An Armed that was never taken tells its holder to Drop before closing, and a failed send is
  // ignored.
  if (socket_ < 0) return;
  (void)send_all(socket_, encode_holder_message({HolderMessage::Kind::Drop, 0, {}}));
  ::close(socket_);
}

}  // namespace sorvel::platform
