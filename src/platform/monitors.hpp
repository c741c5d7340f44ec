#pragma once
// The screens: their work areas (without docks and panels) and scale.

#include <optional>

#include "platform/desktop_windows.hpp"

namespace sorvel::platform {

struct Monitor {
  Rect work_area;      // physical pixels
  double scale = 1.0;  // physical pixels per logical pixel
};

class Monitors {
 public:
  virtual ~Monitors() = default;

  // The monitor whose area holds the point; none when no monitor does.
  virtual std::optional<Monitor> monitor_at(Point point) = 0;
  virtual std::optional<Point> cursor_position() = 0;
  virtual std::optional<Monitor> primary() = 0;
};

}  // namespace sorvel::platform
