// The real program under the test bed: its main window with the real pages, start at session
// opening, later launches, closing the main window, and the tray menu through a panel's
// protocol. Screenshots go to the build folder (tests/e2e/screenshots).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>

#include "e2e/app_under_test.hpp"
#include "e2e/status_notifier_host.hpp"
#include "support/temp_dir.hpp"

namespace sorvel::e2e {
namespace {

// The main shortcut as the home page shows it, once the page has it from `get_settings`.
const std::string kShortcutField = "document.querySelector('[data-testid=shortcut]')?.textContent ?? null";

class HostE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("DISPLAY") == nullptr) {
      FAIL() << "pas d'affichage : lancez ces tests dans scripts/test-bed.sh";
    }
  }

  // Past the first-run pages, the main window opens on its home page, which shows the shortcut.
  void onboarded() { app.write_settings({{"onboarded", true}}); }

  // The one mapped window of the program, once there is exactly one.
  std::string main_window() {
    std::vector<std::string> shown;
    EXPECT_TRUE(eventually([&] { return (shown = app.visible_windows()).size() == 1; }))
        << "fenêtres visibles : " << shown.size() << "\n" << app.log();
    return shown.empty() ? "" : shown.front();
  }

  bool hidden() {
    return eventually([&] { return app.visible_windows().empty(); });
  }

  AppUnderTest app;
};

TEST_F(HostE2e, LaunchShowsTheMainWindowWithTheSettingsFromTheBridge) {
  onboarded();
  app.start();
  std::string window = main_window();
  Json field = app.wait_value("main", kShortcutField);
  EXPECT_EQ(field, "Alt+K") << app.log();
  auto geometry = run_capture({"xdotool", "getwindowgeometry", window});
  ASSERT_TRUE(geometry.has_value());
  EXPECT_NE(geometry->find("1120x720"), std::string::npos) << *geometry;
  app.screenshot("launch", window);

  // The popup exists with its page loaded, but is not shown.
  app.wait_loaded("popup");
  EXPECT_EQ(app.probe({{"window", "popup"}, {"script", "!!document.getElementById('root')"}})["value"], true);
  EXPECT_EQ(app.visible_windows().size(), 1u);

  // The page cannot reach another origin: navigation elsewhere is refused.
  app.probe({{"window", "main"}, {"script", "location.href = 'https://example.com/'; 1"}});
  EXPECT_EQ(app.wait_value("main", "location.href.startsWith('sorvel://localhost/') ? location.href : null"),
            "sorvel://localhost/index.html");
}

// The web processes among the program's descendants.
int web_processes(pid_t root) {
  auto listing = run_capture({"ps", "-e", "-o", "pid=,ppid=,comm="});
  std::map<pid_t, std::pair<pid_t, std::string>> all;
  std::istringstream in(listing.value_or(""));
  for (pid_t pid, ppid; in >> pid >> ppid;) {
    std::string comm;
    std::getline(in >> std::ws, comm);
    all[pid] = {ppid, comm};
  }
  int count = 0;
  for (const auto& [pid, entry] : all) {
    bool below = false;
    for (pid_t up = entry.first; up > 1 && !below; up = all.count(up) ? all[up].first : 0) below = up == root;
    if (below && entry.second.rfind("WebKitWebProces", 0) == 0) ++count;
  }
  return count;
}

TEST_F(HostE2e, StartedByTheSessionStaysHiddenButReady) {
  onboarded();
  app.start({"--au-demarrage"});
  app.wait_loaded("main");
  app.wait_loaded("popup");
  EXPECT_EQ(app.wait_value("main", kShortcutField), "Alt+K");
  EXPECT_TRUE(app.visible_windows().empty());
  // Both pages live in one web process.
  EXPECT_EQ(web_processes(app.process().pid()), 1);
  app.screenshot("at-login");
}

// A call posted from the page's own world the moment the load wait answers, with a receiver
// of its own in front of the page's: the wait answers only once the page's module has put its
// receiver in place, so neither this one's reply nor the page's is lost to a later swap.
const std::string kCallRightAway = R"js((() => {
  const bridge = window.__SORVEL__, before = bridge.receive, id = 4000000000;
  bridge.receive = (raw) => {
    const m = typeof raw === 'string' ? JSON.parse(raw) : raw;
    if (m.kind === 'reply' && m.id === id) document.documentElement.dataset.reply = JSON.stringify(m);
    else before(raw);
  };
  bridge.post({ kind: 'invoke', id, cmd: 'host:version', args: {} });
  return true;
})())js";

TEST_F(HostE2e, ACommandCalledRightAfterTheLoadWaitIsAnswered) {
  onboarded();
  app.start({"--au-demarrage"});
  for (const char* window : {"main", "popup"}) {
    SCOPED_TRACE(window);
    app.wait_loaded(window);
    ASSERT_EQ(app.probe({{"window", window}, {"world", "page"}, {"script", kCallRightAway}})["value"], true);
    Json reply = app.wait_value(window, "document.documentElement.dataset.reply ?? null");
    ASSERT_TRUE(reply.is_string()) << "pas de réponse à host:version ; journal :\n" << app.log();
    auto parsed = parse_json(reply.get<std::string>());
    ASSERT_TRUE(parsed) << reply;
    EXPECT_EQ(parsed->value("ok", false), true) << *parsed;
    EXPECT_TRUE(parsed->value("value", Json()).is_string()) << *parsed;
  }
  // The page's own calls still reach it: the home page shows the shortcut it asked for.
  EXPECT_EQ(app.wait_value("main", kShortcutField), "Alt+K");
}

