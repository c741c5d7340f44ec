#pragma once
// The popup window's sizes per mode and its place on a monitor: plain arithmetic.

#include <cstdint>
#include <optional>

#include "platform/monitors.hpp"

namespace sorvel::os {

// The popup's three uses: the skills bar, the dictation overlay, the milestone toast.
enum class PopupMode : std::uint8_t { Summon = 0, Dictation = 1, Toast = 2 };

struct LogicalSize {
  double width = 0;
  double height = 0;

  bool operator==(const LogicalSize&) const = default;
};

// Without the glass look the page draws an opaque card with a shadow round it, which needs
// this much more room in each direction.
inline constexpr double kOpaqueMargin = 32;
// The corner radius of the card the page draws inside that margin.
inline constexpr double kCardRadius = 14;
// Between the popup's bottom edge and the bottom of the work area.
inline constexpr double kBottomGap = 16;
inline constexpr double kBarWidth = 600;

// The size for a mode, before the opaque margin; `bar_height` is the page's last report.
LogicalSize popup_size(PopupMode mode, std::optional<double> bar_height);

LogicalSize with_margin(LogicalSize size, bool glass);

// Towards zero, saturating at the limits of 32 bits; not-a-number gives 0.
std::int32_t truncate_to_i32(double value);

// Centred on the work area, `kBottomGap` above its bottom, never above its top.
platform::Point popup_position(const platform::Monitor& monitor, LogicalSize size);

// A bar height the page reported, kept within what the monitor's work area can show.
double clamp_bar_height(double height, const std::optional<platform::Monitor>& monitor);

}  // namespace sorvel::os
