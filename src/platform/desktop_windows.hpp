#pragma once
// Other programs' top-level windows: which one has the keyboard, where it is, and giving it
// the keyboard back.

#include <cstdint>
#include <optional>
#include <string>

namespace sorvel::platform {

// A window of the windowing system; 0 names no window.
using WindowId = std::uint64_t;

// Physical pixels.
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;

  bool operator==(const Rect&) const = default;
};

// The names a window gives itself for desktop tools (its WM_CLASS): the program's instance
// name and its class name, as the program wrote them.
struct WindowClass {
  std::string instance;
  std::string name;
};

struct Point {
  int x = 0;
  int y = 0;
};

class DesktopWindows {
 public:
  virtual ~DesktopWindows() = default;

  // The window that has the keyboard, 0 when there is none.
  virtual WindowId active_window() = 0;

  // Its frame on the screen; none when it no longer exists.
  virtual std::optional<Rect> window_rect(WindowId window) = 0;

  virtual bool window_exists(WindowId window) = 0;

  // Its WM_CLASS; none when it has none or no longer exists.
  virtual std::optional<WindowClass> window_class(WindowId window) = 0;

  // Whether the program that made `window` owns the PRIMARY selection, where X programs put
  // the text selected with the mouse.
  virtual bool holds_primary_selection(WindowId window) = 0;

  // Raises the window and gives it the keyboard. False when the request could not be made
  // (the window is gone).
  virtual bool activate(WindowId window) = 0;
};

}  // namespace sorvel::platform
