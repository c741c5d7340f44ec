// Shortcut texts, registration with its roll-back, and the main shortcut's press.
#include <gtest/gtest.h>

#include "fakes/fake_hot_keys.hpp"
#include "os/shortcuts.hpp"

namespace sorvel::os {
namespace {

using platform::HotKey;

// Parsing ignores case and surrounding spaces. It maps Option to Alt, CommandOrControl and
// CmdOrCtrl to Ctrl, and Cmd to Super. It turns 1, Up and "," into Digit1, ArrowUp and Comma,
// writes codes as KeyM, and counts a repeated modifier once.
TEST(ParseShortcut, AcceptedTextsAndTheHotKeyTheyName) {
  struct Case {
    const char* text;
    std::uint8_t modifiers;
    const char* code;
  };
  // A letter names the key that types it, a code a place on the keyboard: "Alt+M" and
  // "Alt+KeyM" (what the page records for the key typing "," on a French keyboard) differ.
  const Case cases[] = {
      {"Alt+K", platform::kAlt, "K"},
      {" alt + k ", platform::kAlt, "K"},
      {"ALT+KeyK", platform::kAlt, "KeyK"},
      {"Alt+keym", platform::kAlt, "KeyM"},
      {"Alt+Quote", platform::kAlt, "Quote"},
      {"Option+F5", platform::kAlt, "F5"},
      {"CommandOrControl+Shift+Space", platform::kCtrl | platform::kShift, "Space"},
      {"CmdOrCtrl+Shift+K", platform::kCtrl | platform::kShift, "K"},
      {"Control+Digit1", platform::kCtrl, "Digit1"},
      {"Ctrl+1", platform::kCtrl, "Digit1"},
      {"Super+K", platform::kSuper, "K"},
      {"Cmd+Up", platform::kSuper, "ArrowUp"},
      {"Ctrl+Shift+K", platform::kCtrl | platform::kShift, "K"},
      {"Alt+,", platform::kAlt, "Comma"},
      {"Alt+Alt+M", platform::kAlt, "M"},
  };
  for (const auto& c : cases) {
    auto key = parse_shortcut(c.text);
    ASSERT_TRUE(key) << c.text << ": " << key.error();
    EXPECT_EQ(*key, (HotKey{c.modifiers, c.code})) << c.text;
  }
}

// A shortcut needs Ctrl, Alt or Super, and Shift alone is not enough. Ctrl with Alt is refused
// even alongside Super. Malformed texts are echoed unchanged, spaces included. The copy and paste
// chords are refused in both letter and code forms.
TEST(ParseShortcut, RefusedTextsAndTheirMessages) {
  const std::string needs = "Le raccourci doit contenir Ctrl, Alt ou la touche Windows.";
  const std::string altgr =
      "Ctrl+Alt correspond à AltGr sur un clavier français : choisis une autre combinaison.";
  // The chords sorvel sends itself to copy and paste: as a hot key, they would fire instead.
  const std::string copy = "Ctrl+C sert à copier : choisis une autre combinaison.";
  const std::string paste = "Ctrl+V sert à coller : choisis une autre combinaison.";
  const std::string terminal_paste = "Ctrl+Maj+V sert à coller dans un terminal : choisis une autre combinaison.";
  struct Case {
    const char* text;
    std::string message;
  };
  const Case cases[] = {
      {"Shift+K", needs},
      {"K", needs},
      {"Ctrl+Alt+K", altgr},
      {"Ctrl+Alt+Super+K", altgr},
      {"Alt+", "Raccourci invalide : Alt+"},
      {" Alt+ ", "Raccourci invalide :  Alt+ "},
      {"Alt+Bogus", "Raccourci invalide : Alt+Bogus"},
      {"K+Alt", "Raccourci invalide : K+Alt"},
      {"Alt+K+J", "Raccourci invalide : Alt+K+J"},
      {"Hyper+K", "Raccourci invalide : Hyper+K"},
      {"", "Raccourci invalide : "},
      {"Ctrl+C", copy},
      {"control+c", copy},
      {"CommandOrControl+KeyC", copy},
      {"Ctrl+V", paste},
      {"CmdOrCtrl+keyv", paste},
      {"Ctrl+Shift+V", terminal_paste},
  };
  for (const auto& c : cases) {
    auto key = parse_shortcut(c.text);
    ASSERT_FALSE(key) << c.text;
    EXPECT_EQ(key.error(), c.message) << c.text;
  }
}

class ShortcutsTest : public ::testing::Test {
 protected:
  fakes::FakeHotKeys keys_;
  int summons_ = 0;
  // Shortcuts is built over the fake hot keys, and the summon callback only counts calls.
  Shortcuts shortcuts_{keys_, [this] { ++summons_; }};
};

// One press and release summon once, and the main shortcut hands the keyboard back once, as
// counted by the fake's releases.
TEST_F(ShortcutsTest, MainPressLetsTheKeyboardGoAndSummonsOncePerPress) {
  ASSERT_TRUE(shortcuts_.register_main_shortcut("Alt+K"));
  HotKey alt_k{platform::kAlt, "K"};
  keys_.fire(alt_k, platform::KeyState::Pressed);
  keys_.fire(alt_k, platform::KeyState::Released);
  EXPECT_EQ(summons_, 1);
  EXPECT_EQ(keys_.releases, 1);
}

// The dictation handler receives the shortcut text with each key state.
TEST_F(ShortcutsTest, DictationReceivesPressesAndReleasesWithItsText) {
  std::vector<std::string> seen;
  shortcuts_.set_dictation_handler([&](const std::string& text, platform::KeyState s) {
    seen.push_back(text + (s == platform::KeyState::Pressed ? " bas" : " haut"));
  });
  ASSERT_TRUE(shortcuts_.register_dictation_shortcut("Alt+M"));
  HotKey alt_m{platform::kAlt, "M"};
  keys_.fire(alt_m, platform::KeyState::Pressed);
  keys_.fire(alt_m, platform::KeyState::Released);
  EXPECT_EQ(seen, (std::vector<std::string>{"Alt+M bas", "Alt+M haut"}));
  EXPECT_EQ(keys_.releases, 0) << "dictation keeps the keyboard to see the release";
}

// A change unregisters the old shortcut and tries the new one. When the fake reports the new one
// taken, the old one is registered again, and the error carries the fake's reason.
TEST_F(ShortcutsTest, ChangeRollsBackWhenTheNewShortcutIsTaken) {
  ASSERT_TRUE(shortcuts_.register_main_shortcut("Alt+K"));
  keys_.taken.insert({platform::kAlt, "J"});
  keys_.calls.clear();
  auto changed = shortcuts_.change_shortcut("Alt+K", "Alt+J", &Shortcuts::register_main_shortcut);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error(),
            "Raccourci indisponible (peut-être déjà pris par une autre application) : prise par un "
            "autre programme");
  EXPECT_EQ(keys_.calls, (std::vector<std::string>{"unregister Alt+K", "register Alt+J", "register Alt+K"}));
  EXPECT_EQ(keys_.registered.count({platform::kAlt, "K"}), 1u);

