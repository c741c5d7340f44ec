#pragma once
// A window definition of the built-in configuration. The host creates every window from one,
// hidden unless `visible`; the application never creates a window itself.

#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"

namespace sorvel::host {

// Sizes are logical pixels. A key absent from a definition takes the default below.
struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // a page of the embedded assets
  std::string title;
  double width = 800;
  double height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  bool visible = true;
  bool center = false;
  bool focus = true;      // takes the focus when shown
  bool focusable = true;  // accepts the focus at all
  bool resizable = true;
  bool closable = true;
  bool decorations = true;
  bool transparent = false;
  bool always_on_top = false;
  bool skip_taskbar = false;
};

// Reads one definition (camelCase keys). An unknown key or a value of the wrong type fails,
// naming the key: the definitions are constants, and a typo must not pass unnoticed.
[[nodiscard]] Result<WindowConfig> read_window_config(const Json& value);

// A requested width or height in whole pixels: at least 1 and at most the X11 protocol's
// largest window side (32767); a value that is not a number gives 1.
int window_extent(double pixels);

}  // namespace sorvel::host
