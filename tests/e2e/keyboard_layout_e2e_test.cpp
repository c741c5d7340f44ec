// The global shortcuts on a French keyboard, with the real program on the test bed's display:
// shortcuts recorded on the settings page fire on the keys that were pressed, a punctuation key
// by its place and a letter by the key that types it; and a layout set while the program runs
// moves both default shortcuts to the keys labelled K and M. Screenshots go to the build folder
// (tests/e2e/screenshots).
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <thread>

#include "e2e/app_under_test.hpp"
#include "e2e/desktop_bed.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace sorvel::e2e {
namespace {

namespace fs = std::filesystem;

void key(const std::string& name) { testing::run({"xdotool", "key", "--clearmodifiers", name}); }

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : ""; }

std::string click(const std::string& text) {
  return "(() => { const b = [...document.querySelectorAll('button,[role=tab]')].find((e) => e.textContent.trim() === " +
         dump_json(Json(text)) + "); if (!b) return null; b.click(); return true; })()";
}

const std::string kPage = "(document.getElementById('root')?.innerText ?? null)";
// The popup's text while it shows the skills bar, or null.
const std::string kBar = "(" + kPage + "?.includes('voir les skills') ? " + kPage + " : null)";

// The display's keyboard layout for the time of a test, given back afterwards: the other
// suites on this display type on the layout it had.
class Layout {
 public:
  explicit Layout(const std::string& layout) {
    std::smatch m;
    std::string query = testing::run({"setxkbmap", "-query"});
    if (std::regex_search(query, m, std::regex(R"(layout:\s*(\S+))"))) before_ = m[1];
    set(layout);
  }
  ~Layout() { set(before_); }
  Layout(const Layout&) = delete;
  Layout& operator=(const Layout&) = delete;

  static void set(const std::string& layout) {
    int status = -1;
    testing::run({"setxkbmap", "-layout", layout}, {}, &status);
    EXPECT_EQ(status, 0) << "setxkbmap -layout " << layout;
  }

 private:
  std::string before_ = "us";
};

class KeyboardLayoutE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) FAIL() << "pas d'affichage : lancez ces tests dans scripts/test-bed.sh";
  }

  fs::path settings_file() const { return app.home() / "data" / "io.sorvel.desktop" / "settings.json"; }

  std::string stored_shortcut() const {
    if (!fs::exists(settings_file())) return "";
    auto parsed = parse_json(testing::read_file(settings_file()));
    if (!parsed || !parsed->contains("settings") || !(*parsed)["settings"].is_object()) return "";
    return (*parsed)["settings"].value("shortcut", "");
  }

  std::size_t shown() { return app.visible_windows().size(); }

  // The bar opens on `keys` over the main window, and Escape puts it away. A summon within the
  // double-press interval of the one before opens the main window instead of the bar, even on
  // another shortcut. The program times it from the moment it took the summon, which comes
  // before its "sorvel-summon" to the bar: the next press waits until that interval, counted
  // from the program's own record, is over (however late it took the press before).
  void summon_with(const std::string& keys, const std::string& shot) {
    if (last_summon_) std::this_thread::sleep_until(*last_summon_ + kDoublePress + 100ms);
    key(keys);
    std::vector<std::string> windows;
    ASSERT_TRUE(eventually([&] { return (windows = app.visible_windows()).size() == 2; }, 20s))
        << keys << " n'ouvre pas la barre ; journal :\n" << app.log();
    EXPECT_TRUE(app.wait_value("popup", kBar).is_string()) << app.probe({{"window", "popup"}, {"script", kPage}});
    const Json sent = app.probe({{"window", "popup"}, {"sent", "sorvel-summon"}}).value("value", Json());
    ASSERT_TRUE(sent.is_number()) << sent;
    last_summon_ = std::chrono::system_clock::time_point(
        std::chrono::milliseconds(static_cast<std::int64_t>(std::ceil(sent.get<double>()))));
    app.screenshot(shot);
    key("Escape");
    ASSERT_TRUE(eventually([&] { return shown() == 1; }, 20s)) << app.log();
  }

  // Records `keys` as the main shortcut on the settings page, then waits until it is stored.
  void record(const std::string& window, const std::string& keys, const std::string& expected) {
    ASSERT_EQ(app.wait_value("main", click("Modifier")), true);
    ASSERT_NE(text_of(app.wait_value("main", kPage)).find("Tape la combinaison"), std::string::npos);
    testing::run({"xdotool", "windowactivate", "--sync", window});
    key(keys);
    ASSERT_TRUE(eventually([&] { return stored_shortcut() == expected; }))
        << keys << " : " << stored_shortcut() << "\n" << app.probe({{"window", "main"}, {"script", kPage}}) << app.log();
  }

  AppUnderTest app;

 private:
  static constexpr auto kDoublePress = 600ms;
  std::optional<std::chrono::system_clock::time_point> last_summon_;  // as the probe tells it
};

