// How long the bar takes to reach the screen, in the real program over a text application
// with a selection, repeated summons (each dismissed with Escape): from the main shortcut
// pressed to "sorvel-summon" emitted natively (the selection copied), from there to the popup's
// page having painted the frame that shows the bar, and the whole of it. The first summon (the
// bar's first showing) is shown apart, with its difference to the median of the others. The
// first press comes once the program is at rest, as a user's first summon comes after the
// start-up: both pages mounted and no process of the program busy (the pages' own scripts
// run for a good while after their load is reported). The user's clipboard before each press
// is held by a program serving plain text, then, in a second series, by one that offers 8
// pictures at 400 ms each beside its text, and in a third by a GTK picture program holding a
// detailed 3840x2160 picture, which it encodes when asked (whether it came back is counted).
//
// Needs the test bed's display: scripts/test-bed.sh build/bench/bench_popup [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "e2e/app_under_test.hpp"
#include "e2e/desktop_bed.hpp"
#include "e2e/picture_owner.hpp"
#include "e2e/slow_clipboard_owner.hpp"
#include "process_figures.hpp"
#include "support/temp_dir.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace sorvel;
using namespace sorvel::e2e;
namespace fs = std::filesystem;

void key(const std::string& name) { testing::run({"xdotool", "key", "--clearmodifiers", name}); }

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Alt+K pressed and released through the X server; the moment of the press in ms since 1970.
double press_shortcut(Display* d) {
  const KeyCode alt = XKeysymToKeycode(d, XK_Alt_L), k = XKeysymToKeycode(d, XK_k);
  const double at = now_ms();
  XTestFakeKeyEvent(d, alt, True, 0);
  XTestFakeKeyEvent(d, k, True, 0);
  XTestFakeKeyEvent(d, k, False, 0);
  XTestFakeKeyEvent(d, alt, False, 0);
  XFlush(d);
  return at;
}

struct Round {
  double to_sent, to_painted, whole;
};

