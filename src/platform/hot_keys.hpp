#pragma once
// System-wide hot keys with press and release events.
//
// A hot key is a set of modifiers and one key named by its W3C UI Events `code` ("KeyK",
// "Digit1", "Space", "F5"). The key is the one that produces that character in the current
// keyboard layout, as the key names on the keys say, not a physical position.

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace sorvel::platform {

enum ModifierBit : std::uint8_t {
  kCtrl = 1,
  kAlt = 2,
  kShift = 4,
  kSuper = 8,  // the Windows key
};

struct HotKey {
  std::uint8_t modifiers = 0;  // ModifierBit values
  std::string code;            // canonical W3C `code`, "KeyK"

  auto operator<=>(const HotKey&) const = default;
};

// The canonical `code` for a key name: a code ("KeyK", "ArrowUp", "F5") or a short form ("K",
// "7", "Up", "Esc", ","), in any letter case. None for a key the service does not know.
std::optional<std::string> canonical_key_code(std::string_view name);

enum class KeyState { Pressed, Released };

// Called on the event-loop thread, once per real transition: a held key gives one press and
// one release, never the keyboard's repeats.
using HotKeyHandler = std::function<void(KeyState)>;

class HotKeys {
 public:
  virtual ~HotKeys() = default;

  // Grabs the combination system-wide and records `handler` for it (replacing an earlier
  // handler of the same hot key). Runs on the event-loop thread: in place when called there,
  // otherwise posted, the caller waiting for the answer. The error text says why the system
  // refused (another program holds the combination, the key is not on the keyboard…).
  [[nodiscard]] virtual Status register_hot_key(const HotKey& key, HotKeyHandler handler) = 0;

  // Releases the combination and forgets its handler.
  [[nodiscard]] virtual Status unregister_hot_key(const HotKey& key) = 0;

  // A pressed hot key holds the whole keyboard until the key is let go; this ends that hold
  // at once, so that keys sent afterwards reach the focused window. Event-loop thread only.
  virtual void release_keyboard() = 0;
};

}  // namespace sorvel::platform
