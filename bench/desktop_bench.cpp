// The two moments of the desktop integration that a user feels, timed on a private X server
// over the fixture text application, each beside the plain round trip of one key typed into
// that application (the floor under any reaction on this desktop):
//   summon  main shortcut pressed -> "sorvel-summon" sent, the selection copied
//   insert  paste_text called     -> the text in the application's buffer
// Prints medians over repeated runs and their ratios to the key round trip.

#include <algorithm>
#include <cstdio>
#include <vector>

#include "e2e/desktop_bed.hpp"
#include "e2e/desktop_gtk_windows.hpp"
#include "os/desktop.hpp"
#include "os/shortcuts.hpp"
#include "platform/x11/session.hpp"
#include "support/temp_dir.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace std::chrono_literals;
using namespace sorvel;
using Clock = std::chrono::steady_clock;

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void tap(Display* d, std::vector<KeySym> chord) {
  for (KeySym s : chord) XTestFakeKeyEvent(d, XKeysymToKeycode(d, s), True, 0);
  for (auto it = chord.rbegin(); it != chord.rend(); ++it) XTestFakeKeyEvent(d, XKeysymToKeycode(d, *it), False, 0);
  XFlush(d);
}

}  // namespace

int main() {
  constexpr int kRuns = 15;
  testing::XServer server(1280, 800);
  testing::GtkLoop loop;
  std::unique_ptr<platform::X11Session> session;
  std::string error = loop.call([&] {
    auto opened = platform::X11Session::open();
    if (!opened) return opened.error();
    session = std::move(*opened);
    return std::string();
  });
  if (!error.empty()) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  testing::TempDir dir;
  platform::Runtime runtime(2);
  {
    testing::GtkWindows windows(loop);
    os::Desktop desktop({windows, session->clipboard(), session->keyboard(), session->windows(),
                         session->monitors(), runtime, [] { return false; }, [] { return false; }});
    os::Shortcuts shortcuts(session->hot_keys(), [&] { desktop.start_summon(); });
    if (auto registered = shortcuts.register_main_shortcut("Alt+K"); !registered) {
      std::fprintf(stderr, "%s\n", registered.error().c_str());
      return 1;
    }
    Display* keys = XOpenDisplay(nullptr);

    testing::FixtureApp app(dir.path(), {.text = "mot", .select_from = 0, .select_to = 3});
    std::vector<double> key_trip, summon, insert;
    for (int i = 0; i < kRuns; ++i) {
      // The key round trip: one character typed into the application.
      session->windows().activate(app.window());
      testing::wait_until([&] { return testing::active_window() == app.window(); });
      std::string before = app.buffer();
      auto t0 = Clock::now();
      tap(keys, {XK_End});
      tap(keys, {XK_x});
      testing::wait_until([&] { return app.buffer() != before; }, 5s);
      key_trip.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      tap(keys, {XK_Control_L, XK_a});  // select everything for the summon

      // Summon: at least the double-press interval after the last one.
      std::this_thread::sleep_for(650ms);
      std::size_t sent = windows.sent("sorvel-summon").size();
      t0 = Clock::now();
      tap(keys, {XK_Alt_L, XK_k});
      if (!windows.wait_sent("sorvel-summon", sent + 1, 5s)) {
        std::fprintf(stderr, "pas de sorvel-summon au tour %d\n", i);
        return 1;
      }
      summon.push_back(std::chrono::duration<double, std::milli>(windows.sent("sorvel-summon").back().at - t0).count());

      // Insert: the whole text replaced by a new one.
      std::string text = "remplacé " + std::to_string(i);
      t0 = Clock::now();
      std::thread paste([&] { (void)desktop.paste_text(text, false); });
      testing::wait_until([&] { return app.buffer() == text; }, 5s);
      insert.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      paste.join();
    }
    XCloseDisplay(keys);
    double k = median_ms(key_trip), s = median_ms(summon), n = median_ms(insert);
    std::printf("desktop bench, medians of %d runs\n", kRuns);
    std::printf("  key round trip            %7.1f ms\n", k);
    std::printf("  shortcut -> sorvel-summon %7.1f ms  (x%.1f the key round trip)\n", s, s / k);
    std::printf("  insert_result -> text     %7.1f ms  (x%.1f the key round trip)\n", n, n / k);
    runtime.shutdown();
  }
  loop.call([&] { session.reset(); });
  return 0;
}