double median_of(std::vector<Round>& rounds, double Round::*field) {
  std::vector<double> v;
  for (const Round& r : rounds) v.push_back(r.*field);
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const std::string kPainted = "document.documentElement.dataset.painted ?? null";

// The painted moment in ms since 1970 from the page's note "<event> <ms>".
double painted_ms(const Json& note) {
  const std::string text = note.is_string() ? note.get<std::string>() : "";
  return std::strtod(text.substr(text.find(' ') + 1).c_str(), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(2, std::atoi(argv[1])) : 15;
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "pas d'affichage : lancez ce banc dans scripts/test-bed.sh\n");
    return 1;
  }

  ::setenv("SORVEL_EXE", SORVEL_BENCH_APP, 0);
  AppUnderTest app;
  // The cloud engine, never reached: nothing runs, and no local server starts beside the bar.
  app.write_settings({{"engineMode", "remote"}, {"remoteUrl", "http://127.0.0.1:9"}, {"onboarded", true},
                      {"keepLocalReady", false}});
  app.start({"--au-demarrage"});
  app.wait_loaded("main");
  app.wait_loaded("popup");
  // The premounted bar in the popup, the main window's page in its own.
  for (const auto& [window, mounted] : {std::pair{"popup", "document.querySelector('.cadre') !== null"},
                                        std::pair{"main", "document.getElementById('root').childElementCount > 0"}}) {
    if (app.wait_value(window, mounted, 60s) != Json(true)) {
      std::fprintf(stderr, "la page de « %s » ne s'est pas montée ; journal :\n%s\n", window, app.log().c_str());
      return 1;
    }
  }

  const std::string sentence = "Une phrase choisie pour la barre.";
  testing::TempDir fixture_dir;
  testing::FixtureApp fixture(fixture_dir.path(), {.text = sentence,
                                                   .select_from = 0,
                                                   .select_to = static_cast<int>(sentence.size()),
                                                   .title = "Texte"});
  if (!eventually([&] { return testing::active_window() == fixture.window(); })) {
    std::fprintf(stderr, "l'application de texte n'a pas le clavier\n");
    return 1;
  }
  const auto at_rest = bench::wait_at_rest(app.process().pid(), 30s);
  std::printf("programme au repos %lld ms après le chargement des pages\n", static_cast<long long>(at_rest.count()));
  Display* keys = XOpenDisplay(nullptr);
  // The program is up once its shortcut answers; until then a press is lost.
  Json last = nullptr;
  auto series = [&](int count, const std::function<void()>& prepare) -> std::optional<std::vector<Round>> {
    std::vector<Round> times;
    for (int round = 0; round < count; ++round) {
      prepare();
      double pressed = 0;
      bool shown = eventually(
          [&] {
            pressed = press_shortcut(keys);
            return eventually([&] { return app.visible_windows().size() == 1; }, 10s);
          },
          30s);
      Json note;
      bool painted = shown && eventually([&] {
        note = app.probe({{"window", "popup"}, {"script", kPainted}}).value("value", Json());
        return note.is_string() && note != last;
      });
      Json sent = app.probe({{"window", "popup"}, {"sent", "sorvel-summon"}}).value("value", Json());
      if (!painted || !sent.is_number()) {
        std::fprintf(stderr, "la barre ne s'est pas peinte (tour %d) ; journal :\n%s\n", round, app.log().c_str());
        return std::nullopt;
      }
      last = note;
      const double painted_at = painted_ms(note), emitted = sent.get<double>();
      times.push_back({emitted - pressed, painted_at - emitted, painted_at - pressed});

      key("Escape");
      eventually([&] { return app.visible_windows().empty(); }, 10s);
      eventually([&] { return testing::active_window() == fixture.window(); }, 10s);
      // Two presses within 600 ms open the main window instead of the bar.
      std::this_thread::sleep_for(700ms);
    }
    return times;
  };
  auto plain = series(rounds, [] { testing::set_clipboard("le texte du presse-papiers"); });
  if (!plain) return 1;
  testing::SlowClipboardOwner slow("le texte du presse-papiers", 8, 400ms);
  auto slowed = series(std::max(1, rounds / 3), [&] { slow.take(); });
  if (!slowed) return 1;
  std::optional<testing::PictureOwner> picture;
  int pictures_back = 0, picture_rounds = std::max(1, rounds / 3);
  auto pictured = series(picture_rounds, [&] {
    if (picture && picture->same_picture(testing::clipboard_bytes("image/png"))) ++pictures_back;
    picture.reset();
    picture.emplace(fixture_dir.path(), 3840, 2160);
  });
  if (!pictured) return 1;
  // The last round's picture, after its summon.
  if (picture && picture->same_picture(testing::clipboard_bytes("image/png"))) ++pictures_back;
  std::vector<Round>& times = *plain;
  XCloseDisplay(keys);

  const Round first = times.front();
  std::vector<Round> rest(times.begin() + 1, times.end());
  const Round median{median_of(rest, &Round::to_sent), median_of(rest, &Round::to_painted),
                     median_of(rest, &Round::whole)};
  std::printf("raccourci -> barre peinte, médianes de %zu tours après le premier\n", rest.size());
  std::printf("                          raccourci -> sorvel-summon -> peinte    total\n");
  std::printf("  premier                      %8.1f         %8.1f  %8.1f ms\n", first.to_sent, first.to_painted,
              first.whole);
  std::printf("  médiane                      %8.1f         %8.1f  %8.1f ms\n", median.to_sent,
              median.to_painted, median.whole);
  std::printf("  premier - médiane            %8.1f         %8.1f  %8.1f ms\n", first.to_sent - median.to_sent,
              first.to_painted - median.to_painted, first.whole - median.whole);
  std::printf("raccourci -> barre peinte, médianes, selon le programme qui tient le presse-papiers\n");
  std::printf("  texte seul                   %8.1f         %8.1f  %8.1f ms\n", median.to_sent,
              median.to_painted, median.whole);
  const Round slow_median{median_of(*slowed, &Round::to_sent), median_of(*slowed, &Round::to_painted),
                          median_of(*slowed, &Round::whole)};
  std::printf("  8 images à 400 ms et texte   %8.1f         %8.1f  %8.1f ms\n", slow_median.to_sent,
              slow_median.to_painted, slow_median.whole);
  const Round picture_median{median_of(*pictured, &Round::to_sent), median_of(*pictured, &Round::to_painted),
                             median_of(*pictured, &Round::whole)};
  std::printf("  image GTK 3840x2160          %8.1f         %8.1f  %8.1f ms  (image rendue %d fois sur %d)\n",
              picture_median.to_sent, picture_median.to_painted, picture_median.whole, pictures_back,
              picture_rounds);
  return 0;
}