TEST_F(HostE2e, ALaterLaunchHandsOverAndEnds) {
  app.start({"--au-demarrage"});
  app.wait_loaded("main");

  // "--correct" runs the summon path instead of showing the main window.
  const std::string visibility = "document.visibilityState";
  EXPECT_EQ(app.probe({{"window", "main"}, {"script", visibility}})["value"], "hidden");
  EXPECT_EQ(app.launch({"--correct"}), 0);
  EXPECT_TRUE(app.process().running());
  EXPECT_EQ(app.probe({{"window", "main"}, {"script", visibility}})["value"], "hidden");
  // The bar opened for it (its page is mounted from the start: the window is what shows).
  EXPECT_TRUE(eventually([&] { return app.visible_windows().size() == 1; })) << app.log();
  // A key reaches the bar once its page has the keyboard, which follows the mapping.
  ASSERT_EQ(app.wait_value("popup", "document.hasFocus()"), true) << app.log();
  // Without a selection an Escape may first close the skill list the bar opened with; the
  // next one closes the bar.
  ASSERT_TRUE(eventually([&] {
    if (!run_capture({"xdotool", "key", "Escape"})) return false;
    return eventually([&] { return app.visible_windows().empty(); }, 2s);
  })) << "Escape did not close the bar";

  // Without it, or with "--au-demarrage" only, the main window of the first instance shows.
  // (The popup that the summon showed may still be on screen: the main page's own visibility
  // says whether the main window came up.)
  EXPECT_EQ(app.launch({"--au-demarrage"}), 0);
  EXPECT_EQ(app.wait_value("main", "document.visibilityState == 'visible'"), true);
  app.screenshot("second-launch");
  EXPECT_EQ(app.launch({}), 0);
  EXPECT_TRUE(app.process().running());
}

TEST_F(HostE2e, ClosingTheMainWindowHidesItAndTheProcessLivesOn) {
  onboarded();
  app.start();
  std::string window = main_window();
  EXPECT_EQ(app.wait_value("main", kShortcutField), "Alt+K");
  // Marks the page: the same document must come back, not a reloaded one.
  app.probe({{"window", "main"}, {"script", "document.body.dataset.mark = 'kept'; 1"}});

  ASSERT_TRUE(run_capture({"wmctrl", "-i", "-c", window}).has_value());
  EXPECT_TRUE(hidden()) << app.log();
  EXPECT_TRUE(app.process().running());
  app.screenshot("closed");

  EXPECT_EQ(app.launch({}), 0);
  main_window();
  EXPECT_EQ(app.probe({{"window", "main"}, {"script", "document.body.dataset.mark"}})["value"], "kept");
}

TEST_F(HostE2e, TrayMenuAutostartAndQuit) {
  StatusNotifierHost panel(app.bus_address());
  ASSERT_TRUE(panel.ready());
  app.start({"--au-demarrage"});
  ASSERT_TRUE(eventually([&] { return !panel.items().empty(); })) << app.log();
  TrayItemRef item = panel.items().front();
  EXPECT_EQ(panel.property(item, "Title"), "sorvel");

  // The first run turned start at session opening on, and the menu's mark shows it.
  std::filesystem::path entry = app.home() / "config/autostart/io.sorvel.desktop.desktop";
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(entry); })) << app.log();
  std::string text = testing::read_file(entry);
  EXPECT_NE(text.find("Exec=\"" + std::string(std::getenv("SORVEL_EXE")) + "\" --au-demarrage\n"),
            std::string::npos) << text;

  std::vector<MenuEntry> menu;
  ASSERT_TRUE(eventually([&] {
    menu = panel.menu(item);
    return menu.size() == 5 && menu[1].toggle_state == 1;
  })) << menu.size();
  EXPECT_EQ(menu[0].label, "Ouvrir sorvel");
  EXPECT_EQ(menu[1].label, "Lancer à l'ouverture de session");
  EXPECT_EQ(menu[1].toggle_type, "checkmark");
  EXPECT_EQ(menu[2].label, "sorvel est à jour");
  EXPECT_FALSE(menu[2].enabled);
  EXPECT_EQ(menu[3].type, "separator");
  EXPECT_EQ(menu[4].label, "Quitter sorvel");

  // Unchecking removes the entry; the mark follows.
  ASSERT_TRUE(panel.click(item, menu[1].id));
  EXPECT_TRUE(eventually([&] { return !std::filesystem::exists(entry); }));
  EXPECT_TRUE(eventually([&] { return panel.menu(item).at(1).toggle_state == 0; }));

  // "Ouvrir sorvel", and a middle click on the icon, show the main window.
  ASSERT_TRUE(panel.click(item, menu[0].id));
  std::string window = main_window();
  ASSERT_TRUE(run_capture({"wmctrl", "-i", "-c", window}).has_value());
  ASSERT_TRUE(hidden());
  ASSERT_TRUE(panel.middle_click(item));
  main_window();

  // "Quitter sorvel" ends the process with code 0.
  ASSERT_TRUE(panel.click(item, menu[4].id));
  EXPECT_EQ(app.process().wait_exit(), 0) << app.log();
}

}  // namespace
}  // namespace sorvel::e2e
