#pragma once
// The tray icon's menu: open, start at session opening (check item), update, quit.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "base/result.hpp"
#include "host/app_context.hpp"
#include "os/autostart_control.hpp"
#include "platform/tray.hpp"

namespace sorvel::app {

struct TrayActions {
  std::function<void()> show_main_window;
  std::function<void()> quit;  // ends the event loop with exit code 0
  // Installs the downloaded update; its error text on failure. Empty until updates are built.
  std::function<Status()> install_pending_update;
};

// The menu's entries, the check mark set from `autostart_on`.
std::vector<platform::TrayItem> tray_items(bool autostart_on);

// Builds the menu and the icon (with the configuration's window icon when it has one) and
// attaches the check mark to `autostart`. Main thread.
[[nodiscard]] Result<std::unique_ptr<platform::Tray>> build_tray(const host::AppContext& context,
                                                   os::AutostartControl& autostart, TrayActions actions,
                                                   const std::filesystem::path& icon_folder);

}  // namespace sorvel::app
