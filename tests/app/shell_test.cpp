// Start-up of the shell without a display: launch arguments, the setup steps in their order,
// the first-run autostart and its renewal, the one-time migrations, the background engine
// decision, and the two autostart commands.
#include <gtest/gtest.h>

#include "app/setup.hpp"
#include "base/paths.hpp"
#include "commands/command_table.hpp"
#include "os/autostart_control.hpp"
#include "settings/settings_store.hpp"
#include "skills/bar_layout.hpp"
#include "skills/catalogue.hpp"
#include "support/command_bed.hpp"
#include "support/temp_dir.hpp"

namespace sorvel::app {
namespace {

namespace fs = std::filesystem;

TEST(LaunchArguments, AtLoginAndSecondLaunch) {
  using Args = std::vector<std::string>;
  EXPECT_TRUE(launched_at_login(Args{"sorvel", "--au-demarrage"}));
  EXPECT_TRUE(launched_at_login(Args{"--au-demarrage"}));  // the program path counts too
  EXPECT_FALSE(launched_at_login(Args{"sorvel", "--AU-DEMARRAGE"}));
  EXPECT_FALSE(launched_at_login(Args{"sorvel", "--au-demarrage=1"}));

  EXPECT_EQ(second_launch(Args{"sorvel", "--correct"}), SecondLaunch::Summon);
  EXPECT_EQ(second_launch(Args{"sorvel", "--au-demarrage", "--correct"}), SecondLaunch::Summon);
  EXPECT_EQ(second_launch(Args{"sorvel"}), SecondLaunch::ShowMain);
  EXPECT_EQ(second_launch(Args{"sorvel", "--au-demarrage"}), SecondLaunch::ShowMain);
  EXPECT_EQ(second_launch(Args{"sorvel", "--Correct"}), SecondLaunch::ShowMain);
}

// Points the XDG folders into a temporary folder before anything below reads them.
struct XdgHome {
  XdgHome() { dir.use_as_xdg_home(); }
  testing::TempDir dir;
};

class Shell : public ::testing::Test {
 protected:

  fs::path entry() const { return paths::config_home() / "autostart/io.sorvel.desktop.desktop"; }
  // Makes the autostart folder unwritable (a file stands where it should be).
  void break_autostart() {
    fs::remove_all(paths::config_home() / "autostart");
    testing::write_file(paths::config_home() / "autostart", "");
  }
  settings::Settings stored() { return settings.load_settings(); }
  // Runs the setup with hooks that write down each step they see; whether the migrations ran
  // before the shortcuts is checked when `migrated`.
  std::vector<std::string> run_setup(bool at_login, bool migrated) {
    std::vector<std::string> order;
    SetupSteps steps;
    steps.show_main_window = [&] { order.push_back("main"); };
    steps.build_tray = [&]() -> Status {
      order.push_back("tray");
      return fail("pas de zone de notification");
    };
    SetupHooks hooks;
    hooks.reload_skills = [&] { order.push_back("skills"); };
    hooks.start_update_task = [&] { order.push_back("updates"); };
    hooks.register_shortcuts = [&](const settings::Settings& s) {
      EXPECT_EQ(s.alt_shortcuts, migrated);
      order.push_back("shortcuts");
    };
    hooks.chooses_local = [](const settings::Settings&) { return true; };
    hooks.total_ram_gb = [] { return 16.0; };
    hooks.start_engine_prepare = [&] { order.push_back("engine"); };
    std::vector<std::string> args{"sorvel"};
    if (at_login) args.push_back("--au-demarrage");
    setup_app(args, settings, autostart, steps, hooks);
    return order;
  }
  void store(const std::function<void(settings::Settings&)>& change) { ASSERT_TRUE(settings.update_settings(change)); }

