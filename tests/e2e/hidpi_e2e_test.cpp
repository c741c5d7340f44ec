// The real program on a desktop scaled to 200 % the way GNOME, Cinnamon and MATE do it on
// Xorg: a settings manager publishes "Gdk/WindowScalingFactor" 2 over XSETTINGS and GDK_SCALE
// is not set. A 3840x2160 screen of its own; the summoned bar is drawn at twice its size and
// sits where the placement rule puts a window of that size. A screenshot goes to the build
// folder (tests/e2e/screenshots).
#include <gtest/gtest.h>

#include <cstdlib>

#include "e2e/app_under_test.hpp"
#include "e2e/desktop_bed.hpp"
#include "e2e/xsettings_owner.hpp"
#include "os/popup_geometry.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace sorvel::e2e {
namespace {

TEST(HiDpiE2e, OnADesktopScaledTwiceTheBarIsDrawnAndPlacedAtThatScale) {
  ::unsetenv("GDK_SCALE");
  testing::XServer screen(3840, 2160);
  testing::XSettingsOwner settings({{"Gdk/WindowScalingFactor", 2}});

  AppUnderTest app;
  app.write_settings({{"engineMode", "remote"}, {"remoteUrl", "http://127.0.0.1:9"}, {"onboarded", true},
                      {"keepLocalReady", false}});
  app.start({"--au-demarrage"});
  app.wait_loaded("popup");
  ASSERT_TRUE(eventually([] { return testing::key_grabbed(XK_k, Mod1Mask); }, 30s)) << app.log();

  testing::TempDir fixture_dir;
  testing::FixtureApp fixture(fixture_dir.path(), {.text = "Un texte choisi", .select_from = 3, .select_to = 8});
  ASSERT_TRUE(eventually([&] { return testing::active_window() == fixture.window(); }));
  testing::run({"xdotool", "key", "--clearmodifiers", "alt+k"});
  std::vector<std::string> shown;
  ASSERT_TRUE(eventually([&] { return (shown = app.visible_windows()).size() == 1; }, 30s)) << app.log();
  const unsigned long popup = std::stoul(shown.front());

  // No compositor: the opaque card's margin is part of the window. The page reports the bar's
  // height, so the height is the window's; the width is fixed.
  const platform::Monitor monitor{{0, 0, 3840, 2160}, 2};
  testing::Geometry g;
  platform::Point expected;
  bool placed = eventually([&] {
    g = testing::window_geometry(popup);
    expected = os::popup_position(monitor, {g.width / 2.0, g.height / 2.0});
    return g.viewable && g.width == 2 * (os::kBarWidth + os::kOpaqueMargin) && g.x == expected.x &&
           g.y == expected.y;
  });
  // Once the page has painted the bar it came up with.
  (void)app.wait_value("popup", "document.documentElement.dataset.painted ?? null");
  app.screenshot("hidpi-bar", shown.front());
  EXPECT_TRUE(placed) << "popup " << g.width << "x" << g.height << " at (" << g.x << ", " << g.y
                      << "), the rule gives (" << expected.x << ", " << expected.y << ")";
  // The bottom margin at that scale is kept.
  EXPECT_EQ(2160 - (g.y + g.height), 2 * os::kBottomGap);
}

}  // namespace
}  // namespace sorvel::e2e
