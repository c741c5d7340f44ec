// The settings commands through the registry, with a real store in a temporary folder.
#include <gtest/gtest.h>

#include <optional>

#include "base/runtime.hpp"
#include "commands/command_table.hpp"
#include "settings/settings_store.hpp"
#include "support/command_bed.hpp"
#include "support/temp_dir.hpp"

namespace sorvel::commands {
namespace {

// Runs the settings commands through the real registry against a store in a temporary folder; the
// build defaults give a cloud address and a default token that the view falls back on.
class SettingsCommands : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the store folders and secret box exist before the
  // settings store takes them; the XDG folders are set in the body, after those members are built.
  SettingsCommands()
      : stores_(dir_ / "data"), secrets_(dir_ / "secret.key"),
        settings_(stores_, secrets_, settings::BuildDefaults{"https://nuage.example/v1", "jeton-defaut"}) {
    dir_.use_as_xdg_home();
  }

  // Calls a command and returns its one answer; nullopt when the name is unknown.
  std::optional<Answer> call(const std::string& name, Json args = Json::object()) {
    std::optional<Answer> answer;
    // Counts replies, since each known command must answer exactly once.
    int answers = 0;
    bool known = registry_.invoke_handler(
        context_, Call{name, std::move(args), "main", [&](Answer a) {
                         answer = std::move(a);
                         ++answers;
                       }});
    // An unknown name returns nullopt so that tests can tell it from a known command that answered
    // with an error.
    if (!known) return std::nullopt;
    EXPECT_EQ(answers, 1);
    return answer;
  }

  // The raw file contents let tests check that a refused command wrote nothing.
  std::string file() const { return testing::read_file(dir_ / "data" / "settings.json"); }

  testing::TempDir dir_;
  platform::KvStores stores_;
  platform::SecretBox secrets_;
  settings::SettingsStore settings_;
  platform::Runtime runtime_{1};
  testing::CommandBed bed_;
  Context context_{.settings = settings_, .runtime = runtime_, .engine = bed_.engine,
                   .stats = bed_.stats, .skills = bed_.skills, .autostart = bed_.autostart};
  Registry registry_ = build_registry();
};

TEST_F(SettingsCommands, FreshInstallationViewInDeclarationOrder) {
  auto answer = call("get_settings");
  ASSERT_TRUE(answer && *answer);
  const OrderedJson& view = **answer;
  std::vector<std::string> keys;
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  // The view is ordered JSON, so its keys must come out in exactly this order.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "shortcut", "dictationShortcut", "dictationHold", "microphone",
                      "directInsert", "engineMode", "remoteUrl", "remoteToken", "localSpeed",
                      "autostartInitialized", "barSkills", "onboarded", "keepLocalReady",
                      "altShortcuts", "barSeparators", "shortcutManagedBySystem",
                      "shortcutSettingsOpenable", "storageProblem", "remoteCodeRefused"}));
  EXPECT_EQ(view["shortcut"], "Alt+K");
  EXPECT_EQ(view["dictationShortcut"], "Alt+M");
  EXPECT_EQ(view["engineMode"], "auto");
  // A fresh install shows the build's default token.
  EXPECT_EQ(view["remoteToken"], "jeton-defaut");
  for (const char* k : {"microphone", "localSpeed", "barSkills", "keepLocalReady"}) {
    EXPECT_TRUE(view[k].is_null()) << k;
  }
  EXPECT_EQ(view["shortcutManagedBySystem"], false);
  EXPECT_EQ(view["shortcutSettingsOpenable"], false);
  EXPECT_TRUE(view["storageProblem"].is_null());
  EXPECT_EQ(view["remoteCodeRefused"], false);
}

