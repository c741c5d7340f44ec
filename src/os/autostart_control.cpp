/*
 * Reads and sets the platform autostart entry, then brings the tray check mark, if attached, in
 * line with a successful change.
 */
#include "os/autostart_control.hpp"

namespace sorvel::os {

bool AutostartControl::enabled() const { return service_.enabled().value_or(false); }

Status AutostartControl::apply(bool enable) {
  Status done = enable ? service_.enable() : service_.disable();
  if (!done) return fail("Lancement à l'ouverture de session impossible à régler : " + done.error());
  std::function<void(bool)> set_mark;
  {
    // The callback is copied under the lock and called after it is released, so it may call
    // attach_check_mark without deadlocking.
    std::lock_guard lock(mutex_);
    set_mark = set_mark_;
  }
  if (set_mark) set_mark(enable);
  return {};
}

void AutostartControl::attach_check_mark(std::function<void(bool)> set_mark) {
  std::lock_guard lock(mutex_);
  set_mark_ = std::move(set_mark);
}

}  // namespace sorvel::os
