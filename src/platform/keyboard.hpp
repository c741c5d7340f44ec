#pragma once
// The keyboard as other programs see it: which modifiers are held, and synthetic key events.

#include <chrono>
#include <string_view>
#include <vector>

namespace sorvel::platform {

// The modifier keys watched before synthetic keys are sent, in the order they are reported.
enum class WatchedKey { Shift, Ctrl, Alt, SuperLeft, SuperRight };

// A key pressed with modifiers: the modifiers go down, the key goes down and up, the modifiers
// go up.
struct Chord {
  bool ctrl = false;
  bool shift = false;
  std::string_view key;  // a lower-case letter ("c"), or "Insert"

  bool operator==(const Chord& other) const = default;
};

class Keyboard {
 public:
  virtual ~Keyboard() = default;

  // The watched keys that are down right now, in the order of `WatchedKey`.
  virtual std::vector<WatchedKey> held_modifiers() = 0;

  // Waits until none of the watched keys is down, for at most `bound`; true when they are all
  // up. Woken by the keys' releases where the display reports them to everyone.
  [[nodiscard]] virtual bool wait_modifiers_released(std::chrono::milliseconds bound) = 0;

  // Sends a release for every key that is down, as one batch. The shortcut's own key goes up
  // with its modifiers: held on, it would repeat into the focused program once they are up, and
  // each of its repeats with them held would take the keyboard back to the shortcut's grab.
  virtual void release_held() = 0;

  // Sends the chord as one batch.
  virtual void send_chord(const Chord& chord) = 0;

  // Ctrl with a letter ('c' or 'v').
  void send_ctrl_chord(char letter) {
    const char key[] = {letter, '\0'};
    send_chord({.ctrl = true, .key = std::string_view(key, 1)});
  }
};

}  // namespace sorvel::platform
