/*
 * Sizes the popup for each mode, widens it for the opaque card's margin, and places it
 * bottom-centre on a monitor's work area, saturating each conversion and sum at the 32-bit limits.
 */
#include "os/popup_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sorvel::os {
namespace {

constexpr auto kMin = std::numeric_limits<std::int32_t>::min();
constexpr auto kMax = std::numeric_limits<std::int32_t>::max();

// Adding in 64 bits and then clamping turns a sum past either 32-bit limit into that limit instead
// of overflowing.
std::int32_t add_saturating(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(std::int64_t{a} + std::int64_t{b}, kMin, kMax));
}

}  // namespace

LogicalSize popup_size(PopupMode mode, std::optional<double> bar_height) {
  switch (mode) {
    // Until the page reports a height, the bar starts 388 high and the dictation overlay 80.
    case PopupMode::Summon: return {kBarWidth, bar_height.value_or(388)};
    case PopupMode::Dictation: return {kBarWidth, bar_height.value_or(80)};
    case PopupMode::Toast: return {440, 64};
  }
  // Reached only for a mode value outside the three named ones.
  return {kBarWidth, 388};
}

LogicalSize with_margin(LogicalSize size, bool glass) {
  if (glass) return size;
  return {size.width + kOpaqueMargin, size.height + kOpaqueMargin};
}

std::int32_t truncate_to_i32(double value) {
  if (std::isnan(value)) return 0;
  if (value <= static_cast<double>(kMin)) return kMin;
  if (value >= static_cast<double>(kMax)) return kMax;
  return static_cast<std::int32_t>(value);
}

platform::Point popup_position(const platform::Monitor& monitor, LogicalSize size) {
  const auto& area = monitor.work_area;
  const double s = monitor.scale;
  // With a work area at x 0, width 1920 and scale 1.5, a width of 632 gives (1920 − 948) / 2 =
  // 486.
  std::int32_t x = add_saturating(area.x, truncate_to_i32((area.width - size.width * s) * 0.5));
  std::int32_t y = add_saturating(area.y, truncate_to_i32(area.height - size.height * s - kBottomGap * s));
  // A popup taller than the work area is pinned to the area's top.
  if (y < area.y) y = area.y;
  return {x, y};
}

double clamp_bar_height(double height, const std::optional<platform::Monitor>& monitor) {
  double most = std::numeric_limits<double>::max();
  // An unusable scale or height leaves only the one-pixel floor; std::max keeps the upper bound at
  // least 1, e.g. height 1 at scale 2 gives 0.5.
  if (monitor && monitor->scale > 0 && monitor->work_area.height > 0) {
    most = monitor->work_area.height / monitor->scale;
  }
  // A window is at least one pixel high.
  return std::clamp(height, 1.0, std::max(1.0, most));
}

}  // namespace sorvel::os
