#include "os/shortcuts.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

#include "base/diag.hpp"
#include "base/unicode.hpp"

namespace sorvel::os {
namespace {

using platform::KeyState;

std::string upper_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The modifier a part names, 0 when it names none.
std::uint8_t modifier_named(std::string_view part) {
  const std::string name = upper_ascii(part);
  if (name == "CTRL" || name == "CONTROL") return platform::kCtrl;
  if (name == "ALT" || name == "OPTION") return platform::kAlt;
  if (name == "SHIFT") return platform::kShift;
  if (name == "SUPER" || name == "CMD" || name == "COMMAND") return platform::kSuper;
  // On this platform "command or control" is Ctrl.
  if (name == "COMMANDORCONTROL" || name == "COMMANDORCTRL" || name == "CMDORCTRL" ||
      name == "CMDORCONTROL") {
    return platform::kCtrl;
  }
  return 0;
}

// Modifiers then exactly one key, the key last.
std::optional<platform::HotKey> read_accelerator(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t plus = text.find('+', start);
    parts.push_back(unicode::trim(text.substr(start, plus == std::string_view::npos ? plus : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  platform::HotKey key;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::uint8_t modifier = modifier_named(parts[i]);
    if (modifier == 0) return std::nullopt;
    key.modifiers |= modifier;
  }
  auto code = platform::canonical_key_code(parts.back());
  if (!code) return std::nullopt;
  key.code = std::move(*code);
  return key;
}

// The chords the summon and the insertion send to other programs: a hot key on one of them
// would fire on sorvel's own copy or paste, and take it from every program. A letter is named
// by the letter or by the place that types it on the usual layouts.
std::optional<std::string_view> sent_by_sorvel(const platform::HotKey& key) {
  auto is = [&](char letter) { return key.code == std::string(1, letter) || key.code == std::string("Key") + letter; };
  if (key.modifiers == platform::kCtrl && is('C')) return "Ctrl+C sert à copier";
  if (key.modifiers == platform::kCtrl && is('V')) return "Ctrl+V sert à coller";
  if (key.modifiers == (platform::kCtrl | platform::kShift) && is('V')) return "Ctrl+Maj+V sert à coller dans un terminal";
  return std::nullopt;
}

}  // namespace

Result<platform::HotKey> parse_shortcut(std::string_view text) {
  auto key = read_accelerator(text);
  if (!key) return fail(fmt::format("Raccourci invalide : {}", text));
  const std::uint8_t m = key->modifiers;
  if ((m & (platform::kCtrl | platform::kAlt | platform::kSuper)) == 0) {
    return fail("Le raccourci doit contenir Ctrl, Alt ou la touche Windows.");
  }
  if ((m & platform::kCtrl) && (m & platform::kAlt)) {
    return fail("Ctrl+Alt correspond à AltGr sur un clavier français : choisis une autre combinaison.");
  }
  if (auto taken = sent_by_sorvel(*key)) return fail(fmt::format("{} : choisis une autre combinaison.", *taken));
  return *key;
}

namespace {

// The registration's refusal as the user reads it, at start as after a change of layout.
std::string main_unavailable(const std::string& reason) {
  return fmt::format("Raccourci indisponible (peut-être déjà pris par une autre application) : {}", reason);
}
std::string dictation_unavailable(const std::string& reason) {
  return fmt::format("Raccourci de dictée indisponible (peut-être déjà pris par une autre application) : {}",
                     reason);
}

// One line for the shortcuts that failed, the main one's first.
void report_unavailable(const std::vector<std::string>& errors) {
  if (!errors.empty()) diag::line("{}", fmt::join(errors, " "));
}

}  // namespace

Shortcuts::Shortcuts(platform::HotKeys& hot_keys, std::function<void()> summon)
    : hot_keys_(hot_keys), summon_(std::move(summon)) {
  hot_keys_.set_keyboard_change_handler(
      [this](const std::vector<platform::RefusedHotKey>& refused) { on_keyboard_changed(refused); });
}

Shortcuts::~Shortcuts() { hot_keys_.set_keyboard_change_handler(nullptr); }

Status Shortcuts::register_main_shortcut(const std::string& text) {
  auto key = parse_shortcut(text);
  if (!key) return fail(key.error());
  auto registered = hot_keys_.register_hot_key(*key, [this](KeyState state) { on_main_shortcut(state); });
  if (!registered) return fail(main_unavailable(registered.error()));
  std::lock_guard lock(mutex_);
  main_key_ = *key;
  return {};
}

Status Shortcuts::register_dictation_shortcut(const std::string& text) {
  auto key = parse_shortcut(text);
  if (!key) return fail(key.error());
  auto registered = hot_keys_.register_hot_key(
      *key, [this, text](KeyState state) { on_dictation_shortcut(text, state); });
  if (!registered) return fail(dictation_unavailable(registered.error()));
  std::lock_guard lock(mutex_);
  dictation_key_ = *key;
  return {};
}

Status Shortcuts::change_shortcut(const std::string& current, const std::string& next,
                                  Register register_op) {
  if (auto checked = parse_shortcut(next); !checked) return fail(checked.error());
  // The current shortcut may never have been registered (it failed at start): ignored.
  if (auto old_key = parse_shortcut(current)) (void)hot_keys_.unregister_hot_key(*old_key);
  Status registered = (this->*register_op)(next);
  if (!registered) {
    if (auto back = (this->*register_op)(current); !back) {
      diag::line("Raccourcis : « {} » n'a pas pu être remis : {}", current, back.error());
    }
  }
  return registered;
}

void Shortcuts::set_dictation_handler(DictationHandler handler) {
  std::lock_guard lock(mutex_);
  dictation_ = std::move(handler);
}

void Shortcuts::on_main_shortcut(KeyState state) {
  if (state == KeyState::Released) return;
  // The press holds the keyboard until the key is let go: the Ctrl+C that the summon sends
  // would come back to us instead of reaching the application.
  hot_keys_.release_keyboard();
  summon_();
}

void Shortcuts::on_dictation_shortcut(const std::string& shortcut, KeyState state) {
  DictationHandler handler;
  {
    std::lock_guard lock(mutex_);
    handler = dictation_;
  }
  if (handler) handler(shortcut, state);
}

void Shortcuts::on_keyboard_changed(const std::vector<platform::RefusedHotKey>& refused) {
  std::optional<platform::HotKey> main, dictation;
  {
    std::lock_guard lock(mutex_);
    main = main_key_;
    dictation = dictation_key_;
  }
  std::vector<std::string> errors;
  for (const auto& lost : refused) {
    if (lost.key == main) errors.push_back(main_unavailable(lost.reason));
  }
  for (const auto& lost : refused) {
    if (lost.key == dictation) errors.push_back(dictation_unavailable(lost.reason));
  }
  report_unavailable(errors);
}

void register_shortcuts_at_start(Shortcuts& shortcuts, const settings::Settings& settings) {
  std::vector<std::string> errors;
  if (auto main = shortcuts.register_main_shortcut(settings.shortcut); !main) errors.push_back(main.error());
  if (auto dictation = shortcuts.register_dictation_shortcut(settings.dictation_shortcut); !dictation) {
    errors.push_back(dictation.error());
  }
  report_unavailable(errors);
}

void migrate_alt_shortcuts(settings::Settings& settings) {
  if (settings.alt_shortcuts) return;
  if (settings.shortcut == "CommandOrControl+Shift+K") settings.shortcut = "Alt+K";
  if (settings.dictation_shortcut == "CommandOrControl+Shift+Space") settings.dictation_shortcut = "Alt+M";
  settings.alt_shortcuts = true;
}

}  // namespace sorvel::os