TEST_F(SettingsCommands, ChangesAreStored) {
  struct Case {
    const char* command;
    Json args;
    const char* key;
    OrderedJson expected;
  };
  // Each case must answer a null success and then show up in the view; an absent microphone clears
  // it like null, and skill lists keep the separator "|" and duplicate entries as given.
  const Case cases[] = {
      {"set_direct_insert", {{"enabled", true}}, "directInsert", true},
      {"set_dictation_hold", {{"enabled", true}}, "dictationHold", true},
      {"set_microphone", {{"microphone", "alsa_input.inconnu"}}, "microphone", "alsa_input.inconnu"},
      {"set_microphone", {{"microphone", nullptr}}, "microphone", nullptr},
      {"set_microphone", Json::object(), "microphone", nullptr},
      {"set_engine_mode", {{"mode", "remote"}}, "engineMode", "remote"},
      {"set_bar_skills", {{"skills", Json::array()}}, "barSkills", OrderedJson::array()},
      {"set_bar_skills", {{"skills", {"corriger", "|", "x", "x"}}}, "barSkills",
       {"corriger", "|", "x", "x"}},
      {"set_onboarded", Json::object(), "onboarded", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    auto answer = call(c.command, c.args);
    ASSERT_TRUE(answer && *answer) << (answer && !*answer ? answer->error() : "");
    EXPECT_TRUE((*answer)->is_null());
    EXPECT_EQ((**call("get_settings"))[c.key], c.expected);
  }
}

TEST_F(SettingsCommands, RemoteIsTrimmedAndABlankTokenFallsBackToTheDefault) {
  // Spaces and tabs are trimmed from both values before they are stored.
  ASSERT_TRUE(*call("set_remote", {{"url", "  https://x.example/v1 \t"}, {"token", " abc "}}));
  auto view = **call("get_settings");
  EXPECT_EQ(view["remoteUrl"], "https://x.example/v1");
  EXPECT_EQ(view["remoteToken"], "abc");
  // A token made only of spaces and a no-break space counts as blank, so the view falls back to
  // the build's default token.
  ASSERT_TRUE(*call("set_remote", {{"url", "u"}, {"token", " \u00a0 "}}));
  EXPECT_EQ((**call("get_settings"))["remoteToken"], "jeton-defaut");
}

// One run of a build without a cloud address stores an empty one: a build that has one then
// takes the code with its own address.
TEST_F(SettingsCommands, AnEmptyStoredAddressIsThisBuildsAddress) {
  testing::write_file(dir_ / "data" / "settings.json", R"({"settings":{"remoteUrl":""}})");
  ASSERT_EQ((**call("get_settings"))["remoteUrl"], "");
  // A blank address takes this build's address, so the stored empty address is replaced while the
  // new token is kept.
  auto answer = call("set_remote", {{"url", " "}, {"token", "sv_beta_123"}});
  ASSERT_TRUE(answer && *answer) << (answer && !*answer ? answer->error() : "");
  auto view = **call("get_settings");
  EXPECT_EQ(view["remoteUrl"], "https://nuage.example/v1");
  EXPECT_EQ(view["remoteToken"], "sv_beta_123");
}

TEST_F(SettingsCommands, ACodeWithoutACloudAddressIsRefusedAndNotStored) {
  // A second store over the same folders, but with empty build defaults, so this build has no
  // cloud address to fall back on.
  settings::SettingsStore no_cloud(stores_, secrets_, settings::BuildDefaults{"", ""});
  Context context{.settings = no_cloud, .runtime = runtime_, .engine = bed_.engine,
                  .stats = bed_.stats, .skills = bed_.skills, .autostart = bed_.autostart};
  auto call_here = [&](const std::string& name, Json args) {
    std::optional<Answer> answer;
    registry_.invoke_handler(context, Call{name, std::move(args), "main", [&](Answer a) { answer = std::move(a); }});
    return answer.value();
  };
  // A first save makes the settings file exist, so the byte comparison below has real contents to
  // hold.
  ASSERT_TRUE(call_here("set_direct_insert", {{"enabled", false}}));
  const std::string before = file();
  for (const char* url : {"", " \t "}) {
    SCOPED_TRACE(url);
    auto answer = call_here("set_remote", {{"url", url}, {"token", "sv_beta_123"}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Cette version de sorvel n'a pas d'adresse de service cloud : le code ne peut pas servir.");
  }
  // Neither refused call touched the file, and the token in the view is still the build's empty
  // default.
  EXPECT_EQ(file(), before);
  EXPECT_EQ((*call_here("get_settings", Json::object()))["remoteToken"], "");
}

// While the cloud refuses the stored code, the view says so; a new code is not refused yet.
TEST_F(SettingsCommands, TheViewSaysWhileTheCloudRefusesTheCode) {
  ASSERT_TRUE(*call("set_remote", {{"url", "https://nuage.example/v1"}, {"token", "sv_ancien"}}));
  // A 401 noted for the stored token marks it as refused; the refusal belongs to that token, so
  // storing a new one clears the flag.
  bed_.engine.note_cloud_answer("sv_ancien", 401);
  EXPECT_EQ((**call("get_settings"))["remoteCodeRefused"], true);
  ASSERT_TRUE(*call("set_remote", {{"url", "https://nuage.example/v1"}, {"token", "sv_nouveau"}}));
  EXPECT_EQ((**call("get_settings"))["remoteCodeRefused"], false);
}

// A settings file that cannot be read is in the view, for the main window to say.
TEST_F(SettingsCommands, TheViewNamesAnUnusableSettingsFile) {
  // The data folder is swapped for a plain file, so reading the settings fails and the view
  // carries the problem as text.
  std::filesystem::remove_all(dir_ / "data");
  testing::write_file(dir_ / "data", "un fichier");
  auto problem = (**call("get_settings"))["storageProblem"];
  ASSERT_TRUE(problem.is_string());
  EXPECT_TRUE(problem.get<std::string>().starts_with("Impossible de lire les réglages (")) << problem;
}

TEST_F(SettingsCommands, BadArgumentsAnswerInFrenchAndChangeNothing) {
  ASSERT_TRUE(*call("set_direct_insert", {{"enabled", false}}));
  const std::string before = file();
  struct Case {
    const char* command;
    Json args;
    const char* mentions;
  };
  // Each error must name the command and the argument or fault: mode names are case-sensitive, so
  // "Auto" fails; a missing key says "manquant"; and a non-object argument value is refused as a
  // whole.
  const Case cases[] = {
      {"set_engine_mode", {{"mode", "Auto"}}, "« Auto »"},
      {"set_engine_mode", {{"mode", 3}}, "mode"},
      {"set_engine_mode", Json::object(), "manquant"},
      {"set_engine_mode", {{"mode", nullptr}}, "mode"},
      {"set_dictation_hold", {{"enabled", "true"}}, "enabled"},
      {"set_remote", {{"url", "u"}}, "token"},
      {"set_bar_skills", {{"skills", {"a", 1}}}, "skills"},
      {"set_microphone", {{"microphone", 4}}, "microphone"},
      {"set_direct_insert", Json(5), "enabled"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
    auto answer = call(c.command, c.args);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    EXPECT_NE(answer->error().find(c.mentions), std::string::npos) << answer->error();
    EXPECT_NE(answer->error().find(c.command), std::string::npos) << answer->error();
  }
  // None of the refused calls changed the settings file.
  EXPECT_EQ(file(), before);
}

TEST_F(SettingsCommands, TextsPastTheirBoundAreRefusedByNameAndNothingIsStored) {
  ASSERT_TRUE(*call("set_direct_insert", {{"enabled", false}}));
  const std::string before = file();
  // Traced bounds: an address or token of 4096 characters is kept and 4097 is refused; a skill
  // entry of 256 is kept and 257 refused; a list of 512 entries is kept and 513 refused; a
  // microphone of 1025 and a shortcut of 257 are refused.
  const std::string huge(9 * 1024 * 1024, 'k');
  const std::string long_entry(257, 's');
  struct Case {
    const char* command;
    Json args;
    const char* key;
  };
  const Case cases[] = {
      {"set_remote", {{"url", "https://x.example/v1"}, {"token", huge}}, "« token »"},
      {"set_remote", {{"url", std::string(4097, 'u')}, {"token", "abc"}}, "« url »"},
      {"set_microphone", {{"microphone", std::string(1025, 'm')}}, "« microphone »"},
      {"set_bar_skills", {{"skills", {"corriger", long_entry}}}, "« skills »"},
      {"set_bar_skills", {{"skills", Json(std::vector<std::string>(513, "corriger"))}}, "« skills »"},
      {"set_shortcut", {{"shortcut", std::string(257, 'A')}}, "« shortcut »"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto answer = call(c.command, c.args);
    ASSERT_TRUE(answer);
    ASSERT_FALSE(*answer);
    // The message starts with the quoted argument name and says "trop long".
    EXPECT_TRUE(answer->error().starts_with(std::string("Argument ") + c.key)) << answer->error();
    EXPECT_TRUE(answer->error().find("trop long") != std::string::npos) << answer->error();
  }
  EXPECT_EQ(file(), before);
  // At their bound they are kept, and the settings page still loads.
  ASSERT_TRUE(*call("set_remote", {{"url", std::string(4096, 'u')}, {"token", std::string(4096, 't')}}));
  ASSERT_TRUE(*call("set_bar_skills", {{"skills", Json(std::vector<std::string>(512, std::string(256, 's')))}}));
  auto view = call("get_settings");
  ASSERT_TRUE(view && *view);
  EXPECT_EQ((**view)["remoteToken"], std::string(4096, 't'));
  EXPECT_EQ((**view)["barSkills"].size(), 512u);
}

TEST_F(SettingsCommands, UnknownNamesAreNotDispatched) {
  // Names are matched exactly: a changed case, a trailing space, an empty name and a name with a
  // colon are all unknown.
  for (const char* name : {"Get_settings", "get_settings ", "", "host:version"}) {
    EXPECT_FALSE(call(name).has_value()) << name;
  }
}

TEST_F(SettingsCommands, ShortcutSettingsNeverOpen) {
  // Asked twice, so the refusal holds on each call and not only on the first.
  for (int i = 0; i < 2; ++i) {
    auto answer = call("open_shortcut_settings");
    ASSERT_TRUE(answer && !*answer);
    EXPECT_EQ(answer->error(), "Les raccourcis se changent ici, dans sorvel.");
  }
}

TEST_F(SettingsCommands, ASaveErrorIsTheCommandsError) {
  // A folder at the settings file's path makes the save fail, and the command must answer with
  // that error.
  std::filesystem::create_directories(dir_ / "data");
  // A folder where the file should be makes the rename fail.
  std::filesystem::create_directories(dir_ / "data" / "settings.json");
  auto answer = call("set_onboarded");
  ASSERT_TRUE(answer);
  EXPECT_FALSE(*answer);
}

}  // namespace
}  // namespace sorvel::commands
