// The popup's sizes and its place on a monitor.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "os/popup_geometry.hpp"

namespace sorvel::os {
namespace {

constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
constexpr auto kMin = std::numeric_limits<std::int32_t>::min();

// Without glass, 16 logical pixels go on each side, so 600 by 388 becomes 632 by 420. A bar height
// replaces the height in Summon and Dictation, while Toast stays 440 by 64.
TEST(PopupGeometry, SizePerModeWithAndWithoutGlass) {
  struct Case {
    PopupMode mode;
    std::optional<double> bar;
    bool glass;
    LogicalSize expected;
  };
  const Case cases[] = {
      {PopupMode::Summon, std::nullopt, true, {600, 388}},
      {PopupMode::Summon, std::nullopt, false, {632, 420}},
      {PopupMode::Dictation, std::nullopt, true, {600, 80}},
      {PopupMode::Summon, 240, true, {600, 240}},
      {PopupMode::Dictation, 240, false, {632, 272}},
      {PopupMode::Toast, 240, true, {440, 64}},
      {PopupMode::Toast, std::nullopt, false, {472, 96}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.mode));
    EXPECT_EQ(with_margin(popup_size(c.mode, c.bar), c.glass), c.expected);
  }
}

TEST(PopupGeometry, TruncationSaturatesAndNotANumberIsZero) {
  struct Case {
    double in;
    std::int32_t out;
  };
  // Values are cut toward zero. NaN gives 0, and anything beyond int32, infinities and
  // 2147483647.5 included, stops at the nearer limit.
  const Case cases[] = {{2.9, 2},        {-2.9, -2},      {0.0, 0},
                        {std::nan(""), 0}, {1e20, kMax},  {-1e20, kMin},
                        {INFINITY, kMax}, {-INFINITY, kMin}, {2147483647.5, kMax}};
  for (const auto& c : cases) EXPECT_EQ(truncate_to_i32(c.in), c.out) << c.in;
}

TEST(PopupGeometry, BottomCentreOfTheWorkArea) {
  struct Case {
    const char* name;
    platform::Monitor monitor;
    LogicalSize size;
    platform::Point expected;
  };
  // Every case fits x = left + T((width − w × scale) / 2) and y = top + T(height − (h + 16) ×
  // scale), with saturating sums and y raised to the area's top when it lands above it. For
  // example, 100 + T(300 − 436) = −36 becomes 100. x is not kept inside, hence −116, and a NaN
  // scale gives the area's origin.
  const Case cases[] = {
      // A second monitor at 150 %: 1920 + T((1920 - 900) / 2), T(1040 - 582 - 24).
      {"second monitor, scale 1.5", {{1920, 0, 1920, 1040}, 1.5}, {600, 388}, {2430, 434}},
      {"opaque on one screen", {{0, 0, 1280, 800}, 1.0}, {632, 420}, {324, 364}},
      {"work area with a top panel", {{0, 30, 1280, 770}, 1.0}, {632, 420}, {324, 364}},
      {"work area lower than the popup", {{0, 100, 1280, 300}, 1.0}, {632, 420}, {324, 100}},
      {"popup wider than the area", {{0, 0, 400, 800}, 1.0}, {632, 420}, {-116, 364}},
      {"scale not a number", {{50, 60, 1280, 800}, std::nan("")}, {600, 388}, {50, 60}},
      {"saturated at the far right", {{kMax - 10, 0, 1000, 800}, 1.0}, {600, 388}, {kMax, 396}},
      {"saturated at the far left", {{kMin + 10, 0, 100, 800}, 1.0}, {600, 388}, {kMin, 396}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto at = popup_position(c.monitor, c.size);
    EXPECT_EQ(at.x, c.expected.x);
    EXPECT_EQ(at.y, c.expected.y);
  }
}

TEST(PopupGeometry, BarHeightIsKeptWithinTheWorkArea) {
  platform::Monitor scaled{{0, 0, 1920, 1040}, 1.5};
  // The height is kept between 1 and the work area's height in logical pixels, 1040 / 1.5 here.
  // With no monitor, a large height is kept as it is.
  EXPECT_DOUBLE_EQ(clamp_bar_height(240, scaled), 240);
  EXPECT_DOUBLE_EQ(clamp_bar_height(5000, scaled), 1040 / 1.5);
  EXPECT_DOUBLE_EQ(clamp_bar_height(-20, scaled), 1);
  EXPECT_DOUBLE_EQ(clamp_bar_height(5000, std::nullopt), 5000);
}

}  // namespace
}  // namespace sorvel::os
