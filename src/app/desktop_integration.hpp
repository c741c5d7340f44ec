#pragma once
// The desktop integration put together for the running application: the X11 services, the
// summon, popup and insertion flows over the host's windows, and the two global shortcuts.
// Built on the main thread once the web host has opened the display; destroyed there after
// the loop has ended and the runtime has joined its tasks.

#include <memory>

#include "base/result.hpp"
#include "os/desktop.hpp"
#include "os/shortcuts.hpp"

namespace sorvel::host {
class WebHost;
}
namespace sorvel::platform {
class Runtime;
class X11Session;
}

namespace sorvel::app {

class DesktopIntegration {
 public:
  [[nodiscard]] static Result<std::unique_ptr<DesktopIntegration>> open(host::WebHost& web, platform::Runtime& runtime);
  ~DesktopIntegration();

  os::Desktop& desktop() { return *desktop_; }
  os::Shortcuts& shortcuts() { return *shortcuts_; }
  // Before an update's program replaces this one: the clipboard manager keeps what this
  // process holds on the clipboard. Any thread.
  void hand_over_clipboard();

  struct Parts;

 private:
  explicit DesktopIntegration(std::unique_ptr<Parts> parts);
  std::unique_ptr<Parts> parts_;
  os::Desktop* desktop_;
  os::Shortcuts* shortcuts_;
};

}  // namespace sorvel::app