TEST_F(KeyboardLayoutE2e, ShortcutsRecordedOnAFrenchKeyboardFireOnTheKeysPressed) {
  Layout french("fr");
  app.write_settings({{"onboarded", true}, {"keepLocalReady", false}});
  app.start();
  std::vector<std::string> windows;
  ASSERT_TRUE(eventually([&] { return (windows = app.visible_windows()).size() == 1; }, 30s)) << app.log();
  const std::string window = windows.front();
  ASSERT_TRUE(eventually([] { return testing::key_grabbed(XK_k, Mod1Mask); }, 30s)) << app.log();
  ASSERT_EQ(app.wait_value("main", click("Réglages"), 30s), true) << app.log();
  ASSERT_EQ(app.wait_value("main", click("Raccourcis")), true);

  // Alt+ù: the page records the key's place, right of L's.
  record(window, "alt+ugrave", "Alt+Quote");
  // The setting is stored before the program grabs its new key: the press waits for the grab.
  ASSERT_TRUE(eventually([] { return testing::key_grabbed(XK_ugrave, Mod1Mask); }, 20s)) << app.log();
  app.screenshot("clavier-fr-alt-u-grave", window);
  summon_with("alt+ugrave", "clavier-fr-alt-u-grave-barre");

  // Alt+A: the page records the letter, typed on a French keyboard where a US one has Q.
  record(window, "alt+a", "Alt+A");
  ASSERT_TRUE(eventually([] { return testing::key_grabbed(XK_a, Mod1Mask); }, 20s)) << app.log();
  summon_with("alt+a", "clavier-fr-alt-a-barre");
  EXPECT_TRUE(app.process().running()) << app.log();
}

TEST_F(KeyboardLayoutE2e, ALayoutSetWhileRunningMovesBothDefaultShortcuts) {
  Layout us("us");
  app.write_settings({{"onboarded", true}, {"keepLocalReady", false}, {"dictationHold", true}});
  app.start({"--au-demarrage"});
  app.wait_loaded("popup");
  ASSERT_TRUE(eventually([] { return testing::key_grabbed(XK_k, Mod1Mask) && testing::key_grabbed(XK_m, Mod1Mask); }, 30s))
      << app.log();
  const unsigned us_m = testing::keycode_of(XK_m);

  // On a French keyboard M is right of L; the key at its US place types ",". The program takes
  // the new keys before it lets the old ones go, so the old key free means the new ones held.
  Layout::set("fr");
  ASSERT_NE(testing::keycode_of(XK_m), us_m);
  ASSERT_TRUE(eventually([&] { return !testing::keycode_grabbed(us_m, Mod1Mask); }, 20s))
      << "Alt+M reste sur la touche qui tape « , » ; journal :\n" << app.log();

  key("alt+k");
  std::vector<std::string> windows;
  ASSERT_TRUE(eventually([&] { return (windows = app.visible_windows()).size() == 1; }, 20s))
      << "Alt+K n'ouvre pas la barre ; journal :\n" << app.log();
  EXPECT_TRUE(app.wait_value("popup", kBar).is_string()) << app.probe({{"window", "popup"}, {"script", kPage}});
  app.screenshot("clavier-fr-apres-changement-alt-k", windows.front());
  key("Escape");
  ASSERT_TRUE(eventually([&] { return shown() == 0; }, 20s)) << app.log();

  // The dictation shortcut held on the key labelled M opens the listening overlay.
  testing::run({"xdotool", "keydown", "alt+m"});
  EXPECT_TRUE(eventually([&] { return (windows = app.visible_windows()).size() == 1; }, 20s))
      << "Alt+M n'ouvre pas la dictée ; journal :\n" << app.log();
  // The dictation overlay, not the bar (on the bed without a microphone it says so).
  EXPECT_TRUE(app.wait_value("popup", "(" + kPage + " && !" + kPage + ".includes('voir les skills') ? " +
                                          kPage + " : null)").is_string())
      << app.probe({{"window", "popup"}, {"script", kPage}});
  app.screenshot("clavier-fr-apres-changement-alt-m");
  testing::run({"xdotool", "keyup", "m"});
  testing::run({"xdotool", "keyup", "alt"});
  EXPECT_EQ(app.log().find("indisponible"), std::string::npos) << app.log();
}

}  // namespace
}  // namespace sorvel::e2e