  // An invalid text changes nothing at all.
  keys_.calls.clear();
  // parse_shortcut's refusal comes before any unregistering, so the fake sees no call at all.
  EXPECT_FALSE(shortcuts_.change_shortcut("Alt+K", "Ctrl+Alt+K", &Shortcuts::register_main_shortcut));
  EXPECT_TRUE(keys_.calls.empty());

  // A current shortcut that never registered is still replaced.
  keys_.calls.clear();
  // The old text does not parse, so nothing is unregistered.
  ASSERT_TRUE(shortcuts_.change_shortcut("pas un raccourci", "Super+K", &Shortcuts::register_main_shortcut));
  EXPECT_EQ(keys_.calls, (std::vector<std::string>{"register Super+K"}));
}

// After a change of layout the service grabs both again; those it refused are written in the
// line of the start, the main shortcut's first, whatever order the service tells them in.
TEST_F(ShortcutsTest, AKeyboardChangeReportsTheRefusedShortcutsAsAtStart) {
  ASSERT_TRUE(shortcuts_.register_main_shortcut("Alt+Quote"));
  ASSERT_TRUE(shortcuts_.register_dictation_shortcut("Alt+M"));
  // Registering leaves a keyboard_changed callback in the fake. The cases call it directly with
  // the service's refusals and capture stderr.
  ASSERT_TRUE(keys_.keyboard_changed) << "the shortcuts listen to keyboard changes";
  const HotKey quote{platform::kAlt, "Quote"}, m{platform::kAlt, "M"};
  struct Case {
    std::vector<platform::RefusedHotKey> refused;
    std::string line;
  };
  // No refusals print nothing. When both are refused, the main shortcut's message comes first even
  // though the service lists dictation first; the two are joined by a space, and the line ends
  // with one newline.
  const Case cases[] = {
      {{}, ""},
      {{{m, "la combinaison est déjà réservée par un autre programme"},
        {quote, "la touche Quote n'existe pas sur ce clavier"}},
       "Raccourci indisponible (peut-être déjà pris par une autre application) : la touche Quote n'existe "
       "pas sur ce clavier Raccourci de dictée indisponible (peut-être déjà pris par une autre application) : "
       "la combinaison est déjà réservée par un autre programme\n"},
      {{{m, "aucune touche ne tape la lettre M sur ce clavier"}},
       "Raccourci de dictée indisponible (peut-être déjà pris par une autre application) : aucune touche ne "
       "tape la lettre M sur ce clavier\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    keys_.keyboard_changed(c.refused);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
  }
}

// Only the former defaults change: both become Alt+K and Alt+M. A customised main shortcut is kept
// while its default dictation shortcut is still replaced, and settings already flagged stay as
// they are. The flag is set in every case, so a second run changes nothing.
TEST(MigrateAltShortcuts, OnlyTheFormerDefaultsAreReplacedOnce) {
  struct Case {
    settings::Settings before;
    std::string shortcut, dictation;
  };
  settings::Settings former;
  former.shortcut = "CommandOrControl+Shift+K";
  former.dictation_shortcut = "CommandOrControl+Shift+Space";
  settings::Settings custom = former;
  custom.shortcut = "Ctrl+Shift+K";
  settings::Settings done = former;
  done.alt_shortcuts = true;
  const Case cases[] = {
      {former, "Alt+K", "Alt+M"},
      {custom, "Ctrl+Shift+K", "Alt+M"},
      {done, "CommandOrControl+Shift+K", "CommandOrControl+Shift+Space"},
  };
  for (const auto& c : cases) {
    settings::Settings s = c.before;
    migrate_alt_shortcuts(s);
    EXPECT_EQ(s.shortcut, c.shortcut);
    EXPECT_EQ(s.dictation_shortcut, c.dictation);
    EXPECT_TRUE(s.alt_shortcuts);
  }
}

}  // namespace
}  // namespace sorvel::os
