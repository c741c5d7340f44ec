// How long the bar takes to reach the screen: from "sorvel-summon" emitted natively to the
// popup's page having painted the frame that shows the bar, in the real program over a text
// application with a selection, repeated summons (each dismissed with Escape). The first
// summon (the bar's first mount) is shown apart; the others give the median, beside one frame
// at 60 Hz.
//
// Needs the test bed's display: scripts/test-bed.sh build/bench/bench_popup [rounds]

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e/app_under_test.hpp"
#include "e2e/desktop_bed.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace sorvel;
using namespace sorvel::e2e;
namespace fs = std::filesystem;

void key(const std::string& name) { testing::run({"xdotool", "key", "--clearmodifiers", name}); }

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
  fs::path data = app.home() / "data" / "io.sorvel.desktop";
  fs::create_directories(data);
  fs::permissions(app.home() / "data", fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  // The cloud engine, never reached: nothing runs, and no local server starts beside the bar.
  Json settings = {{"engineMode", "remote"}, {"remoteUrl", "http://127.0.0.1:9"}, {"onboarded", true},
                   {"keepLocalReady", false}};
  testing::write_file(data / "settings.json", dump_json(Json{{"settings", settings}}));
  app.start({"--au-demarrage"});
  app.wait_loaded("popup");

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
  // The program is up once its shortcut answers; until then a press is lost.
  std::vector<double> times;
  Json last = nullptr;
  for (int round = 0; round < rounds; ++round) {
    bool shown = eventually(
        [&] {
          key("alt+k");
          return eventually([&] { return app.visible_windows().size() == 1; }, 3s);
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
      return 1;
    }
    last = note;
    times.push_back(painted_ms(note) - sent.get<double>());

    key("Escape");
    eventually([&] { return app.visible_windows().empty(); }, 10s);
    eventually([&] { return testing::active_window() == fixture.window(); }, 10s);
    // Two presses within 600 ms open the main window instead of the bar.
    std::this_thread::sleep_for(700ms);
  }

  const double first = times.front();
  std::vector<double> rest(times.begin() + 1, times.end());
  std::sort(rest.begin(), rest.end());
  const double median = rest[rest.size() / 2];
  std::printf("sorvel-summon émis -> barre peinte, %zu tours\n", rest.size());
  std::printf("  premier (montage de la barre) %8.1f ms\n", first);
  std::printf("  médiane                       %8.1f ms  (min %.1f, max %.1f)\n", median, rest.front(),
              rest.back());
  std::printf("  rapport à une image à 60 Hz   %8.2f\n", median / (1000.0 / 60.0));
  return 0;
}
