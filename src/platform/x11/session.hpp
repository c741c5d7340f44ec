#pragma once
// The X11 desktop services of one process: hot keys, clipboard, keyboard, windows and
// monitors, on connections of their own to the X server named by $DISPLAY.
//
// Hot-key and clipboard events are served by GLib's default main context, which the
// application runs on its main thread. Open the session on that thread after the toolkit has
// opened its own display, and destroy it there after the loop has stopped: the destruction
// hands what this process still holds on the clipboard to a running clipboard manager,
// serving the manager's requests itself for a few seconds at most.

#include <memory>

#include "base/result.hpp"
#include "platform/clipboard.hpp"
#include "platform/x11/clipboard_keeper.hpp"
#include "platform/desktop_windows.hpp"
#include "platform/hot_keys.hpp"
#include "platform/keyboard.hpp"
#include "platform/monitors.hpp"

namespace sorvel::platform {

class X11Session {
 public:
  // `holder`: the program through which what the session gives back to the clipboard
  // outlives the process (by default the one beside the executable, when it is there).
  [[nodiscard]] static Result<std::unique_ptr<X11Session>> open(
      std::optional<std::filesystem::path> holder = ClipboardKeeper::holder_beside_this_program());
  ~X11Session();
  X11Session(const X11Session&) = delete;
  X11Session& operator=(const X11Session&) = delete;

  HotKeys& hot_keys();
  Clipboard& clipboard();
  // The PRIMARY selection: the text selected with the mouse, which terminals copy to and
  // paste from.
  Clipboard& primary();
  Keyboard& keyboard();
  DesktopWindows& windows();
  Monitors& monitors();

  // A compositing manager runs on the screen, so translucent windows show what lies behind.
  bool composited();

  // Before this process is replaced by another program: what it holds on the clipboard is
  // handed to a running clipboard manager, as at the end of the session. Main thread.
  void hand_over_clipboard();

  // The holder program's part (main thread, no loop running): takes the clipboard with
  // `snapshot` when the window `from` holds it (whoever holds it, for 0), and serves it until
  // another program takes it.
  [[nodiscard]] bool hold_clipboard(const ClipboardSnapshot& snapshot, unsigned long from);
  void serve_clipboard_until_taken();

  struct Impl;

 private:
  explicit X11Session(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace sorvel::platform
