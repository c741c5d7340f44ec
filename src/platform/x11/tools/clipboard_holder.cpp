// sorvel-clipboard-holder: keeps what sorvel gives back to the clipboard after sorvel ends. It
// is started ahead of need with a socket to sorvel as its standard input, and leaves the
// process sorvel started at once (so that nothing waits for it and it outlives sorvel). Then
// it connects to the display, says so, and waits for one content: told to hold it, it takes
// the clipboard with it; told to keep it ready (a summon or an insertion under way), it takes
// the clipboard when told to, or when sorvel ends before. It serves the content until another program takes the clipboard, then
// exits. The end of its input before any content ends it too. (The protocol is in
// platform/x11/clipboard_keeper.hpp.)

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>

#include "platform/x11/clipboard_keeper.hpp"
#include "platform/x11/session.hpp"

using namespace sorvel;
using platform::HolderMessage;

namespace {

// One whole message from sorvel; none at the end of the input or on a broken one.
std::optional<HolderMessage> read_message(int fd) {
  std::string bytes;
  char buffer[1 << 16];
  std::optional<std::size_t> want;
  while (!want || bytes.size() < *want) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    bytes.append(buffer, static_cast<std::size_t>(n));
    if (!want && bytes.size() >= 8 && !(want = platform::holder_message_size(bytes))) return std::nullopt;
  }
  return platform::decode_holder_message(bytes);
}

void answer(bool yes) {
  const char byte = yes ? '1' : '0';
  (void)!::write(0, &byte, 1);
}

}  // namespace

int main() {
  // Nothing of sorvel's but the socket and the standard streams.
  ::syscall(SYS_close_range, 3u, ~0u, 0u);
  pid_t first = ::fork();
  if (first < 0) return 1;
  if (first > 0) ::_exit(0);
  ::setsid();
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);

  auto session = platform::X11Session::open(std::nullopt);
  if (!session) return 1;
  // Ready: content sent from now on is held without waiting on the start.
  const char ready = '+';
  if (::write(0, &ready, 1) != 1) return 0;
  auto message = read_message(0);
  if (!message) return 0;
  platform::ClipboardSnapshot content = std::move(message->snapshot);
  std::uint64_t window = message->window;
  if (message->kind == HolderMessage::Kind::Arm) {
    auto word = read_message(0);
    if (word && word->kind != HolderMessage::Kind::Take) return 0;
    // Without a word sorvel has gone, its summon or insertion unfinished: the user's content
    // comes back whoever holds the clipboard now (the copied selection, or nobody).
    window = word ? word->window : 0;
  } else if (message->kind != HolderMessage::Kind::Hold) {
    return 0;
  }
  message.reset();
  const bool held = (*session)->hold_clipboard(content, window);
  answer(held);
  ::close(0);
  if (!held) return 0;
  content = {};
  (*session)->serve_clipboard_until_taken();
  return 0;
}
