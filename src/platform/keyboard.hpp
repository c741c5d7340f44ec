#pragma once
// The keyboard as other programs see it: which modifiers are held, and synthetic key events.

#include <chrono>
#include <span>
#include <vector>

namespace sorvel::platform {

// The modifier keys watched before synthetic keys are sent, in the order they are reported.
enum class WatchedKey { Shift, Ctrl, Alt, SuperLeft, SuperRight };

class Keyboard {
 public:
  virtual ~Keyboard() = default;

  // The watched keys that are down right now, in the order of `WatchedKey`.
  virtual std::vector<WatchedKey> held_modifiers() = 0;

  // Waits until none of the watched keys is down, for at most `bound`; true when they are all
  // up. Woken by the keys' releases where the display reports them to everyone.
  [[nodiscard]] virtual bool wait_modifiers_released(std::chrono::milliseconds bound) = 0;

  // Sends one release for each key, in order, as one batch.
  virtual void release(std::span<const WatchedKey> keys) = 0;

  // Sends Ctrl down, `letter` down, `letter` up, Ctrl up as one batch (`letter` is 'c' or 'v').
  virtual void send_ctrl_chord(char letter) = 0;
};

}  // namespace sorvel::platform
