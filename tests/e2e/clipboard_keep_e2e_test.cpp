// The user's clipboard with the real program, on a desktop without a clipboard manager: what
// the program gives back outlives it (killed right after a summon or right after an insertion,
// or quit normally, the user's text or picture is still on the clipboard, and nothing of ours
// keeps running once another program has copied something); and a clipboard whose program is
// too slow to give it is said to be lost in the bar.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "e2e/app_under_test.hpp"
#include "e2e/desktop_bed.hpp"
#include "e2e/slow_clipboard_owner.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace sorvel::e2e {
namespace {

namespace fs = std::filesystem;

std::string png_like(std::size_t n) {
  std::mt19937 gen(11);
  std::string out = "\x89PNG\r\n\x1a\n";
  while (out.size() < n) out.push_back(static_cast<char>(gen()));
  return out;
}

// The holders of ours that run: processes of the holder program beside the executable.
int holders_running() {
  const fs::path holder = fs::path(std::getenv("SORVEL_EXE")).parent_path() / "sorvel-clipboard-holder";
  int count = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::error_code unreadable;
    if (fs::read_symlink(entry.path() / "exe", unreadable) == holder) ++count;
  }
  return count;
}

// Started as by the session, at rest, its shortcut taken; the cloud engine set but never
// reached, so that no local server starts beside it.
void start(AppUnderTest& app) {
  app.write_settings({{"engineMode", "remote"}, {"remoteUrl", "http://127.0.0.1:9"}, {"onboarded", true},
                      {"keepLocalReady", false}});
  app.start({"--au-demarrage"});
  app.wait_loaded("popup");
  ASSERT_TRUE(eventually([] { return testing::key_grabbed(XK_k, Mod1Mask); }, 30s)) << app.log();
}

enum class End { KillAfterSummon, KillAfterInsertion, QuitAfterSummon };

struct Case {
  const char* name;
  std::string target;  // the form the user's clipboard holds
  std::string bytes;
  End end;
};

TEST(ClipboardKeepE2e, TheUsersClipboardOutlivesTheProgram) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "pas d'affichage : lancez ces tests dans scripts/test-bed.sh";
  const Case cases[] = {
      {"text, killed after a summon", "UTF8_STRING", "le presse-papiers d'avant", End::KillAfterSummon},
      {"picture, killed after a summon", "image/png", png_like(300 * 1024), End::KillAfterSummon},
      {"text, killed after an insertion", "UTF8_STRING", "gardé malgré tout", End::KillAfterInsertion},
      {"picture, quit after a summon", "image/png", png_like(50 * 1024), End::QuitAfterSummon},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppUnderTest app;
    ASSERT_NO_FATAL_FAILURE(start(app));

    testing::set_clipboard(c.bytes, c.target);
    testing::TempDir fixture_dir;
    testing::FixtureApp fixture(fixture_dir.path(), {.text = "un mot choisi", .select_from = 3, .select_to = 6});
    ASSERT_TRUE(eventually([&] { return testing::active_window() == fixture.window(); }));
    testing::run({"xdotool", "key", "--clearmodifiers", "alt+k"});
    ASSERT_TRUE(eventually([&] {
      return app.probe({{"window", "popup"}, {"sent", "sorvel-summon"}}).value("value", Json()).is_number();
    }, 30s)) << app.log();

    if (c.end == End::KillAfterInsertion) {
      // As the bar does on Enter, from the page's own world.
      app.probe({{"window", "popup"},
                 {"world", "page"},
                 {"script", "window.__SORVEL__.post({kind: 'invoke', id: 9001, cmd: 'insert_result', "
                            "args: {text: 'terme', keepInClipboard: false}}); true"}});
      ASSERT_TRUE(fixture.wait_buffer("un terme choisi", 30s)) << fixture.buffer() << "\n" << app.log();
    }
    if (c.end == End::QuitAfterSummon) {
      app.process().terminate();
      EXPECT_EQ(app.process().wait_exit(30s), 0) << app.log();
    } else {
      ::kill(app.process().pid(), SIGKILL);
      app.process().wait_exit(10s);
    }
    EXPECT_TRUE(eventually([&] { return testing::clipboard_bytes(c.target) == c.bytes; }, 10s))
        << testing::clipboard_targets() << "\n" << app.log();

    // Another program copies: nothing of ours stays.
    testing::set_clipboard("copié ailleurs");
    EXPECT_TRUE(eventually([] { return holders_running() == 0; }, 10s)) << holders_running() << " encore là";
  }
}

TEST(ClipboardKeepE2e, TheBarSaysWhenTheClipboardsProgramWasTooSlowToKeepIt) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "pas d'affichage : lancez ces tests dans scripts/test-bed.sh";
  AppUnderTest app;
  ASSERT_NO_FATAL_FAILURE(start(app));
  // 1 MiB of text in pieces every 0.9 s: far longer than a summon waits.
  testing::SlowClipboardOwner owner({.text = std::string(1 << 20, 'p'), .piece = 64 << 10, .per_piece = 900ms});
  owner.take();
  testing::TempDir fixture_dir;
  testing::FixtureApp fixture(fixture_dir.path(), {.text = "un mot choisi", .select_from = 3, .select_to = 6});
  ASSERT_TRUE(eventually([&] { return testing::active_window() == fixture.window(); }));
  testing::run({"xdotool", "key", "--clearmodifiers", "alt+k"});
  const std::string notice = "Ton presse-papiers n'a pas pu être gardé : il contient maintenant ta sélection.";
  Json shown = app.wait_value(
      "popup", "document.getElementById('root')?.innerText.includes(\"" + notice + "\") ?? null", 30s);
  EXPECT_EQ(shown, Json(true)) << app.log();
  app.screenshot("clipboard-notice");
  EXPECT_EQ(testing::clipboard_bytes("UTF8_STRING"), "mot");
}

}  // namespace
}  // namespace sorvel::e2e
