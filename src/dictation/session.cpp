/*
 * Keeps the single session slot behind the dictation shortcut. press and release use the
 * shortcut's timing to open a session or to raise its stop and insert flags, while finish and
 * cancel raise flags for the page. Every change to the slot happens under mutex_, and the capture
 * is started outside it.
 */
#include "dictation/session.hpp"

#include "base/diag.hpp"

namespace sorvel::dictation {
namespace {

using namespace std::chrono_literals;
using Duration = std::chrono::steady_clock::duration;

constexpr auto kStopPressGap = 600ms;
constexpr auto kShortRelease = 400ms;

Duration since(std::chrono::steady_clock::time_point earlier, std::chrono::steady_clock::time_point now) {
  // Clamps to zero, so a clock that appears to go backwards never gives a negative gap.
  return now > earlier ? now - earlier : Duration::zero();
}

}  // namespace

Sessions::Sessions(Hooks hooks) : hooks_(std::move(hooks)) {}

void Sessions::on_shortcut(bool pressed) {
  if (pressed) {
    press();
  } else {
    release();
  }
}

void Sessions::press() {
  SessionFlags flags;
  {
    std::lock_guard lock(mutex_);
    auto now = hooks_.clock();
    if (session_) {
      Duration gap = since(session_->last_press, now);
      // last_press is updated on every press, so presses less than 600 ms apart keep measuring
      // short gaps and never stop the session.
      session_->last_press = now;
      if (gap >= kStopPressGap) {
        diag::write_line("dictée : nouvel appui, fin de l'écoute");
        raise(session_->flags.stop);
      }
      return;
    }
    diag::write_line("dictée : appui, début de l'écoute");
    flags.holding->store(hooks_.hold_mode && hooks_.hold_mode());
    // Both started and last_press begin at the opening press.
    session_ = Session{flags, now, now};
  }
  Status started = hooks_.start_capture ? hooks_.start_capture(flags) : fail("aucune capture");
  if (started) return;
  // Without its capture thread the session would hold the slot for good.
  diag::line("dictée : l'écoute n'a pas pu démarrer : {}", started.error());
  std::lock_guard lock(mutex_);
  // Compares the shared flag pointers, so only the session this press opened is removed, not one
  // opened since.
  if (session_ && session_->flags.stop == flags.stop) session_.reset();
}

void Sessions::release() {
  std::lock_guard lock(mutex_);
  // exchange clears holding, so only the first release acts; without hold mode a release does
  // nothing.
  if (!session_ || !session_->flags.holding->exchange(false)) return;
  if (since(session_->started, hooks_.clock()) >= kShortRelease) {
    diag::write_line("dictée : relâché, fin de l'écoute");
    // insert is raised before stop, so a reader that sees the stop finds the insert request
    // already set.
    raise(session_->flags.insert);
    raise(session_->flags.stop);
    return;
  }
  diag::write_line("dictée : appui bref, l'écoute continue");
  // A release under 400 ms leaves the session open in toggle mode.
  emit_dictation_event(hooks_.emit, event::Holding{false});
}

void Sessions::finish() {
  std::lock_guard lock(mutex_);
  if (session_) raise(session_->flags.stop);
}

void Sessions::cancel() {
  {
    std::lock_guard lock(mutex_);
    if (session_) {
      diag::write_line("dictée : annulée");
      // cancelled is raised before stop for the same reason.
      raise(session_->flags.cancelled);
      raise(session_->flags.stop);
    }
  }
  // The popup is hidden outside the lock, and even when no session is open.
  if (hooks_.hide_popup) hooks_.hide_popup();
}

void Sessions::end_session() {
  std::lock_guard lock(mutex_);
  session_.reset();
}

bool Sessions::running() const {
  std::lock_guard lock(mutex_);
  return session_.has_value();
}

}  // namespace sorvel::dictation
