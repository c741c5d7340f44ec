// The popup under a compositing manager, with the real program on the test bed's display: its
// window is transparent around its card, and whatever it showed before (a status line, a
// longer result, the bar before a toast) must not stay there once it changed size or mode.
// Screenshots of each step go to the build folder (tests/e2e/screenshots).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "e2e/app_under_test.hpp"
#include "e2e/desktop_bed.hpp"
#include "fakes/chat_server.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace sorvel::e2e {
namespace {

void key(const std::string& name) { testing::run({"xdotool", "key", "--clearmodifiers", name}); }

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : ""; }

struct Rect {
  int x = 0, y = 0, width = 0, height = 0;
  bool contains(int px, int py) const { return px >= x && px < x + width && py >= y && py < y + height; }
};

// Whether the point lies on the card: its rectangle with corners rounded at `radius` (the
// panel's), the edge's blended pixels counted in.
bool on_card(const Rect& card, int px, int py, double radius = 14) {
  if (!card.contains(px, py)) return false;
  const double cx = std::clamp(px + 0.5, card.x + radius, card.x + card.width - radius);
  const double cy = std::clamp(py + 0.5, card.y + radius, card.y + card.height - radius);
  return std::hypot(px + 0.5 - cx, py + 0.5 - cy) <= radius + 1;
}

// The screen as rows of RGB bytes.
struct Screen {
  int width = 0, height = 0;
  std::string rgb;
  const unsigned char* at(int x, int y) const {
    return reinterpret_cast<const unsigned char*>(rgb.data()) + (static_cast<std::size_t>(y) * width + x) * 3;
  }
};

Screen capture() {
  Screen s;
  s.rgb = testing::run({"import", "-window", "root", "-depth", "8", "rgb:-"});
  Display* d = XOpenDisplay(nullptr);
  s.width = DisplayWidth(d, DefaultScreen(d));
  s.height = DisplayHeight(d, DefaultScreen(d));
  XCloseDisplay(d);
  return s;
}

// The window's rectangle on the screen, and its card's (the page's panel), once both are
// there. The card is looked up in the page: its CSS pixels are the screen's here (scale 1).
struct Placed {
  Rect window, card;
};

std::optional<Placed> placed(AppUnderTest& app, unsigned long popup, const std::string& card_selector) {
  Json box = app.wait_value("popup", "(() => { const c = document.querySelector(" + dump_json(Json(card_selector)) +
                                         "); if (!c) return null; const r = c.getBoundingClientRect();"
                                         " return [Math.floor(r.left), Math.floor(r.top), Math.ceil(r.width), Math.ceil(r.height)]; })()");
  if (!box.is_array()) return std::nullopt;
  testing::Geometry g = testing::window_geometry(popup);
  Placed p;
  p.window = {g.x, g.y, g.width, g.height};
  p.card = {g.x + box[0].get<int>(), g.y + box[1].get<int>(), box[2].get<int>(), box[3].get<int>()};
  return p;
}

// Pixels of the window outside its card that the desktop behind would not show: brighter than
// it, or darker than the card's shadow makes it. An earlier paint left there (text, the white
// of an earlier card, a logo) is either.
int foreign_pixels(const Screen& desktop, const Screen& now, const Placed& p, std::string* first) {
  int count = 0;
  const Rect& w = p.window;
  for (int y = std::max(0, w.y); y < std::min(now.height, w.y + w.height); ++y) {
    for (int x = std::max(0, w.x); x < std::min(now.width, w.x + w.width); ++x) {
      if (on_card(p.card, x, y)) continue;
      const unsigned char* was = desktop.at(x, y);
      const unsigned char* is = now.at(x, y);
      bool foreign = false;
      for (int c = 0; c < 3; ++c) foreign = foreign || is[c] > was[c] + 3 || is[c] + 3 < was[c] * 6 / 10;
      if (foreign && count++ == 0) {
        *first = "(" + std::to_string(x) + ", " + std::to_string(y) + ") : " + std::to_string(is[0]) + "," +
                 std::to_string(is[1]) + "," + std::to_string(is[2]) + " au lieu de " + std::to_string(was[0]) +
                 "," + std::to_string(was[1]) + "," + std::to_string(was[2]);
      }
    }
  }
  return count;
}

