/*
 * Reads which modifier keys are down and sends synthetic keys through XTEST on the request
 * connection, each time under `direct_mutex`. `wait_modifiers_released` checks the keys with
 * `held_modifiers` and sleeps on a release counter that `on_any_release` bumps from the event
 * loop's thread. The check for XTEST made at construction decides whether `release_held` and
 * `send_chord` do anything.
 */
#include <algorithm>
#include <string>

#include "base/diag.hpp"
#include "platform/x11/internal.hpp"

namespace sorvel::platform {

X11Keyboard::X11Keyboard(X11Session::Impl& session) : session_(session) {
  int event_base = 0, error_base = 0, major = 0, minor = 0;
  // Checked once here: without XTEST, `release_held` and `send_chord` return at once.
  has_xtest_ = XTestQueryExtension(session_.direct, &event_base, &error_base, &major, &minor);
  if (!has_xtest_) diag::line("Clavier : l'écran n'offre pas XTEST, aucune touche ne sera envoyée");
}

// Every key that carries the modifier, left and right.
std::vector<unsigned> X11Keyboard::keycodes(WatchedKey key) {
  std::vector<KeySym> syms;
  switch (key) {
    case WatchedKey::Shift: syms = {XK_Shift_L, XK_Shift_R}; break;
    case WatchedKey::Ctrl: syms = {XK_Control_L, XK_Control_R}; break;
    case WatchedKey::Alt: syms = {XK_Alt_L, XK_Alt_R, XK_Meta_L, XK_Meta_R}; break;
    case WatchedKey::SuperLeft: syms = {XK_Super_L}; break;
    case WatchedKey::SuperRight: syms = {XK_Super_R}; break;
  }
  std::vector<unsigned> codes;
  for (KeySym sym : syms) {
    unsigned code = XKeysymToKeycode(session_.direct, sym);
    // Keycode 0 means no key types the sym. Duplicates are dropped because Alt and Meta may sit on
    // one key.
    if (code != 0 && std::find(codes.begin(), codes.end(), code) == codes.end()) codes.push_back(code);
  }
  return codes;
}

std::vector<WatchedKey> X11Keyboard::held_modifiers() {
  std::lock_guard lock(session_.direct_mutex);
  char keys[32] = {};
  XQueryKeymap(session_.direct, keys);
  std::vector<WatchedKey> held;
  for (WatchedKey key : {WatchedKey::Shift, WatchedKey::Ctrl, WatchedKey::Alt,
                         WatchedKey::SuperLeft, WatchedKey::SuperRight}) {
    for (unsigned code : keycodes(key)) {
      // XQueryKeymap packs one bit per keycode, so keycode 50 is bit 2 of byte 6.
      if ((keys[code / 8] >> (code % 8)) & 1) {
        held.push_back(key);
        break;
      }
    }
  }
  return held;
}

bool X11Keyboard::wait_modifiers_released(std::chrono::milliseconds bound) {
  using Clock = std::chrono::steady_clock;
  // Without raw events nothing tells of a release: the keys are asked for again this often.
  // With them, a notice held up behind a busy event loop costs no more than this either.
  const auto poll = std::chrono::milliseconds(session_.xinput_opcode >= 0 ? 50 : 10);
  const auto deadline = Clock::now() + bound;
  for (;;) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(release_mutex_);
      seen = releases_;
    }
    // A release after this look bumps the count read before it, and ends the wait below.
    if (held_modifiers().empty()) return true;
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::unique_lock lock(release_mutex_);
    // Sleeps until the deadline or the next poll, whichever comes first, or wakes early on a
    // release counted after `seen`. The loop then checks the keys again.
    released_.wait_until(lock, std::min(deadline, now + poll), [&] { return releases_ != seen; });
  }
}

void X11Keyboard::on_any_release() {
  {
    std::lock_guard lock(release_mutex_);
    ++releases_;
  }
  released_.notify_all();
}

void X11Keyboard::release_held() {
  if (!has_xtest_) return;
  std::lock_guard lock(session_.direct_mutex);
  char keys[32] = {};
  XQueryKeymap(session_.direct, keys);
  // X keycodes start at 8, and each key found down gets a synthetic release.
  for (unsigned code = 8; code < 256; ++code) {
    if ((keys[code / 8] >> (code % 8)) & 1) XTestFakeKeyEvent(session_.direct, code, False, 0);
  }
  XFlush(session_.direct);
}

void X11Keyboard::send_chord(const Chord& chord) {
  if (!has_xtest_) return;
  const std::string name(chord.key);
  std::lock_guard lock(session_.direct_mutex);
  Display* d = session_.direct;
  unsigned key = XKeysymToKeycode(d, XStringToKeysym(name.c_str()));
  std::vector<unsigned> modifiers;
  if (chord.ctrl) modifiers.push_back(XKeysymToKeycode(d, XK_Control_L));
  if (chord.shift) modifiers.push_back(XKeysymToKeycode(d, XK_Shift_L));
  // When the key or a wanted modifier has no keycode, nothing is sent, so no press goes out
  // without its release.
  if (key == 0 || std::find(modifiers.begin(), modifiers.end(), 0u) != modifiers.end()) return;
  for (unsigned m : modifiers) XTestFakeKeyEvent(d, m, True, 0);
  XTestFakeKeyEvent(d, key, True, 0);
  XTestFakeKeyEvent(d, key, False, 0);
  // Modifiers go up in the reverse order of their presses.
  for (auto m = modifiers.rbegin(); m != modifiers.rend(); ++m) XTestFakeKeyEvent(d, *m, False, 0);
  XFlush(d);
}

}  // namespace sorvel::platform
