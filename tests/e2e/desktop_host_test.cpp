// The desktop flows over the real web host's windows, in one process on a private X server:
// the main thread runs the host's loop as the application does, the checks run beside it.
#include <gtest/gtest.h>

#include <thread>

#include "app/desktop_integration.hpp"
#include "base/runtime.hpp"
#include "e2e/desktop_bed.hpp"
#include "host/app_context.hpp"
#include "host/page_assets.hpp"
#include "host/web_host.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace sorvel::testing {
namespace {

using namespace std::chrono_literals;

// Whether the point (window coordinates) lies in the window's bounding shape.
bool in_shape(unsigned long window, int x, int y) {
  Display* d = XOpenDisplay(nullptr);
  int count = 0, order = 0;
  XRectangle* rects = XShapeGetRectangles(d, window, ShapeBounding, &count, &order);
  bool inside = false;
  for (int i = 0; i < count; ++i) {
    const XRectangle& r = rects[i];
    inside = inside || (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height);
  }
  if (rects != nullptr) XFree(rects);
  XCloseDisplay(d);
  return inside;
}

TEST(DesktopOnTheHost, SummonPlacesTheRealPopupAndADoublePressShowsTheMainWindow) {
  XServer x(1280, 800);
  TempDir dir;
  dir.use_as_xdg_home();
  auto context = host::build_app_context(host::page_assets());
  ASSERT_TRUE(context) << context.error();
  // The pages' own calls (the popup reporting its height…) are answered without effect, so
  // that only the flows below move the windows.
  auto created = host::WebHost::create(*context, [](host::Call call) { call.respond(OrderedJson(nullptr)); });
  ASSERT_TRUE(created) << created.error();
  host::WebHost& web = **created;
  platform::Runtime runtime(2);
  auto opened = app::DesktopIntegration::open(web, runtime);
  ASSERT_TRUE(opened) << opened.error();
  app::DesktopIntegration& desktop = **opened;
  ASSERT_TRUE(desktop.shortcuts().register_main_shortcut("Alt+K"));

  std::thread checks([&] {
    struct Quit {
      host::WebHost& web;
      ~Quit() { web.quit(0); }
    } quit{web};
    FixtureApp app(dir.path(), {.text = "Un texte choisi", .select_from = 3, .select_to = 8});
    ASSERT_TRUE(wait_until([&] { return active_window() == app.window(); }));
    set_clipboard("d'avant");

    run({"xdotool", "key", "alt+k"});
    unsigned long popup = 0;
    ASSERT_TRUE(wait_until([&] {
      popup = web.native_window("popup").value_or(0);
      Geometry g = popup != 0 ? window_geometry(popup) : Geometry{};
      return g.viewable && g.x == 324 && g.y == 364 && g.width == 632 && g.height == 420;
    })) << "popup at " << window_geometry(popup).x << "," << window_geometry(popup).y << " "
        << window_geometry(popup).width << "x" << window_geometry(popup).height;
    EXPECT_TRUE(wait_until([&] { return active_window() == popup; })) << "the bar does not have the keyboard";
    // No compositor: the window is cut to the page's card, 16 px in, with rounded corners.
    EXPECT_TRUE(wait_until([&] { return in_shape(popup, 316, 210) && !in_shape(popup, 8, 210); }));
    EXPECT_TRUE(in_shape(popup, 16 + 14, 16) && in_shape(popup, 16, 16 + 14));
    EXPECT_FALSE(in_shape(popup, 16, 16) || in_shape(popup, 615, 403) || in_shape(popup, 624, 210));
    EXPECT_TRUE(wait_until([&] { return clipboard_bytes("UTF8_STRING") == "d'avant"; }));

    // A close request (Alt+F4 on the focused bar) hides the popup; the next summon shows it.
    std::this_thread::sleep_for(650ms);  // the next press is not a double press
    int closed = -1;
    run({"wmctrl", "-i", "-c", std::to_string(popup)}, {}, &closed);
    ASSERT_EQ(closed, 0);
    EXPECT_TRUE(wait_until([&] { return !window_geometry(popup).viewable; }));
    EXPECT_EQ(web.native_window("popup").value_or(0), popup) << "the popup window was destroyed";
    run({"xdotool", "windowactivate", "--sync", std::to_string(app.window())});
    ASSERT_TRUE(wait_until([&] { return active_window() == app.window(); }));
    run({"xdotool", "key", "alt+k"});
    EXPECT_TRUE(wait_until([&] { return window_geometry(popup).viewable && active_window() == popup; }))
        << "the summon after a close shows nothing";

    // Pasting into the fixture through the real popup.
    ASSERT_TRUE(desktop.desktop().paste_text("beau texte", false));
    EXPECT_TRUE(app.wait_buffer("Un beau texte choisi")) << app.buffer();
    EXPECT_FALSE(window_geometry(popup).viewable);

    // A toast over the application: shown, never focused.
    desktop.desktop().show_popup(os::PopupMode::Toast);
    EXPECT_TRUE(wait_until([&] {
      Geometry g = window_geometry(popup);
      return g.viewable && g.width == 472 && g.height == 96;
    })) << "toast " << window_geometry(popup).width << "x" << window_geometry(popup).height;
    // A focus that must not come has no event to wait for: the toast is watched a while.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(active_window(), app.window());
    // With a compositor the clear margin shows what lies behind: the whole window is back.
    x.start_compositor();
    desktop.desktop().show_popup(os::PopupMode::Toast);
    EXPECT_TRUE(wait_until([&] { return in_shape(popup, 2, 2); }));
    x.stop_compositor();

    std::this_thread::sleep_for(650ms);  // past the double-press window of the last summon
    run({"xdotool", "key", "alt+k", "alt+k"});
    EXPECT_TRUE(wait_until([&] {
      auto main = web.native_window("main");
      return main && window_geometry(*main).viewable && active_window() == *main;
    })) << "the main window did not come up";
    EXPECT_TRUE(wait_until([&] { return !window_geometry(popup).viewable; }));
  });
  web.run();
  checks.join();
  runtime.shutdown();
}

}  // namespace
}  // namespace sorvel::testing