// The popup once its window has settled where its page asked: two looks a frame apart agree.
std::optional<Placed> settled(AppUnderTest& app, unsigned long popup, const std::string& card_selector) {
  std::optional<Placed> last;
  for (int tries = 0; tries < 100; ++tries) {
    auto now = placed(app, popup, card_selector);
    if (now && last && now->window.height == last->window.height && now->window.y == last->window.y &&
        now->card.height == last->card.height && now->window.height == now->card.height + 32) {
      return now;
    }
    last = now;
    app.wait_value("popup", "new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => r(true))))");
  }
  return std::nullopt;
}

TEST(PopupGhostsE2e, UnderACompositorOnlyTheCardShowsAfterARunAndAfterAToast) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "pas d'affichage : lancez ces tests dans scripts/test-bed.sh";
  testing::TempDir compositor_log;
  Process compositor({"/usr/bin/xcompmgr"}, {}, compositor_log / "xcompmgr.log");
  ASSERT_TRUE(eventually([] {
    Display* d = XOpenDisplay(nullptr);
    const bool on = XGetSelectionOwner(d, XInternAtom(d, "_NET_WM_CM_S0", False)) != None;
    XCloseDisplay(d);
    return on;
  })) << testing::read_file(compositor_log / "xcompmgr.log");

  const std::string sentence = "Hier je suis aller au marcher.";
  // A long first answer, held a while with its status line over it, then a short version.
  std::string many_lines;
  for (int i = 0; i < 60; ++i) many_lines += "xxxxxxxx yyyy zzzzzz ";
  fakes::ChatServer cloud;
  cloud.script({{.chunks = fakes::stream_of({"Hier je suis allé ", "au marché. ", many_lines, "."}), .pause_after = 3}});

  AppUnderTest app;
  app.write_settings({{"engineMode", "remote"}, {"remoteUrl", cloud.base_url()}, {"remoteToken", "jeton"},
                      {"onboarded", true}, {"keepLocalReady", false}});
  // Nine texts so far: this run is the tenth, and its insertion brings the milestone toast.
  Json stats = {{"days", Json::object()},
                {"lifetime", {{"count", 9}, {"texts", 9}, {"dictations", 0}, {"firstDay", 20000}, {"secondsSaved", 600.0}}}};
  testing::write_file(app.home() / "data" / "io.sorvel.desktop" / "stats.json", dump_json(stats));
  app.start({"--au-demarrage"});
  app.wait_loaded("popup");
  ASSERT_TRUE(eventually([] { return testing::key_grabbed(XK_k, Mod1Mask); }, 30s)) << app.log();

  testing::TempDir fixture_dir;
  testing::FixtureApp fixture(fixture_dir.path(), {.text = sentence, .select_from = 0,
                                                   .select_to = static_cast<int>(sentence.size()), .x = 40, .y = 40});
  ASSERT_TRUE(eventually([&] { return testing::active_window() == fixture.window(); }, 20s));
  const Screen desktop = capture();

  key("alt+k");
  std::vector<std::string> shown;
  ASSERT_TRUE(eventually([&] { return (shown = app.visible_windows()).size() == 1; }, 30s)) << app.log();
  const unsigned long popup = std::stoul(shown.front());
  const std::string selected = "document.querySelector('[role=option][aria-selected=true]')?.textContent ?? ''";
  ASSERT_FALSE(app.wait_value("popup", "(" + selected + ") || null", 30s).is_null());
  for (int step = 0; step < 12 && text_of(app.wait_value("popup", selected)).find("Corriger") == std::string::npos; ++step) {
    const std::string was = text_of(app.wait_value("popup", selected));
    key("Down");
    eventually([&] { return text_of(app.wait_value("popup", selected)) != was; }, 10s);
  }
  ASSERT_NE(text_of(app.wait_value("popup", selected)).find("Corriger"), std::string::npos);
  key("Return");
  // The long paint: the status line over a result of many lines.
  ASSERT_FALSE(app.wait_value("popup", "document.getElementById('root').innerText.includes('xxxxxxxx') || null", 30s).is_null())
      << app.probe({{"window", "popup"}, {"script", "document.getElementById('root').innerText"}}) << app.log();
  auto streaming = settled(app, popup, ".verre");
  ASSERT_TRUE(streaming);
  std::string first;
  EXPECT_EQ(foreign_pixels(desktop, capture(), *streaming, &first), 0) << "pendant la réponse, d'abord en " << first;
  app.screenshot("ghosts-1-streaming", std::to_string(popup));

  cloud.release();
  ASSERT_FALSE(app.wait_value("popup", "document.getElementById('root').innerText.includes('insérer') || null", 30s).is_null());

  // A retouch: its short answer replaces the long one, and the card shrinks.
  cloud.script({{.chunks = fakes::stream_of({"Hier je suis allé ", "au marché."})}});
  testing::run({"xdotool", "type", "--delay", "20", "plus court"});
  key("Return");
  ASSERT_FALSE(app.wait_value("popup", "(() => { const t = document.getElementById('root').innerText;"
                                       " return t.includes('Version 2') && !t.includes('xxxxxxxx') && t.includes('insérer') || null; })()",
                              30s).is_null())
      << app.probe({{"window", "popup"}, {"script", "document.getElementById('root').innerText"}});
  auto done = settled(app, popup, ".verre");
  ASSERT_TRUE(done);
  app.screenshot("ghosts-2-done", std::to_string(popup));
  EXPECT_EQ(foreign_pixels(desktop, capture(), *done, &first), 0) << "après la réponse, d'abord en " << first;

  // Whatever the page draws over its margin and takes back (as the status line was while the
  // card was laid out taller than its window) leaves nothing there: a dark band across the
  // window's top, into the card, shows on the card, then goes.
  app.wait_value("popup", "(() => { const band = document.createElement('div'); band.id = 'bande';"
                          " band.style.cssText = 'position:fixed;left:0;right:0;top:0;height:40px;background:#000;z-index:9';"
                          " document.body.append(band); return true; })()");
  const int band_x = done->card.x + done->card.width / 2, band_y = done->card.y + 12;
  ASSERT_TRUE(eventually([&] { return capture().at(band_x, band_y)[0] < 40; }, 30s)) << "la bande ne s'affiche pas";
  app.wait_value("popup", "(document.getElementById('bande').remove(), true)");
  ASSERT_TRUE(eventually([&] { return capture().at(band_x, band_y)[0] > 200; }, 30s)) << "la bande reste sur la carte";
  EXPECT_EQ(foreign_pixels(desktop, capture(), *done, &first), 0) << "après la bande, d'abord en " << first;

  // Enter inserts; the tenth text brings the toast, which shows for a few seconds: its card is
  // the window but its margin, and the screen is taken as soon as the page shows it.
  key("Return");
  Placed toast;
  Screen with_toast;
  ASSERT_TRUE(eventually([&] {
    testing::Geometry g = testing::window_geometry(popup);
    if (!g.viewable || g.width != 472 || g.height != 96) return false;
    if (app.probe({{"window", "popup"}, {"script", "document.getElementById('root').innerText.includes('texte avec sorvel')"}})["value"] != true)
      return false;
    with_toast = capture();
    toast = {{g.x, g.y, g.width, g.height}, {g.x + 16, g.y + 16, 440, 64}};
    return true;
  }, 30s)) << app.log();
  EXPECT_EQ(foreign_pixels(desktop, with_toast, toast, &first), 0) << "autour du toast, d'abord en " << first;
  // Its time bar shrinks along the card's bottom edge: nothing of it shows past the corners.
  ASSERT_TRUE(eventually([&] {
    Json width = app.probe({{"window", "popup"},
                            {"script", "document.querySelector('[data-testid=toast-time]')?.getBoundingClientRect().width ?? 0"}})["value"];
    if (!width.is_number() || width.get<double>() > 400 || !testing::window_geometry(popup).viewable) return false;
    with_toast = capture();
    return true;
  }, 30s));
  app.screenshot("ghosts-3-toast", std::to_string(popup));
  EXPECT_EQ(foreign_pixels(desktop, with_toast, toast, &first), 0) << "au coin du toast, d'abord en " << first;
  EXPECT_TRUE(fixture.wait_buffer("Hier je suis allé au marché.", 30s)) << fixture.buffer();
  EXPECT_TRUE(compositor.running());
}

}  // namespace
}  // namespace sorvel::e2e
