// What a long answer costs the popup while it streams, in the real program: a selection of
// 1,000, 5,000 and 20,000 words in a text application, the main shortcut, "Corriger", and the
// corrected text streamed back by the cloud double in pieces of 3 or 4 characters, first at a
// model's pace (20 pieces a second), then as fast as it can. At a model's pace the answer's
// start comes at once and its last 300 pieces at that pace, so that what is measured is a
// piece's cost at that length: the CPU share of the pages' web process over those pieces and
// the longest stall of the page's main thread (a timer of 10 ms late), and the CPU share over the
// second half of those pieces alone, once the page has long caught up with the start; then, the
// stream held
// 20 pieces before its end for two seconds, the CPU share of the page at rest with its answer
// and caret shown, which no length should change. In both, the time from the last piece sent to
// the frame that shows the answer with its count of corrections, and the page's CPU time from the
// request to that frame (the held two seconds included).
//
// Needs the test bed's display: scripts/test-bed.sh build/bench/bench_stream [words...]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "e2e/app_under_test.hpp"
#include "e2e/desktop_bed.hpp"
#include "fakes/chat_server.hpp"
#include "process_figures.hpp"
#include "support/temp_dir.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace {

using namespace sorvel;
using namespace sorvel::e2e;
using namespace std::chrono_literals;

constexpr std::size_t kPacedPieces = 300;
// Where the paced stream holds, before its end, and for how long.
constexpr std::size_t kHeldBeforeEnd = 20;
constexpr auto kHeld = 2s;

void key(const std::string& name) { testing::run({"xdotool", "key", "--clearmodifiers", name}); }

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// `words` words of French, ten to a sentence, five sentences to a paragraph; with two
// mistakes a sentence, or corrected.
std::string text_of(int words, bool corrected) {
  const std::string wrong = "Hier je suis aller au marcher avec mes deux ami.";
  const std::string right = "Hier je suis allé au marché avec mes deux amis.";
  std::string text;
  for (int sentence = 0; sentence < words / 10; ++sentence) {
    if (sentence > 0) text += sentence % 5 == 0 ? "\n\n" : " ";
    text += corrected ? right : wrong;
  }
  return text;
}

// The text in pieces of 3 and 4 characters in turn, never cutting a UTF-8 sequence.
std::vector<std::string> pieces_of(const std::string& text) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  for (std::size_t n = 0; at < text.size(); ++n) {
    std::size_t end = std::min(text.size(), at + (n % 2 == 0 ? 3 : 4));
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    pieces.push_back(text.substr(at, end - at));
    at = end;
  }
  return pieces;
}

pid_t web_process(pid_t root) {
  for (pid_t pid : bench::process_tree(root)) {
    if (bench::name_of(pid).rfind("WebKitWebProces", 0) == 0) return pid;
  }
  return -1;
}

std::string text(const Json& value) { return value.is_string() ? value.get<std::string>() : ""; }

const std::string kSelected = "document.querySelector('[role=option][aria-selected=true]')?.textContent ?? null";

// Watches the page from the probe's script world: the longest lateness of a 10 ms timer, and
// the frame that first shows a count of corrections.
const std::string kWatch = R"((() => {
  const d = document.documentElement.dataset;
  clearInterval(window.__benchTimer);
  window.__benchObserver?.disconnect();
  let last = performance.now();
  window.__benchWorst = 0;
  window.__benchTimer = setInterval(() => {
    const now = performance.now();
    window.__benchWorst = Math.max(window.__benchWorst, now - last - 10);
    last = now;
  }, 10);
  delete d.benchPainted;
  const root = document.getElementById('root');
  // The status line above the result, read alone: the whole page's text would cost more than
  // what is measured.
  const status = () => document.querySelector('[data-testid=result-body]')?.previousElementSibling?.textContent ?? '';
  window.__benchObserver = new MutationObserver(() => {
    if (d.benchPainted || !/\d+ corrections?/.test(status())) return;
    window.__benchObserver.disconnect();
    requestAnimationFrame(() => { d.benchPainted = String(performance.timeOrigin + performance.now()); });
  });
  window.__benchObserver.observe(root, { subtree: true, childList: true, characterData: true });
  return 1;
})())";

