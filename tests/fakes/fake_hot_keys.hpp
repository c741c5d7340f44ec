#pragma once
// A hot-key service that grabs nothing: it records what was asked of it and refuses the
// combinations a test marks as taken by another program.

#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/hot_keys.hpp"

namespace sorvel::fakes {

class FakeHotKeys final : public platform::HotKeys {
 public:
  Status register_hot_key(const platform::HotKey& key, platform::HotKeyHandler handler) override {
    calls.push_back("register " + name(key));
    if (taken.count(key) != 0) return fail("prise par un autre programme");
    registered[key] = std::move(handler);
    return {};
  }
  Status unregister_hot_key(const platform::HotKey& key) override {
    calls.push_back("unregister " + name(key));
    if (registered.erase(key) == 0) return fail("non enregistrée");
    return {};
  }
  void set_keyboard_change_handler(platform::KeyboardChangeHandler handler) override {
    keyboard_changed = std::move(handler);
  }
  void release_keyboard() override { ++releases; }
  void set_paused(bool on) override {
    calls.push_back(on ? "pause" : "resume");
    paused = on;
  }

  // Delivers a press or a release as the system would.
  void fire(const platform::HotKey& key, platform::KeyState state) { registered.at(key)(state); }

  static std::string name(const platform::HotKey& key) {
    std::string out;
    if (key.modifiers & platform::kCtrl) out += "Ctrl+";
    if (key.modifiers & platform::kAlt) out += "Alt+";
    if (key.modifiers & platform::kShift) out += "Shift+";
    if (key.modifiers & platform::kSuper) out += "Super+";
    return out + key.code;
  }

  platform::KeyboardChangeHandler keyboard_changed;  // as the service tells of a new layout
  std::map<platform::HotKey, platform::HotKeyHandler> registered;
  std::set<platform::HotKey> taken;
  std::vector<std::string> calls;
  int releases = 0;
  bool paused = false;
};

}  // namespace sorvel::fakes
