#pragma once
// The two global shortcuts: the main one summons the skills bar over any application, the
// dictation one drives dictation with its presses and releases.
//
// A shortcut text is modifiers and one key joined by "+" ("Alt+K", "CommandOrControl+Shift+
// Space"); parts are trimmed and matched without regard to case. Which key fires, on every
// keyboard layout, is the rule of platform/hot_keys.hpp. When the layout changes, the hot-key
// service moves both shortcuts; one it could not grab again is reported in the same line as at
// start.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "platform/hot_keys.hpp"
#include "settings/settings.hpp"

namespace sorvel::os {

// The hot key a shortcut text names, or the French reason it cannot be one.
[[nodiscard]] Result<platform::HotKey> parse_shortcut(std::string_view text);

class Shortcuts {
 public:
  using DictationHandler = std::function<void(const std::string& shortcut, platform::KeyState)>;
  using Register = Status (Shortcuts::*)(const std::string& text);

  // `summon` starts the summon flow without waiting for it.
  Shortcuts(platform::HotKeys& hot_keys, std::function<void()> summon);
  ~Shortcuts();
  Shortcuts(const Shortcuts&) = delete;
  Shortcuts& operator=(const Shortcuts&) = delete;

  [[nodiscard]] Status register_main_shortcut(const std::string& text);
  [[nodiscard]] Status register_dictation_shortcut(const std::string& text);

  // Replaces `current` by `next`; when `next` cannot be registered, `current` is registered
  // again so the user keeps a working shortcut.
  [[nodiscard]] Status change_shortcut(const std::string& current, const std::string& next, Register register_op);

  // While a shortcut is being recorded, neither shortcut fires: their presses reach the
  // recorder.
  void set_paused(bool paused) { hot_keys_.set_paused(paused); }

  // Dictation receives every press and release of its shortcut, on the event-loop thread.
  void set_dictation_handler(DictationHandler handler);

 private:
  void on_main_shortcut(platform::KeyState state);
  void on_dictation_shortcut(const std::string& shortcut, platform::KeyState state);
  void on_keyboard_changed(const std::vector<platform::RefusedHotKey>& refused);

  platform::HotKeys& hot_keys_;
  std::function<void()> summon_;
  std::mutex mutex_;  // guards the three below
  DictationHandler dictation_;
  std::optional<platform::HotKey> main_key_;       // last registered
  std::optional<platform::HotKey> dictation_key_;  // last registered
};

// The start-up registration of both shortcuts from the settings: one diagnostic line with the
// errors of those that failed, the main shortcut's first.
void register_shortcuts_at_start(Shortcuts& shortcuts, const settings::Settings& settings);

// The one-time replacement of the former default shortcuts ("CommandOrControl+Shift+K" and
// "CommandOrControl+Shift+Space") by "Alt+K" and "Alt+M"; marks `alt_shortcuts`. Does nothing
// once marked.
void migrate_alt_shortcuts(settings::Settings& settings);

}  // namespace sorvel::os
