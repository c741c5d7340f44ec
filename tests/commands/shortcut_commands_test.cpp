// set_shortcut and set_dictation_shortcut through the command table, with a real settings
// store in a temporary folder and a hot-key service that grabs nothing.
#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "commands/command_table.hpp"
#include "fakes/fake_hot_keys.hpp"
#include "os/shortcuts.hpp"
#include "settings/settings_store.hpp"
#include "support/command_bed.hpp"
#include "support/temp_dir.hpp"

namespace sorvel::commands {
namespace {

// Each test starts with Alt+K as the main shortcut and Alt+M as the dictation shortcut, both
// registered through the fake hot keys; the fake's call log is then cleared, so each test sees
// only the register and unregister calls made by the command under test.
class ShortcutCommands : public ::testing::Test {
 protected:
  // Members are built in declaration order, so the temporary folder exists before the key-value
  // stores, the secret box and the settings store are built inside it.
  ShortcutCommands() : stores_(dir_ / "data"), secrets_(dir_ / "secret.key"), settings_(stores_, secrets_) {
    dir_.use_as_xdg_home();
    EXPECT_TRUE(shortcuts_.register_main_shortcut("Alt+K"));
    EXPECT_TRUE(shortcuts_.register_dictation_shortcut("Alt+M"));
    keys_.calls.clear();
  }

  // Sends the command from the main window with a payload holding only "shortcut"; the answer is
  // caught in a local, so only a reply given before invoke_handler returns is seen, and no reply
  // at all gives the "sans réponse" failure.
  Answer call(const std::string& name, const std::string& shortcut) {
    std::optional<Answer> answer;
    registry_.invoke_handler(context_, Call{name, Json{{"shortcut", shortcut}}, "main",
                                            [&](Answer a) { answer = std::move(a); }});
    return answer.value_or(fail("sans réponse"));
  }

  // Reads back what the settings store holds on disk, not what the Shortcuts object keeps in
  // memory, so a test can tell a registered change from a stored one.
  std::pair<std::string, std::string> stored() {
    auto s = settings_.load_settings();
    return {s.shortcut, s.dictation_shortcut};
  }

  testing::TempDir dir_;
  platform::KvStores stores_;
  platform::SecretBox secrets_;
  settings::SettingsStore settings_;
  platform::Runtime runtime_{1};
  fakes::FakeHotKeys keys_;
  os::Shortcuts shortcuts_{keys_, [] {}};
  testing::CommandBed bed_;
  // Only the shortcuts service is real here; every other service comes from the command bed, and
  // the context holds the shortcuts by address.
  Context context_{.settings = settings_, .runtime = runtime_, .engine = bed_.engine,
                   .stats = bed_.stats, .skills = bed_.skills, .autostart = bed_.autostart,
                   .shortcuts = &shortcuts_};
  // Declared last, so the registry is built after the context it will be invoked with.
  Registry registry_ = build_registry();
};

// Both spellings of a taken combination are refused with the same message, so the conflict test
// compares parsed combinations and not the raw text.
TEST_F(ShortcutCommands, ConflictsAreDecidedOnTheCombinationNotItsSpelling) {
  struct Case {
    const char* command;
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"set_shortcut", "Alt+M", "Ce raccourci sert déjà à la dictée."},
      {"set_shortcut", "alt + m", "Ce raccourci sert déjà à la dictée."},
      {"set_dictation_shortcut", "Alt+K", "Ce raccourci sert déjà à écrire, corriger, demander."},
      {"set_dictation_shortcut", "ALT+k", "Ce raccourci sert déjà à écrire, corriger, demander."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto answer = call(c.command, c.text);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
    // The conflict is found before the old hot key is unregistered, so a refusal leaves the fake
    // untouched.
    EXPECT_TRUE(keys_.calls.empty()) << "a hot key was touched";
    EXPECT_EQ(stored(), (std::pair<std::string, std::string>{"Alt+K", "Alt+M"}));
  }
}

// Setting the main shortcut to the text it already has answers null without unregistering or
// registering anything.
TEST_F(ShortcutCommands, TheSameTextChangesNothing) {
  auto answer = call("set_shortcut", "Alt+K");
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->is_null());
  EXPECT_TRUE(keys_.calls.empty());
}

// Marks Alt+J as held by another program in the fake, so registering it fails with the fake's own
// reason, which ends the last expected message.
TEST_F(ShortcutCommands, RefusedTextsKeepTheOldShortcutRegisteredAndStored) {
  keys_.taken.insert({platform::kAlt, "J"});
  struct Case {
    const char* text;
    std::string error;
  };
  // The four refusals: a Ctrl+Alt combination, a combination without Ctrl, Alt or the Windows key,
  // text that does not parse, and a combination the system will not grant.
  const Case cases[] = {
      {"Ctrl+Alt+K", "Ctrl+Alt correspond à AltGr sur un clavier français : choisis une autre combinaison."},
      {"Shift+K", "Le raccourci doit contenir Ctrl, Alt ou la touche Windows."},
      {"Alt+", "Raccourci invalide : Alt+"},
      {"Alt+J", "Raccourci indisponible (peut-être déjà pris par une autre application) : prise par un autre programme"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto answer = call("set_shortcut", c.text);
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), c.error);
    EXPECT_EQ(stored().first, "Alt+K");
    // Whatever the cause of the refusal, Alt+K ends up registered exactly once, and stays stored
    // as the main shortcut.
    EXPECT_EQ(keys_.registered.count({platform::kAlt, "K"}), 1u);
  }
}

TEST_F(ShortcutCommands, AcceptedChangesAreRegisteredThenStored) {
  ASSERT_TRUE(call("set_shortcut", "Super+K"));
  ASSERT_TRUE(call("set_dictation_shortcut", "Ctrl+Shift+Space"));
  EXPECT_EQ(stored(), (std::pair<std::string, std::string>{"Super+K", "Ctrl+Shift+Space"}));
  // Each change unregisters the old combination before it registers the new one, and the two
  // commands do not touch each other's hot key.
  EXPECT_EQ(keys_.calls, (std::vector<std::string>{"unregister Alt+K", "register Super+K",
                                                   "unregister Alt+M", "register Ctrl+Shift+Space"}));
  // The former main shortcut is free for dictation now.
  ASSERT_TRUE(call("set_dictation_shortcut", "Alt+K"));
  EXPECT_EQ(stored().second, "Alt+K");
}

// On a French keyboard the page records Alt+, as the place of the key, "Alt+KeyM": that is not
// the letter M of the dictation shortcut, which sits elsewhere on that keyboard.
TEST_F(ShortcutCommands, APlaceNamedLikeALetterIsNotThatLetter) {
  // KeyM names a key's position, not the letter M, so it does not conflict with the Alt+M
  // dictation shortcut.
  ASSERT_TRUE(call("set_shortcut", "Alt+KeyM"));
  EXPECT_EQ(stored(), (std::pair<std::string, std::string>{"Alt+KeyM", "Alt+M"}));
  EXPECT_EQ(keys_.calls, (std::vector<std::string>{"unregister Alt+K", "register Alt+KeyM"}));
}

}  // namespace
}  // namespace sorvel::commands
