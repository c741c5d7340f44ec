// The whole road from the user's side, with the real program on the test bed's display: a
// sentence selected in a text application, the main shortcut, "Corriger" picked with the
// keyboard, the answer streaming in from the cloud service (a scripted double on loopback: the
// tiny local model only writes noise), Enter, and the corrected sentence in place of the
// selection with the user's clipboard given back. A screenshot of each step goes to the build
// folder (tests/e2e/screenshots).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "e2e/app_under_test.hpp"
#include "e2e/desktop_bed.hpp"
#include "fakes/chat_server.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace sorvel::e2e {
namespace {

namespace fs = std::filesystem;
using testing::FixtureApp;

// Alt+K taken on the root window: the program has registered its main shortcut.
bool main_shortcut_taken() { return testing::key_grabbed(XK_k, Mod1Mask); }

void key(const std::string& name) { testing::run({"xdotool", "key", "--clearmodifiers", name}); }

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : ""; }

const std::string kSelected = "document.querySelector('[role=option][aria-selected=true]')?.textContent ?? null";
const std::string kResultBody = "document.querySelector('[data-testid=result-body]')?.textContent ?? null";
const std::string kBarText = "document.getElementById('root')?.innerText ?? null";

TEST(RoadE2e, ASelectedSentenceIsCorrectedThroughTheBarAndInsertedInPlace) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "pas d'affichage : lancez ces tests dans scripts/test-bed.sh";

  const std::string before = "Bonjour Claire,\n";
  const std::string sentence = "Hier je suis aller au marcher et j'ai acheter des pomme.";
  const std::string after = "\nÀ bientôt";
  const std::vector<std::string> pieces = {"Hier je suis allé ", "au marché et ", "j'ai acheté ",
                                           "des pommes."};
  std::string corrected;
  for (const auto& p : pieces) corrected += p;

  // The cloud double holds its stream after two pieces, so the test sees it mid-way.
  fakes::ChatServer cloud;
  cloud.script({{.chunks = fakes::stream_of(pieces), .pause_after = 2}});

  AppUnderTest app;
  app.write_settings({{"engineMode", "remote"},
                      {"remoteUrl", cloud.base_url()},
                      {"remoteToken", "jeton-de-test"},
                      {"onboarded", true},
                      {"keepLocalReady", false}});

  testing::set_clipboard("ancien presse-papiers");

  // Started as by the session: no main window in the way.
  app.start({"--au-demarrage"});
  app.wait_loaded("popup");
  ASSERT_TRUE(eventually(main_shortcut_taken, 30s)) << "Alt+K n'est pas pris ; journal :\n" << app.log();

  // 1. The text application, with the sentence selected (its text is ASCII: characters are
  // bytes) and the keyboard.
  testing::TempDir fixture_dir;
  const int from = static_cast<int>(before.size());
  FixtureApp fixture(fixture_dir.path(), {.text = before + sentence + after,
                                          .select_from = from,
                                          .select_to = from + static_cast<int>(sentence.size()),
                                          .title = "Courrier",
                                          .x = 80,
                                          .y = 80});
  ASSERT_TRUE(eventually([&] { return testing::active_window() == fixture.window(); }, 20s));
  app.screenshot("road-1-selection");

  // 2. The main shortcut opens the bar, with the keyboard, on that text.
  key("alt+k");
  std::vector<std::string> shown;
  ASSERT_TRUE(eventually([&] { return (shown = app.visible_windows()).size() == 1; }, 30s))
      << "la barre ne s'ouvre pas ; journal :\n" << app.log();
  const std::string popup = shown.front();
  ASSERT_TRUE(eventually([&] { return std::to_string(testing::active_window()) == popup; }, 20s));
  EXPECT_EQ(app.wait_value("popup", kSelected, 30s).is_string(), true) << app.log();
  // The chip beside the field counts the selection's words.
  EXPECT_NE(text_of(app.wait_value("popup", kBarText)).find("11 mots"), std::string::npos)
      << app.probe({{"window", "popup"}, {"script", kBarText}});
  app.screenshot("road-2-bar", popup);

  // 3. "Corriger" with the keyboard: Up moves away from option 0 (by the field), Down walks
  // back until "Corriger" is highlighted, Enter runs it.
  auto press = [&](const std::string& name) {
    std::string was = text_of(app.wait_value("popup", kSelected));
    key(name);
    EXPECT_TRUE(eventually([&] { return text_of(app.wait_value("popup", kSelected)) != was; }, 10s)) << name;
  };
  press("Up");
  for (int step = 0; step < 12 && text_of(app.wait_value("popup", kSelected)).find("Corriger") == std::string::npos; ++step) {
    press("Down");
  }
  ASSERT_NE(text_of(app.wait_value("popup", kSelected)).find("Corriger"), std::string::npos)
      << app.probe({{"window", "popup"}, {"script", kBarText}});
  app.screenshot("road-3-corriger", popup);
  key("Return");

  // 4. The answer streams in: the double holds after two pieces.
  Json partial = app.wait_value(
      "popup", "(" + kResultBody + ")?.includes('au marché') && document.getElementById('root').innerText", 30s);
  EXPECT_NE(text_of(partial).find("sorvel écrit…"), std::string::npos) << partial;
  EXPECT_EQ(text_of(app.wait_value("popup", kResultBody)).find("pommes"), std::string::npos);
  app.screenshot("road-4-streaming", popup);

  auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].authorization, "Bearer jeton-de-test");
  EXPECT_NE(requests[0].body.find(sentence), std::string::npos) << requests[0].body;

  cloud.release();
  // Done: the status line counts the corrections and the hints offer insertion.
  Json done = app.wait_value(
      "popup", "document.getElementById('root').innerText.includes('insérer') && document.getElementById('root').innerText",
      30s);
  EXPECT_NE(text_of(done).find("corrections"), std::string::npos) << done;
  EXPECT_NE(text_of(app.wait_value("popup", kResultBody)).find("des pommes."), std::string::npos);
  app.screenshot("road-5-done", popup);

  // 5. Enter inserts the answer in place of the selection; the bar goes and the user's
  // clipboard is back.
  key("Return");
  EXPECT_TRUE(fixture.wait_buffer(before + corrected + after, 30s)) << fixture.buffer() << "\n" << app.log();
  EXPECT_TRUE(eventually([&] { return app.visible_windows().empty(); }, 20s));
  EXPECT_TRUE(eventually([] { return testing::clipboard_bytes("UTF8_STRING") == "ancien presse-papiers"; }, 20s))
      << testing::clipboard_bytes("UTF8_STRING");
  app.screenshot("road-6-inserted");
  EXPECT_EQ(cloud.requests().size(), 1u);
  EXPECT_TRUE(app.process().running()) << app.log();
}

}  // namespace
}  // namespace sorvel::e2e
