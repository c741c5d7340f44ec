#pragma once
// What the desktop flows need of the application's own windows, by label. Each request is
// carried out on the event-loop thread, in the order sent, and returns once it has been; a
// request about a window that does not exist does nothing.

#include <optional>
#include <string_view>

#include "base/json.hpp"
#include "platform/desktop_windows.hpp"

namespace sorvel::os {

inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kPopupWindow = "popup";

// A card with rounded corners inside a window, in logical pixels. `cut`: the window is cut to
// it (a screen that does not composite); else the window keeps its area and shows nothing
// outside the card but the card's shadow.
struct CardShape {
  double inset = 0;
  double radius = 0;
  bool cut = true;
  bool operator==(const CardShape&) const = default;
};

class WindowOps {
 public:
  virtual ~WindowOps() = default;

  virtual bool exists(std::string_view label) = 0;
  virtual void show(std::string_view label) = 0;
  virtual void hide(std::string_view label) = 0;
  virtual void unminimize(std::string_view label) = 0;
  // Gives the window the keyboard focus, then its web view.
  virtual void focus(std::string_view label) = 0;
  // A window that is not focusable never takes the keyboard, even when shown.
  virtual void set_focusable(std::string_view label, bool focusable) = 0;
  virtual void set_always_on_top(std::string_view label, bool on_top) = 0;
  // Logical pixels.
  virtual void set_size(std::string_view label, double width, double height) = 0;
  // Physical pixels, the window's top-left corner on the screen.
  virtual void set_position(std::string_view label, int x, int y) = 0;
  // Keeps the window to `card` whatever its size, or gives its whole area back (nullopt).
  virtual void set_card_shape(std::string_view label, std::optional<CardShape> card) = 0;
  // The windowing system's id of the window, once it has one.
  virtual std::optional<platform::WindowId> native_window(std::string_view label) = 0;
  // Sends an event to the page of the window; false when it was refused as too large for the
  // page (nothing was sent).
  virtual bool emit(std::string_view label, std::string_view event, const OrderedJson& payload) = 0;
};

}  // namespace sorvel::os
