// The main window's own pages with the real program on the test bed: the onboarding of a first
// start, the settings page changing the main shortcut from the keyboard, and its microphone tab
// on the test bed's sound server. Screenshots go to the build folder (tests/e2e/screenshots).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "e2e/app_under_test.hpp"
#include "dictation/sound_bed.hpp"
#include "e2e/desktop_bed.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace sorvel::e2e {
namespace {

namespace fs = std::filesystem;

void key(const std::string& name) { testing::run({"xdotool", "key", "--clearmodifiers", name}); }

// Clicks the button of the main page whose text is `text`, as a user's click would.
std::string click(const std::string& text) {
  return "(() => { const b = [...document.querySelectorAll('button,[role=tab]')].find((e) => e.textContent.trim() === " +
         dump_json(Json(text)) + "); if (!b) return null; b.click(); return true; })()";
}

const std::string kPage = "(document.getElementById('root')?.innerText ?? null)";

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : ""; }

class PagesE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) FAIL() << "pas d'affichage : lancez ces tests dans scripts/test-bed.sh";
  }

  fs::path settings_file() const { return app.home() / "data" / "io.sorvel.desktop" / "settings.json"; }

  // The stored settings record; empty while there is none.
  Json stored() const {
    if (!fs::exists(settings_file())) return Json::object();
    auto parsed = parse_json(testing::read_file(settings_file()));
    if (!parsed || !parsed->contains("settings") || !(*parsed)["settings"].is_object()) return Json::object();
    return (*parsed)["settings"];
  }

  void write_settings(const Json& settings) {
    fs::path data = settings_file().parent_path();
    fs::create_directories(data);
    fs::permissions(app.home() / "data", fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    testing::write_file(settings_file(), dump_json(Json{{"settings", settings}}));
  }

  AppUnderTest app;
};

TEST_F(PagesE2e, AFirstStartOpensTheOnboardingAndItsEndIsStored) {
  app.start();
  std::string window = app.main_window();
  Json steps = app.wait_value("main", "document.querySelector('ol[aria-label=\"Étapes\"]')?.innerText ?? null", 30s);
  EXPECT_NE(text_of(steps).find("1 · Écrire"), std::string::npos) << steps << app.log();
  EXPECT_EQ(app.probe({{"window", "main"}, {"script", "document.querySelector('nav') === null"}})["value"], true);
  app.screenshot("onboarding-1", window);

  EXPECT_EQ(app.wait_value("main", click("Suivant")), true);
  EXPECT_NE(text_of(app.wait_value("main", "document.querySelector('h1')?.textContent.includes('dicter') && " + kPage))
                .find("Ton raccourci pour dicter"),
            std::string::npos);
  app.screenshot("onboarding-2", window);
  EXPECT_EQ(stored().value("onboarded", false), false);

  EXPECT_EQ(app.wait_value("main", click("Terminer")), true);
  EXPECT_EQ(app.wait_value("main", "document.querySelector('nav[aria-label=\"Navigation\"]') !== null"), true) << app.log();
  EXPECT_TRUE(eventually([&] { return stored().value("onboarded", false); })) << stored();
  app.screenshot("onboarding-done", window);
}

TEST_F(PagesE2e, TheSettingsPageRecordsANewMainShortcut) {
  write_settings({{"onboarded", true}, {"keepLocalReady", false}});
  app.start();
  std::string window = app.main_window();
  ASSERT_TRUE(eventually([] { return testing::key_grabbed(XK_k, Mod1Mask); }, 30s)) << app.log();
  EXPECT_EQ(app.wait_value("main", click("Réglages"), 30s), true) << app.log();
  EXPECT_EQ(app.wait_value("main", click("Raccourcis")), true);
  EXPECT_EQ(app.wait_value("main", click("Modifier")), true);
  EXPECT_NE(text_of(app.wait_value("main", kPage)).find("Tape la combinaison"), std::string::npos);
  testing::run({"xdotool", "windowactivate", "--sync", window});
  app.screenshot("shortcut-recording", window);

  // The new combination, pressed on the real keyboard: a lone modifier first, then the keys.
  key("shift");
  key("alt+shift+j");
  EXPECT_TRUE(eventually([&] { return stored().value("shortcut", "") == "Alt+Shift+J"; })) << stored() << app.log();
  EXPECT_NE(text_of(app.wait_value("main", "document.body.innerText.includes('Maj') && " + kPage)).find("Modifier"),
            std::string::npos);
  app.screenshot("shortcut-recorded", window);
  EXPECT_TRUE(eventually([] { return testing::key_grabbed(XK_j, Mod1Mask | ShiftMask); }));
  EXPECT_TRUE(eventually([] { return !testing::key_grabbed(XK_k, Mod1Mask); }));

  // The next summon answers to the new shortcut: the bar opens over the main window.
  key("alt+shift+j");
  EXPECT_TRUE(eventually([&] { return app.visible_windows().size() == 2; }, 20s)) << app.log();
}

TEST_F(PagesE2e, TheMicrophoneTabListsTheVirtualMicrophoneAndItsTestFollowsTheVoice) {
  ASSERT_TRUE(testing::sound_server_present()) << "pas de serveur de son : lancez ces tests dans scripts/test-bed.sh";
  testing::VirtualMicrophone microphone("pages", "Micro du banc de test");
  ASSERT_TRUE(microphone.loaded());
  testing::TempDir sounds;
  testing::speak("Bonjour, je teste mon micro. Les barres doivent monter pendant que je parle.",
                 sounds / "voix.wav");

  write_settings({{"onboarded", true}, {"keepLocalReady", false}, {"microphone", microphone.id()}});
  app.start();
  std::string window = app.main_window();
  EXPECT_EQ(app.wait_value("main", click("Réglages"), 30s), true) << app.log();
  EXPECT_EQ(app.wait_value("main", click("Micro et dictée")), true);
  const std::string row =
      "[...document.querySelectorAll('[role=radiogroup] [role=radio]')].find((r) => r.textContent === "
      "'Micro du banc de test')?.getAttribute('aria-checked') ?? null";
  EXPECT_EQ(app.wait_value("main", row, 20s), "true") << app.probe({{"window", "main"}, {"script", kPage}});

  EXPECT_EQ(app.wait_value("main", click("Tester")), true);
  EXPECT_EQ(app.wait_value("main", "document.querySelector('[role=meter]') !== null", 20s), true) << app.log();
  microphone.play_in_background(sounds / "voix.wav");
  // The meter's newest level goes well above the floor of silence while the voice plays.
  Json level = app.wait_value(
      "main", "(() => { const v = Number(document.querySelector('[role=meter]')?.getAttribute('aria-valuenow')); "
              "return v > 0.4 ? v : null; })()",
      20s);
  EXPECT_TRUE(level.is_number()) << level << app.log();
  app.screenshot("microphone-test", window);
  microphone.wait_played();
  EXPECT_EQ(app.wait_value("main", click("Arrêter")), true);
  EXPECT_EQ(app.wait_value("main", "document.querySelector('[role=meter]') === null"), true);
}

}  // namespace
}  // namespace sorvel::e2e
