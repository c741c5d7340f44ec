// Self-update with the real program in an installed layout (cmake --install into a temporary
// prefix), a loopback release host signed with the test's key, and the tray menu driven
// through a panel's protocol: refused packages, a failed installation that changes nothing,
// and an installation that swaps `current` and starts the new program in place, the user's
// clipboard still served across it.
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "e2e/app_under_test.hpp"
#include "e2e/clipboard_manager.hpp"
#include "e2e/desktop_bed.hpp"
#include "e2e/status_notifier_host.hpp"
#include "fakes/update_server.hpp"
#include "support/temp_dir.hpp"

// Last: Xlib's macros would break the headers above.
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace sorvel::e2e {
namespace {

namespace fs = std::filesystem;

// A loaded machine can take a while to bring the tray onto the bus; a pass takes seconds.
constexpr auto kLoaded = 60s;

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Stops the root user's writes too, which a mode alone does not.
void set_read_only(const fs::path& folder, bool on) {
  if (::geteuid() == 0) {
    ASSERT_TRUE(run_capture({"chattr", on ? "+i" : "-i", folder.string()}).has_value());
  } else {
    fs::permissions(folder, on ? fs::perms::owner_read | fs::perms::owner_exec : fs::perms::owner_all);
  }
}

class UpdateE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) FAIL() << "pas d'affichage : lancez ces tests dans scripts/test-bed.sh";
    auto installed = run_capture({"cmake", "--install", std::getenv("SORVEL_BUILD_DIR"), "--prefix", prefix.path().string()});
    ASSERT_TRUE(installed.has_value()) << "cmake --install a échoué";
    // The installed program, built to read its update address and key from the test.
    fs::copy_file(std::getenv("SORVEL_UPDATING_EXE"), root / "0.3.1/sorvel", fs::copy_options::overwrite_existing);
    fs::copy_file(std::getenv("SORVEL_UPDATING_EXE"), next / "sorvel");
    ::setenv("SORVEL_EXE", (prefix / "bin/sorvel").c_str(), 1);
    ::setenv("SORVEL_TEST_UPDATE_URL", server.manifest_url().c_str(), 1);
    ::setenv("SORVEL_TEST_UPDATE_PUBKEY", server.public_key().c_str(), 1);
    ::setenv("SORVEL_TEST_UPDATE_INTERVAL_MS", "300", 1);
  }
  void TearDown() override {
    if (fs::exists(root)) set_read_only(root, false);
  }

  std::optional<MenuEntry> update_item() {
    auto items = panel.items();
    if (items.empty()) return std::nullopt;
    auto menu = panel.menu(items.front());
    if (menu.size() != 5) return std::nullopt;
    return menu[2];
  }
  bool offered(const std::string& version) {
    return eventually([&] {
      auto item = update_item();
      return item && item->enabled && item->label == "Installer la version " + version + " et redémarrer";
    }, kLoaded);
  }
  bool logged(const std::string& line, std::size_t times = 1) {
    return eventually([&] { return count(app.log(), line) >= times; }, kLoaded);
  }
  Json last_ready() { return app.probe({{"window", "main"}, {"sent", "update-ready"}})["value"]; }

  testing::TempDir prefix;
  fs::path root = prefix / "lib/sorvel";
  testing::TempDir next;
  fakes::UpdateServer server;
  AppUnderTest app;
  StatusNotifierHost panel{app.bus_address()};
};

TEST_F(UpdateE2e, RefusedPackageFailedInstallThenTheNewVersionTakesOver) {
  ASSERT_TRUE(panel.ready());
  // A signed package with a ".." entry is refused as soon as it is downloaded.
  fakes::ArchiveWriter hostile;
  std::string bad = hostile.add("0.3.2/", AE_IFDIR).add("0.3.2/sorvel", AE_IFREG, "x").add("0.3.2/../evil", AE_IFREG, "x").bytes();
  server.serve("0.3.2", bad, server.sign(bad));
  app.start({"--au-demarrage"});
  ASSERT_TRUE(logged("Mise à jour : chemin refusé dans le paquet : « 0.3.2/../evil »")) << app.log();
  ASSERT_TRUE(eventually([&] { return update_item().has_value(); }, kLoaded)) << app.log();
  EXPECT_EQ(update_item()->label, "sorvel est à jour");
  EXPECT_FALSE(update_item()->enabled);

  // A good package while the prefix cannot be written: offered, and its installation fails
  // leaving everything as it was.
  set_read_only(root, true);
  server.publish(next.path(), "0.3.2");
  ASSERT_TRUE(offered("0.3.2")) << app.log();
  Json first_ready = last_ready();
  EXPECT_FALSE(first_ready.is_null());
  ASSERT_TRUE(panel.click(panel.items().front(), update_item()->id));
  ASSERT_TRUE(logged("Installation impossible : impossible de créer ")) << app.log();
  EXPECT_EQ(fs::read_symlink(root / "current"), "0.3.1");
  EXPECT_TRUE(app.process().running());
  app.wait_loaded("main");

  // The next cycle downloads it again; this time the installation goes through and the new
  // program replaces this one in the same process.
  set_read_only(root, false);
  ASSERT_TRUE(eventually([&] { return last_ready() != first_ready; })) << app.log();

  // A summon over a text application gives the user's clipboard back after the copy; the
  // installed layout's clipboard holder serves it from then on, so the restart does not take
  // it away with the old process and has nothing to hand to the clipboard manager.
  testing::ClipboardManagerStandIn manager;
  testing::TempDir fixture_dir;
  testing::FixtureApp fixture(fixture_dir.path(), {.text = "Un texte choisi", .select_from = 3, .select_to = 8});
  ASSERT_TRUE(eventually([&] { return testing::active_window() == fixture.window(); }));
  ASSERT_TRUE(eventually([] { return testing::key_grabbed(XK_k, Mod1Mask); }, kLoaded)) << app.log();
  const std::string users = "le presse-papiers de l'utilisateur";
  testing::set_clipboard(users);
  testing::run({"xdotool", "key", "--clearmodifiers", "alt+k"});
  ASSERT_TRUE(eventually([&] { return app.visible_windows().size() == 1; }, kLoaded)) << app.log();
  // The fixture took the clipboard for the copy: the user's text now comes from the holder.
  ASSERT_TRUE(eventually([&] { return testing::clipboard_bytes("UTF8_STRING") == users; })) << app.log();
  ASSERT_EQ(manager.requests(), 0);

  const pid_t pid = app.process().pid();
  (void)panel.click(panel.items().front(), update_item()->id);
  const fs::path new_program = root / "0.3.2/sorvel";
  EXPECT_TRUE(eventually([&] {
    std::error_code ec;
    return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) == new_program;
  })) << app.log();
  EXPECT_TRUE(logged("sorvel 0.3.1 : démarrage", 2)) << app.log();
  EXPECT_EQ(testing::clipboard_bytes("UTF8_STRING"), users);
  EXPECT_EQ(manager.requests(), 0);
  EXPECT_EQ(fs::read_symlink(root / "current"), "0.3.2");
  EXPECT_EQ(fs::file_size(root / "0.3.1/sorvel"), fs::file_size(std::getenv("SORVEL_UPDATING_EXE")));
  // The new program holds the single instance: a later launch is handed to it.
  EXPECT_EQ(app.launch({}), 0) << app.log();
  EXPECT_TRUE(app.process().running());
}

}  // namespace
}  // namespace sorvel::e2e