struct Figures {
  double cpu_share = 0;  // of one core, over the paced pieces
  double late_share = 0;  // over their second half
  double rest_share = 0;  // of one core, while the stream is held
  double worst_stall_ms = 0;
  double last_to_painted_ms = 0;
  double first_to_painted_ms = 0;
  double total_cpu_ms = 0;  // of the page, from the request to the answer painted
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {1000, 5000, 20000};
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "pas d'affichage : lancez ce banc dans scripts/test-bed.sh\n");
    return 1;
  }
  ::setenv("SORVEL_EXE", SORVEL_BENCH_APP, 0);

  fakes::ChatServer cloud;
  AppUnderTest app;
  app.write_settings({{"engineMode", "remote"}, {"remoteUrl", cloud.base_url()}, {"remoteToken", "jeton"},
                      {"onboarded", true}, {"keepLocalReady", false}});
  app.start({"--au-demarrage"});
  app.wait_loaded("popup");
  if (!eventually([] { return testing::key_grabbed(XK_k, Mod1Mask); }, 30s)) {
    std::fprintf(stderr, "Alt+K n'est pas pris ; journal :\n%s\n", app.log().c_str());
    return 1;
  }
  const pid_t web = web_process(app.process().pid());
  if (web < 0) {
    std::fprintf(stderr, "pas de processus web\n");
    return 1;
  }

  std::printf("réponse longue de « Corriger », nuage en morceaux de 3 ou 4 caractères\n");
  std::printf("%8s  %-10s  %12s  %12s  %12s  %14s  %22s  %12s\n", "mots", "cadence", "CPU (page)", "CPU (fin)", "CPU (repos)",
              "pire arrêt", "dernier morceau -> peint", "CPU totale");
  for (int words : sizes) {
    const std::string selection = text_of(words, false);
    const std::vector<std::string> pieces = pieces_of(text_of(words, true));
    for (bool paced : {true, false}) {
      testing::TempDir fixture_dir;
      testing::FixtureApp fixture(fixture_dir.path(), {.text = selection, .select_from = 0,
                                                       .select_to = static_cast<int>(selection.size()),
                                                       .title = "Texte"});
      if (!eventually([&] { return testing::active_window() == fixture.window(); }, 20s)) {
        std::fprintf(stderr, "l'application de texte n'a pas le clavier\n");
        return 1;
      }
      fakes::ChatReply reply{.chunks = fakes::stream_of(pieces)};
      if (paced) {
        reply.gap = 50ms;
        reply.paced_from = pieces.size() > kPacedPieces ? pieces.size() - kPacedPieces : 0;
        reply.pause_after = pieces.size() - kHeldBeforeEnd;
      }
      cloud.script({reply});
      const std::size_t sent_before = cloud.chunks_sent();

      key("alt+k");
      if (app.wait_value("popup", kSelected, 30s).is_null()) {
        std::fprintf(stderr, "la barre ne s'ouvre pas ; journal :\n%s\n", app.log().c_str());
        return 1;
      }
      for (int step = 0; step < 12 && text(app.wait_value("popup", kSelected)).find("Corriger") == std::string::npos; ++step) {
        key("Down");
      }
      // An Enter before the field has the keyboard would be lost.
      app.wait_value("popup", "document.hasFocus() && document.activeElement?.tagName === 'TEXTAREA' || null", 30s);
      app.probe({{"window", "popup"}, {"script", kWatch}});
      const double asked = now_ms(), cpu_asked = bench::cpu_ms(web);
      key("Return");

      Figures f;
      if (paced) {
        // The paced part begins: from here on, each piece comes at a model's pace.
        eventually([&] { return cloud.chunks_sent() >= sent_before + reply.paced_from; }, 300s);
        // ... and the page has caught up with the answer's start.
        const std::size_t start_chars = selection.size() * reply.paced_from / pieces.size() * 9 / 10;
        app.wait_value("popup", "(document.querySelector('[data-testid=result-body]')?.textContent.length ?? 0) >= " +
                                    std::to_string(start_chars), 300s);
        app.probe({{"window", "popup"}, {"script", "window.__benchWorst = 0; 1"}});
        const double cpu_from = bench::cpu_ms(web), wall_from = now_ms();
        eventually([&] { return cloud.chunks_sent() >= sent_before + reply.paced_from + kPacedPieces / 2; }, 300s);
        const double late_from = bench::cpu_ms(web), late_wall = now_ms();
        eventually([&] { return cloud.chunks_sent() >= sent_before + *reply.pause_after; }, 300s);
        f.cpu_share = (bench::cpu_ms(web) - cpu_from) / (now_ms() - wall_from);
        f.late_share = (bench::cpu_ms(web) - late_from) / (now_ms() - late_wall);
        // The last pieces sent have had their frame; then the page has nothing to do.
        std::this_thread::sleep_for(300ms);
        const double rest_from = bench::cpu_ms(web), rest_wall = now_ms();
        std::this_thread::sleep_for(kHeld);
        f.rest_share = (bench::cpu_ms(web) - rest_from) / (now_ms() - rest_wall);
        cloud.release();
      }
      Json painted = app.wait_value("popup", "document.documentElement.dataset.benchPainted ?? null", 300s);
      if (painted.is_null()) {
        std::fprintf(stderr, "la réponse ne s'affiche pas (%d mots) ; journal :\n%s\n", words, app.log().c_str());
        return 1;
      }
      f.total_cpu_ms = bench::cpu_ms(web) - cpu_asked;
      const double painted_at = std::strtod(text(painted).c_str(), nullptr);
      f.last_to_painted_ms = painted_at - cloud.ended_ms();
      f.first_to_painted_ms = painted_at - asked;
      Json worst = app.probe({{"window", "popup"}, {"script", "window.__benchWorst"}})["value"];
      f.worst_stall_ms = worst.is_number() ? worst.get<double>() : -1;
      app.probe({{"window", "popup"}, {"script", "clearInterval(window.__benchTimer); 1"}});

      if (paced) {
        std::printf("%8d  %-10s  %11.0f %%  %11.0f %%  %11.0f %%  %11.0f ms  %19.0f ms  %9.0f ms\n", words, "20/s",
                    f.cpu_share * 100, f.late_share * 100, f.rest_share * 100, f.worst_stall_ms, f.last_to_painted_ms,
                    f.total_cpu_ms);
      } else {
        std::printf("%8d  %-10s  %12s  %12s  %12s  %11.0f ms  %19.0f ms  %9.0f ms  (demande -> peint : %.0f ms)\n",
                    words, "au plus vite", "", "", "", f.worst_stall_ms, f.last_to_painted_ms, f.total_cpu_ms,
                    f.first_to_painted_ms);
      }
      std::fflush(stdout);
      key("Escape");
      eventually([&] { return app.visible_windows().empty(); }, 20s);
      fixture.close();
    }
  }
  return 0;
}
