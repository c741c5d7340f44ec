#pragma once
// System-wide hot keys with press and release events.
//
// A hot key is a set of modifiers and one key. The key that fires is the key the user pressed
// when the shortcut was recorded, on every keyboard layout. The settings page records a letter
// key by the letter it types and every other key by its place on the keyboard, so a key is:
// - a letter, "K": the key that types that letter in the current layout, the one labelled K.
//   The defaults "Alt+K" and "Alt+M" are on the keys labelled K and M on a French keyboard and
//   on a US one alike, although M is not at the same place on both;
// - any other key, named by its W3C UI Events `code` ("Quote", "Comma", "Digit1", "Space",
//   "F5", and "KeyK" too): a physical position, whatever the layout types there. "Quote" is
//   the key right of L's place, which types "ù" on a French keyboard and "'" on a US one.
// When the layout changes while the program runs, every hot key moves to the key that this
// rule gives in the new layout: a letter follows its letter, a position stays.

#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
  std::string code;            // canonical key: a letter "K", or a W3C `code` "KeyK", "Quote"

  auto operator<=>(const HotKey&) const = default;
};

// The canonical key for a key name, in any letter case: a letter ("k" gives "K"), or a code
// ("KeyK", "ArrowUp", "F5") or a short form of one ("7" gives "Digit7", "Up", "Esc", ",").
// None for a key the service does not know.
std::optional<std::string> canonical_key_code(std::string_view name);

enum class KeyState { Pressed, Released };

// A hot key that could not be grabbed again after a change of the keyboard, with the system's
// reason.
struct RefusedHotKey {
  HotKey key;
  std::string reason;
};

// Called on the event-loop thread after each change of the keyboard's layout or mapping, once
// every registered hot key has been grabbed again on the key the new layout gives it, with the
// hot keys the system refused (none when all were grabbed). A refused hot key stays registered
// without a key; a later change grabs it again.
using KeyboardChangeHandler = std::function<void(const std::vector<RefusedHotKey>& refused)>;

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

  // Replaces the handler told of keyboard changes; an empty one stops telling. Runs on the
  // event-loop thread as registration does: once it returns, the former handler is not running
  // and is never called again.
  virtual void set_keyboard_change_handler(KeyboardChangeHandler handler) = 0;

  // While paused, no hot key holds its key, so that its presses reach the focused window (a
  // shortcut being recorded there); registrations made meanwhile are checked with the system
  // as usual and hold their keys once the pause ends. A hot key held down when the pause
  // starts still reports its release. Runs on the event-loop thread as registration does.
  virtual void set_paused(bool paused) = 0;

  // A pressed hot key holds the whole keyboard until the key is let go; this ends that hold
  // at once, so that keys sent afterwards reach the focused window. Event-loop thread only.
  virtual void release_keyboard() = 0;
};

}  // namespace sorvel::platform
