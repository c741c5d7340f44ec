// The program's stored files and folders on the test bed: the folders a first start makes are
// private, a settings file that cannot be read is said in the main window instead of a new
// onboarding, and a change the disk refuses is said beside its switch, which stays as stored.
// Screenshots go to the build folder (tests/e2e/screenshots).
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "e2e/app_under_test.hpp"
#include "support/private_mounts.hpp"
#include "support/temp_dir.hpp"

namespace sorvel::e2e {
namespace {

namespace fs = std::filesystem;

const std::string kPage = "(document.getElementById('root')?.innerText ?? null)";

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : ""; }

// The switch of "Insérer sans validation" (its id names the form field beside it).
const std::string kSwitch = "[role=switch]:has(+ #direct-insert)";

// Clicks the element `selector` of the page, as a user's click would.
std::string click(const std::string& selector) {
  return "(() => { const e = document.querySelector(" + dump_json(Json(selector)) +
         "); if (!e) return null; e.click(); return true; })()";
}

class StorageE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) FAIL() << "pas d'affichage : lancez ces tests dans scripts/test-bed.sh";
  }

  fs::path data() const { return app.home() / "data" / "io.sorvel.desktop"; }

  AppUnderTest app;
};

TEST_F(StorageE2e, TheFoldersOfAFirstStartArePrivate) {
  app.start();
  app.wait_loaded("main");
  // The web view has made its folders by now: the page is loaded.
  const fs::path home = app.home().path();
  for (const fs::path& folder :
       {data(), data() / "models", data() / "models" / "audio", data() / "webview", home / "state" / "io.sorvel.desktop",
        home / "state" / "io.sorvel.desktop" / "logs", home / "cache" / "io.sorvel.desktop",
        home / "cache" / "io.sorvel.desktop" / "webview", home / "config" / "io.sorvel.desktop"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << folder;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
}

TEST_F(StorageE2e, ASettingsFileThatCannotBeReadIsSaidAndNoOnboardingStarts) {
  // A folder where the file should be: it is there, and it cannot be read as a file.
  fs::create_directories(data() / "settings.json");
  app.start({"--au-demarrage"});
  std::string window = app.main_window();  // shown even at session opening, to say why
  std::string page = text_of(app.wait_value("main", "document.querySelector('[role=alert]')?.innerText ?? null", 30s));
  EXPECT_TRUE(page.starts_with("Impossible de lire les réglages (" + (data() / "settings.json").string())) << page;
  EXPECT_EQ(app.probe({{"window", "main"}, {"script", "document.querySelector('ol[aria-label=\"Étapes\"]') === null"}})["value"], true);
  app.screenshot("settings-unreadable", window);
  EXPECT_NE(app.log().find("Réglages : Impossible de lire les réglages"), std::string::npos) << app.log();
}

TEST_F(StorageE2e, ARefusedChangeIsSaidBesideItsSwitchWhichStaysAsStored) {
  // Mounts of this test's own, which the program inherits: its data folder turns read-only
  // under it, for root too.
  if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "private mounts need root";
  }
  app.write_settings({{"onboarded", true}, {"directInsert", false}});
  app.start();
  std::string window = app.main_window();
  app.wait_loaded("main");
  ASSERT_EQ(app.wait_value("main", click("button[aria-label='Réglages']"), 30s), true) << app.log();
  ASSERT_EQ(app.wait_value("main", "document.getElementById('direct-insert') !== null"), true);
  // As the start-up's own saves left it.
  const std::string stored = testing::read_file(data() / "settings.json");
  testing::mount_read_only(data());

  ASSERT_EQ(app.wait_value("main", click(kSwitch)), true);
  // The refusal beside the switch (the main window also says, above, that the file cannot be
  // written over).
  const std::string beside = "document.querySelector(" + dump_json(Json(kSwitch)) + ").parentElement";
  std::string refusal = text_of(app.wait_value("main", beside + ".querySelector('[role=alert]')?.innerText ?? null"));
  EXPECT_TRUE(refusal.starts_with("Impossible d'enregistrer les réglages : ")) << refusal;
  Json checked = app.probe({{"window", "main"}, {"script", beside + ".querySelector('[role=switch]').getAttribute('aria-checked')"}});
  EXPECT_EQ(checked["value"], "false") << checked;
  app.screenshot("settings-refused", window);
  EXPECT_EQ(testing::read_file(data() / "settings.json"), stored);
  // The home folder goes once the test ends.
  ::umount2(data().c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace sorvel::e2e
