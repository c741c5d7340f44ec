// How long a held dictation takes to reach the text application once the speaker stops, in
// the real program: the dictation shortcut held down while a French phrase plays into the
// test bed's virtual microphone, the key let go as the last sample has been played, and the
// time until the formatted text is in the application's buffer. The cloud service is a double
// on loopback that answers at once, so what is measured is the program's own part: the end of
// listening, the segment's WAV and its request, the formatting request, the overlay's
// insertion and the paste. Median of repeated rounds, with the machine's load beside it.
//
// Needs the test bed's display and sound server: scripts/test-bed.sh build/bench/bench_dictation_road [rounds]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "dictation/sound_bed.hpp"
#include "e2e/app_under_test.hpp"
#include "e2e/desktop_bed.hpp"
#include "fakes/chat_server.hpp"
#include "support/temp_dir.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace sorvel;
using namespace sorvel::e2e;
using Clock = std::chrono::steady_clock;

const std::string kSpoken = "Bonjour, je vous écris pour confirmer notre rendez-vous de jeudi.";
const std::string kHeard = "bonjour je vous écris pour confirmer notre rendez-vous de jeudi";
const std::string kFormatted = "Bonjour, je vous écris pour confirmer notre rendez-vous de jeudi.";

void dictation_key(Display* d, bool down) {
  const KeyCode alt = XKeysymToKeycode(d, XK_Alt_L), m = XKeysymToKeycode(d, XK_m);
  if (down) {
    XTestFakeKeyEvent(d, alt, True, 0);
    XTestFakeKeyEvent(d, m, True, 0);
  } else {
    XTestFakeKeyEvent(d, m, False, 0);
    XTestFakeKeyEvent(d, alt, False, 0);
  }
  XFlush(d);
}

std::string load_average() {
  std::string text = testing::read_file("/proc/loadavg");
  return text.substr(0, text.find(' ', text.find(' ', text.find(' ') + 1) + 1));
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  if (std::getenv("DISPLAY") == nullptr || !testing::sound_server_present()) {
    std::fprintf(stderr, "pas d'affichage ou de serveur de son : lancez ce banc dans scripts/test-bed.sh\n");
    return 1;
  }
  ::setenv("SORVEL_EXE", SORVEL_BENCH_APP, 0);

  testing::VirtualMicrophone microphone("banc", "Micro du banc");
  testing::TempDir sounds;
  const double spoken = testing::speak(kSpoken, sounds / "voix.wav");

  fakes::ChatServer cloud;
  cloud.script_transcriptions({{.body = dump_json(Json{{"text", kHeard}})}});
  cloud.script({{.chunks = fakes::stream_of({kFormatted})}});

  AppUnderTest app;
  app.write_settings({{"engineMode", "remote"}, {"remoteUrl", cloud.base_url()}, {"remoteToken", "jeton"},
                      {"onboarded", true}, {"keepLocalReady", false}, {"microphone", microphone.id()},
                      {"dictationHold", true}});
  app.start({"--au-demarrage"});
  app.wait_loaded("popup");
  if (!eventually([] { return testing::key_grabbed(XK_m, Mod1Mask); }, 30s)) {
    std::fprintf(stderr, "Alt+M n'est pas pris ; journal :\n%s\n", app.log().c_str());
    return 1;
  }
  testing::TempDir fixture_dir;
  testing::FixtureApp fixture(fixture_dir.path(), {.text = "", .title = "Texte"});
  Display* keys = XOpenDisplay(nullptr);

  const std::string load_before = load_average();
  std::vector<double> times;
  std::string expected;
  for (int round = 0; round < rounds; ++round) {
    if (!eventually([&] { return testing::active_window() == fixture.window(); }, 20s)) {
      std::fprintf(stderr, "l'application de texte n'a pas le clavier (tour %d)\n", round);
      return 1;
    }
    dictation_key(keys, true);
    // The microphone is open once this session's overlay (held, listening) names it.
    Json opened = app.wait_value(
        "popup", "(() => { const t = document.getElementById('root')?.innerText ?? ''; "
                 "return t.includes('Relâche pour insérer') && t.includes('Micro : Micro du banc'); })()",
        30s);
    if (opened != true) {
      std::fprintf(stderr, "la dictée ne s'ouvre pas (tour %d) ; journal :\n%s\n", round, app.log().c_str());
      return 1;
    }
    microphone.play(sounds / "voix.wav");
    const auto speech_end = Clock::now();
    dictation_key(keys, false);
    expected += kFormatted;
    if (!testing::wait_until([&] { return fixture.buffer() == expected; }, std::chrono::seconds(60))) {
      std::fprintf(stderr, "le texte n'arrive pas (tour %d) : « %s » ; journal :\n%s\n", round,
                   fixture.buffer().c_str(), app.log().c_str());
      return 1;
    }
    times.push_back(ms(Clock::now() - speech_end));
    eventually([&] { return app.visible_windows().empty(); }, 20s);
  }
  XCloseDisplay(keys);

  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  std::printf("fin de la parole -> texte dans l'application, %d tours (phrase de %.1f s, nuage immédiat)\n",
              rounds, spoken);
  std::printf("  tours     :");
  for (double t : times) std::printf(" %.0f", t);
  std::printf(" ms\n");
  std::printf("  médiane   : %.0f ms (min %.0f, max %.0f)\n", sorted[sorted.size() / 2], sorted.front(), sorted.back());
  std::printf("  charge    : %s avant, %s après (moyennes 1, 5, 15 min)\n", load_before.c_str(),
              load_average().c_str());
  return 0;
}