  XdgHome home;
  platform::KvStores stores{paths::data_dir()};
  platform::SecretBox secrets{home.dir / "secret.key"};
  settings::SettingsStore settings{stores, secrets, settings::BuildDefaults{}};
  platform::Autostart service{entry(), "/opt/sorvel/sorvel", {"--au-demarrage"}, "sorvel"};
  os::AutostartControl autostart{service};
};

TEST_F(Shell, ApplyAutostartMovesTheCheckMarkOnlyOnSuccess) {
  std::vector<bool> marks;
  autostart.attach_check_mark([&](bool on) { marks.push_back(on); });
  ASSERT_TRUE(autostart.apply(true));
  EXPECT_TRUE(autostart.enabled());
  ASSERT_TRUE(autostart.apply(false));
  EXPECT_FALSE(autostart.enabled());
  EXPECT_EQ(marks, (std::vector<bool>{true, false}));

  break_autostart();
  auto refused = autostart.apply(true);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Lancement à l'ouverture de session impossible à régler : "))
      << refused.error();
  EXPECT_EQ(marks.size(), 2u);
}

TEST_F(Shell, FirstRunTurnsAutostartOnAndRecordsIt) {
  setup_autostart(settings, autostart);
  EXPECT_TRUE(fs::exists(entry()));
  EXPECT_TRUE(stored().autostart_initialized);
}

TEST_F(Shell, AFailedFirstRunIsTriedAgainNextStart) {
  break_autostart();
  setup_autostart(settings, autostart);
  EXPECT_FALSE(stored().autostart_initialized);
  fs::remove(paths::config_home() / "autostart");
  setup_autostart(settings, autostart);
  EXPECT_TRUE(stored().autostart_initialized);
  EXPECT_TRUE(fs::exists(entry()));
}

TEST_F(Shell, LaterStartsRenewAnEntryThatIsOnAndLeaveOffOff) {
  store([](settings::Settings& s) { s.autostart_initialized = true; });
  setup_autostart(settings, autostart);
  EXPECT_FALSE(fs::exists(entry()));  // the user turned it off

  testing::write_file(entry(), "[Desktop Entry]\nExec=/old/place/sorvel --au-demarrage\n");
  setup_autostart(settings, autostart);
  EXPECT_NE(testing::read_file(entry()).find("Exec=\"/opt/sorvel/sorvel\" --au-demarrage"), std::string::npos);

  // Turned off by the desktop's own settings: left exactly as the desktop wrote it.
  for (const char* off : {"[Desktop Entry]\nExec=/old/place/sorvel\nX-GNOME-Autostart-enabled=false\n",
                          "[Desktop Entry]\nExec=/old/place/sorvel\nHidden=true\n"}) {
    SCOPED_TRACE(off);
    testing::write_file(entry(), off);
    setup_autostart(settings, autostart);
    EXPECT_EQ(testing::read_file(entry()), off);
  }
}

TEST_F(Shell, MigrationsRunOnceAndWaitForWhatIsMissing) {
  store([](settings::Settings& s) {
    s.shortcut = "CommandOrControl+Shift+K";
    s.dictation_shortcut = "Ctrl+Alt+D";
    s.bar_skills = std::vector<std::string>{"corriger", "resumer"};
  });
  SetupHooks hooks;  // the skills' migration is not there yet
  run_migrations(settings, hooks);
  settings::Settings s = stored();
  EXPECT_EQ(s.shortcut, "Alt+K");
  EXPECT_EQ(s.dictation_shortcut, "Ctrl+Alt+D");
  EXPECT_TRUE(s.alt_shortcuts);
  EXPECT_FALSE(s.bar_separators);

  int separator_runs = 0;
  hooks.migrate_bar_separators = [&](settings::Settings& record) {
    ++separator_runs;
    record.bar_skills = std::vector<std::string>{"corriger", "|", "resumer"};
    record.bar_separators = true;
  };
  run_migrations(settings, hooks);
  run_migrations(settings, hooks);
  EXPECT_EQ(separator_runs, 1);
  EXPECT_EQ(stored().bar_skills, (std::vector<std::string>{"corriger", "|", "resumer"}));
}

// The separators' migration as the start-up wires it, over the skills as they are loaded.
TEST_F(Shell, BarLayoutMigrationOverTheSkillListRunsOnce) {
  skills::SkillRegistry registry(home.dir / "skills-data");
  SetupHooks hooks;
  hooks.migrate_bar_separators = [&](settings::Settings& s) {
    skills::migrate_bar_separators(s, *registry.skill_registry());
  };
  store([](settings::Settings& s) {
    s.bar_skills = std::vector<std::string>{"corriger", "raccourcir", "repondre", "resumer"};
  });
  run_migrations(settings, hooks);
  settings::Settings migrated = stored();
  EXPECT_TRUE(migrated.bar_separators);
  EXPECT_EQ(migrated.bar_skills, (std::vector<std::string>{"corriger", "raccourcir", "|",
                                                           "repondre", "|", "resumer"}));
  // Done once: a layout changed afterwards is left as the user set it.
  store([](settings::Settings& s) { s.bar_skills = std::vector<std::string>{"corriger", "resumer"}; });
  run_migrations(settings, hooks);
  EXPECT_EQ(stored().bar_skills, (std::vector<std::string>{"corriger", "resumer"}));
}

TEST_F(Shell, LocalEngineAtStartDependsOnTheSettingAndTheMemory) {
  struct Case {
    std::optional<bool> keep_ready;
    bool chooses_local;
    double ram_gb;
    bool starts;
  };
  const std::vector<Case> cases = {
      {false, true, 32, false},
      {std::nullopt, false, 32, false},  // "remote" mode, or a refusal
      {std::nullopt, true, 32, true},
      {true, false, 7.0, true},          // kept ready whatever the choice
      {true, true, 6.0, false},          // too little memory
  };
  for (const auto& c : cases) {
    settings::Settings s;
    s.keep_local_ready = c.keep_ready;
    SetupHooks hooks;
    hooks.chooses_local = [&](const settings::Settings&) { return c.chooses_local; };
    hooks.total_ram_gb = [&] { return c.ram_gb; };
    hooks.start_engine_prepare = [] {};
    EXPECT_EQ(should_prepare_local_engine(s, hooks), c.starts) << c.ram_gb;
  }
  EXPECT_FALSE(should_prepare_local_engine(settings::Settings{}, SetupHooks{}));  // no engine built in
}

TEST_F(Shell, SetupRunsEveryStepInOrderWhateverFails) {
  for (bool at_login : {false, true}) {
    SCOPED_TRACE(at_login ? "--au-demarrage" : "plain");
    std::vector<std::string> expected{"tray", "skills", "updates", "shortcuts", "engine"};
    if (!at_login) expected.insert(expected.begin(), "main");
    EXPECT_EQ(run_setup(at_login, true), expected);
    EXPECT_TRUE(fs::exists(entry()));
  }
}

// A settings file that is there but cannot be read is no first start: the main window says
// so, even at session opening, and nothing is set up on defaults that cannot be kept.
TEST_F(Shell, AnUnreadableSettingsFileIsNoFirstStart) {
  fs::remove_all(paths::data_dir());
  testing::write_file(paths::data_dir(), "un fichier");
  EXPECT_EQ(run_setup(true, false), (std::vector<std::string>{"main", "tray", "skills", "updates", "shortcuts"}));
  EXPECT_FALSE(fs::exists(entry())) << "autostart turned on";
}

TEST_F(Shell, AutostartCommands) {
  commands::Registry registry = commands::build_registry();
  testing::CommandBed bed;
  commands::Context context{.settings = settings, .runtime = bed.runtime, .engine = bed.engine,
                            .stats = bed.stats, .skills = bed.skills, .autostart = autostart};
  auto call = [&](const std::string& name, Json args) {
    std::optional<commands::Answer> answer;
    commands::Call c{name, std::move(args), "main", [&](commands::Answer a) { answer = std::move(a); }};
    EXPECT_TRUE(registry.invoke_handler(context, std::move(c)));
    return answer.value_or(fail("pas de réponse"));
  };
  EXPECT_EQ(call("get_autostart", Json::object()), OrderedJson(false));
  EXPECT_EQ(call("set_autostart", {{"enabled", true}}), OrderedJson(nullptr));
  EXPECT_EQ(call("get_autostart", Json::object()), OrderedJson(true));
  EXPECT_FALSE(stored().autostart_initialized);  // the setup step's marker is not the command's

  ASSERT_TRUE(call("set_autostart", {{"enabled", false}}));
  break_autostart();
  auto refused = call("set_autostart", {{"enabled", true}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().starts_with("Lancement à l'ouverture de session impossible à régler : "));
  EXPECT_EQ(call("get_autostart", Json::object()), OrderedJson(false));
  EXPECT_FALSE(call("set_autostart", {{"enabled", "oui"}}).has_value());
}

}  // namespace
}  // namespace sorvel::app
