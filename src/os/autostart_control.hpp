#pragma once
// Start at session opening as the shell sees it: whether it is on, and turning it on or off
// with the tray menu's check mark kept in step. The commands, the tray and the setup step all
// go through here.

#include <functional>
#include <mutex>

#include "base/result.hpp"
#include "platform/autostart.hpp"

namespace sorvel::os {

class AutostartControl {
 public:
  explicit AutostartControl(platform::Autostart& service) : service_(service) {}

  // Any error of the service reads as "not enabled".
  bool enabled() const;

  // Enables or removes the entry; on success the check mark (once attached) follows. The error
  // is "Lancement à l'ouverture de session impossible à régler : …", the mark then untouched.
  [[nodiscard]] Status apply(bool enable);

  // The tray's check mark, once its menu exists.
  void attach_check_mark(std::function<void(bool)> set_mark);

 private:
  platform::Autostart& service_;
  std::mutex mutex_;  // guards set_mark_
  std::function<void(bool)> set_mark_;
};

}  // namespace sorvel::os
