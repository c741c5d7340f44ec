#pragma once
// The page bridge: what the pages post, and everything native code sends them.
//
// Page to native: the bootstrap's `post` delivers JSON texts {"kind":"ready"} and
// {"kind":"invoke","id","cmd","args"}. The calling window is the view the text came from,
// never something the page says; the permission table is checked before any handler runs.
//
// Native to page: replies, events and channel messages all become one script,
// `window.__SORVEL__.receive(<json>)`, queued in FIFO order to the main thread and evaluated in
// that order, so what one thread sends arrives in the order it was sent (a run's last channel
// message before the run's answer). Messages go to a page a batch at a time, one script with a
// line per message, and the next batch only once the page has run the last: a run that streams
// faster than the page takes its pieces costs the page one evaluation per batch, and leaves it
// free to paint between two. Until a view's page has said "ready" (again after each new
// document) its scripts wait in the view's queue. A reply or channel message meant for an
// earlier document of the view is dropped; events are kept for the next one.
//
// Every call answers exactly once: a second answer is ignored, and a call whose every copy of
// its responder is dropped unanswered is rejected. A message that cannot be read (larger than
// kMaxMessageBytes, cut short, not JSON) is answered with an error whenever the start of its
// text still names its call's id; a name that no window is granted gets the unknown-command
// error, a command of another window the refusal.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "host/call.hpp"
#include "host/permissions.hpp"

namespace sorvel::host {

// The largest message text sent to a page or taken from one; a larger one is refused natively.
inline constexpr std::size_t kMaxMessageBytes = 8 * 1024 * 1024;

using ViewId = int;

// Where page scripts go: the web host evaluates them in its views; tests record them.
class PageSink {
 public:
  virtual ~PageSink() = default;
  // `evaluated` runs on the main thread once the page has run the script, or never will.
  virtual void evaluate(ViewId view, const std::string& script, std::function<void()> evaluated) = 0;
};

// The JSON text of a message as written into a page script: every non-ASCII character as
// \uXXXX (U+2028 and U+2029 included), invalid UTF-8 replaced by U+FFFD.
std::string script_json(const OrderedJson& message);

// The two commands of the host itself.
struct HostCommands {
  std::string version;
  std::function<void(const std::string& text)> write_text;  // main thread
};

class Bridge : public std::enable_shared_from_this<Bridge> {
 public:
  using Poster = std::function<void(std::function<void()>)>;
  // Hands a permitted application command on; it answers every call, an unknown name too.
  using Dispatch = std::function<void(Call)>;

  // `post` queues work to the main thread in FIFO order (host::post in the application).
  static std::shared_ptr<Bridge> create(PageSink& sink, Permissions permissions,
                                        HostCommands host, Dispatch dispatch, Poster post);

  // --- main thread ---
  ViewId add_view(std::string label);
  void remove_view(ViewId view);
  // A new document was committed in the view, from `uri`.
  void page_committed(ViewId view, std::string uri);
  // A text the view's page posted.
  void receive(ViewId view, std::string_view text);

  // --- any thread ---
  // False when the event is too large for a page (it is not sent then).
  bool emit(std::string_view label, const std::string& name, const OrderedJson& payload);
  bool emit_all(const std::string& name, const OrderedJson& payload);

  // Told the name of every event as it is emitted, on the emitting thread. Set once, on the
  // main thread before anything emits (the test harness times events with it).
  void observe_emits(std::function<void(const std::string& name)> observer);

 private:
  struct Pending {
    std::optional<std::uint64_t> generation;  // none: an event, kept across documents
    std::string script;
  };
  struct View {
    std::string label;
    std::string uri;
    bool ready = false;
    // Shared with the channel senders, which read it from other threads.
    std::shared_ptr<std::atomic<std::uint64_t>> generation;
    std::deque<Pending> queue;
    // Scripts for the ready page not sent yet; whether sending them is queued, and whether the
    // page is still running the last batch (of which document).
    std::deque<Pending> outbox;
    bool flush_queued = false;
    std::optional<std::uint64_t> in_flight;
  };
  struct ReplyState;

  Bridge(PageSink& sink, Permissions permissions, HostCommands host, Dispatch dispatch, Poster post);

  // Answers a message that could not be read, when its head names a call.
  void refuse_unread(ViewId view, View& state, std::string_view text, const std::string& why);
  // `unreadable`: why the message's strict reading failed (a key named twice), refused then.
  void invoke(ViewId view, View& state, const Json& message, std::optional<std::string> unreadable);
  Responder responder(ViewId view, std::uint64_t generation, std::uint64_t id,
                                std::string command);
  [[nodiscard]] Result<ChannelSink> open_channel(ViewId view,
                                             std::shared_ptr<std::atomic<std::uint64_t>> generation,
                                             std::uint64_t opened_at, const Json& reference);
  void send_reply(ViewId view, std::uint64_t generation, std::uint64_t id,
                  const std::string& command, Answer answer);
  bool emit_to(std::optional<std::string> label, const std::string& name, const OrderedJson& payload);
  // Main thread: into the outbox when the page is ready, into its queue otherwise.
  void deliver(ViewId view, std::optional<std::uint64_t> generation, std::string script);
  // Main thread: sends the view's next batch, unless the page is still running the last.
  void flush(ViewId view);

  PageSink& sink_;
  Permissions permissions_;
  HostCommands host_;
  Dispatch dispatch_;
  Poster post_;
  std::function<void(const std::string& name)> emit_observer_;
  std::map<ViewId, View> views_;  // main thread only
  ViewId next_view_ = 1;
};

}  // namespace sorvel::host
