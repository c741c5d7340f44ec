#pragma once
// Dictation sessions and the dictation shortcut. A press opens a session (at most one per
// process) and starts its capture thread; in hold mode a release 400 ms or more after the
// press ends the listening and asks for the text to be inserted, while an earlier release
// turns the session into toggle mode; a new press 600 ms or more after the previous one ends
// the listening. The page ends a session with `finish` or `cancel`. The session's transcription
// task empties the slot once its work is over (`end_session`), and only then can a press open
// a new session.
//
// Threads and locks: every member may be called from any thread. `mutex_` guards the slot and
// its instants; it is held for the whole of a press or a release (the settings read, the
// console line, the holding event), and never while the capture thread is started. The four
// flags are shared atomics read without the lock by the capture thread and the task. Emitting
// never waits for the event-loop thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/result.hpp"
#include "dictation/events.hpp"

namespace sorvel::dictation {

using Flag = std::shared_ptr<std::atomic<bool>>;

// The flags a session shares with its capture thread and its transcription task.
struct SessionFlags {
  Flag stop = std::make_shared<std::atomic<bool>>(false);       // listening is to end
  Flag cancelled = std::make_shared<std::atomic<bool>>(false);  // deliver nothing more
  Flag holding = std::make_shared<std::atomic<bool>>(false);    // hold mode, until a release
  Flag insert = std::make_shared<std::atomic<bool>>(false);     // insert once the text is ready
};

inline void raise(const Flag& flag) { (void)flag->exchange(true); }

class Sessions {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  // Starts the capture thread of a new session; why it could not be started otherwise.
  using StartCapture = std::function<Status(const SessionFlags&)>;

  struct Hooks {
    Emitter emit;
    std::function<bool()> hold_mode;   // the `dictationHold` setting, read at each opening
    StartCapture start_capture;
    std::function<void()> hide_popup;  // on a cancel, with or without a session
    Clock clock = [] { return std::chrono::steady_clock::now(); };
  };

  explicit Sessions(Hooks hooks);

  // The dictation shortcut's handler.
  void on_shortcut(bool pressed);
  // The page's commands.
  void finish();
  void cancel();
  // Called by the session's transcription task as its very last step.
  void end_session();

  bool running() const;

 private:
  struct Session {
    SessionFlags flags;
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point last_press;
  };

  void press();
  void release();

  Hooks hooks_;
  mutable std::mutex mutex_;
  std::optional<Session> session_;
};

}  // namespace sorvel::dictation
