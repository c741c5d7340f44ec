
/*
 * Maps key names, matched without regard to case and through aliases, to keysyms, and turns them
 * into passive grabs on the root window. Each grab is repeated for every combination of Caps Lock
 * and Num Lock so those locks do not stop a shortcut. Registered shortcuts live in a table guarded
 * by table_mutex_. Registering and unregistering run on the loop through session_.call, and on_key
 * turns matching key events into Pressed and Released calls of each handler. Each entry's down and
 * let_go flags keep auto-repeat from counting as new presses, including after a handler has
 * released the keyboard and the release is watched through XInput raw events.
 */
#include <cctype>

#include "base/diag.hpp"
#include "platform/x11_internal.hpp"

namespace sorvel::platform {
namespace {

// `code` is the canonical name that canonical_key_code returns; `aliases` are the other spellings
// accepted.
struct NamedKey {
  std::string code;
  KeySym sym;
  std::vector<std::string> aliases;
};

const std::vector<NamedKey>& named_keys() {
  // Built once, on the first call.
  static const std::vector<NamedKey> keys = [] {
    std::vector<NamedKey> k;
    for (int i = 0; i < 26; ++i) {
      std::string letter(1, static_cast<char>('A' + i));
      // Letters map to the lowercase keysyms, so "KeyC" gives XK_c, which XKeysymToKeycode then
      // turns into the physical key.
      k.push_back({"Key" + letter, static_cast<KeySym>(XK_a + i), {letter}});
    }
    for (int i = 0; i < 10; ++i) {
      k.push_back({"Digit" + std::to_string(i), static_cast<KeySym>(XK_0 + i), {std::to_string(i)}});
      k.push_back({"Numpad" + std::to_string(i), static_cast<KeySym>(XK_KP_0 + i), {}});
    }
    // F1 to F24 map to keysyms with consecutive values.
    for (int i = 1; i <= 24; ++i) k.push_back({"F" + std::to_string(i), static_cast<KeySym>(XK_F1 + i - 1), {}});
    const std::vector<NamedKey> named = {
        {"Space", XK_space, {}},
        {"Enter", XK_Return, {"Return"}},
        {"Tab", XK_Tab, {}},
        {"Escape", XK_Escape, {"Esc"}},
        {"Backspace", XK_BackSpace, {}},
        {"Delete", XK_Delete, {"Del"}},
        {"Insert", XK_Insert, {}},
        {"Home", XK_Home, {}},
        {"End", XK_End, {}},
        {"PageUp", XK_Prior, {}},
        {"PageDown", XK_Next, {}},
        {"ArrowUp", XK_Up, {"Up"}},
        {"ArrowDown", XK_Down, {"Down"}},
        {"ArrowLeft", XK_Left, {"Left"}},
        {"ArrowRight", XK_Right, {"Right"}},
        {"Comma", XK_comma, {","}},
        {"Period", XK_period, {"."}},
        {"Slash", XK_slash, {"/"}},
        {"Backslash", XK_backslash, {"\\"}},
        {"Semicolon", XK_semicolon, {";"}},
        {"Quote", XK_apostrophe, {"'"}},
        {"BracketLeft", XK_bracketleft, {"["}},
        {"BracketRight", XK_bracketright, {"]"}},
        {"Backquote", XK_grave, {"`"}},
        {"Minus", XK_minus, {"-"}},
        {"Equal", XK_equal, {"="}},
        {"IntlBackslash", XK_less, {}},
        {"NumpadAdd", XK_KP_Add, {}},
        {"NumpadSubtract", XK_KP_Subtract, {}},
        {"NumpadMultiply", XK_KP_Multiply, {}},
        {"NumpadDivide", XK_KP_Divide, {}},
        {"NumpadDecimal", XK_KP_Decimal, {}},
        {"NumpadEnter", XK_KP_Enter, {}},
        {"PrintScreen", XK_Print, {}},
        {"ScrollLock", XK_Scroll_Lock, {}},
        {"Pause", XK_Pause, {}},
    };
    k.insert(k.end(), named.begin(), named.end());
    return k;
  }();
  return keys;
}

// Compares ASCII letters without regard to case, so "keyc" matches "KeyC"; strings of different
// lengths never match.
bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// The first entry in table order whose code or alias matches wins.
const NamedKey* key_named(std::string_view name) {
  for (const auto& key : named_keys()) {
    if (same_letters(name, key.code)) return &key;
    for (const auto& alias : key.aliases) {
      if (same_letters(name, alias)) return &key;
    }
  }
  return nullptr;
}

// The modifier bit (ShiftMask… Mod5Mask) that carries `sym`, 0 when none does.
unsigned mask_of(Display* display, KeySym sym) {
  // A keycode of 0 means no key on this keyboard produces the keysym.
  KeyCode code = XKeysymToKeycode(display, sym);
  if (code == 0) return 0;
  XModifierKeymap* map = XGetModifierMapping(display);
  unsigned mask = 0;
  // The rows are Shift, Lock, Control, Mod1 to Mod5, in bit order, and the first row holding the
  // keycode gives the bit. Num Lock found in the Mod2 row (row 4), for example, gives 1 << 4,
  // which is Mod2Mask.
  for (int mod = 0; mod < 8 && mask == 0; ++mod) {
    for (int i = 0; i < map->max_keypermod; ++i) {
      if (map->modifiermap[mod * map->max_keypermod + i] == code) {
        mask = 1u << mod;
        break;
      }
    }
  }
  XFreeModifiermap(map);
  return mask;
}

}  // namespace

// Gives the canonical spelling of any accepted name: "esc" gives "Escape".
std::optional<std::string> canonical_key_code(std::string_view name) {
  const NamedKey* key = key_named(name);
  if (key == nullptr) return std::nullopt;
  return key->code;
}

X11HotKeys::X11HotKeys(X11Session::Impl& session) : session_(session) {
  Display* d = session_.events;
  unsigned num_lock = mask_of(d, XK_Num_Lock);
  lock_masks_[0] = 0;
  lock_masks_[1] = LockMask;
  // When no key carries Num Lock, num_lock is 0 and the last two combinations repeat the first
  // two.
  lock_masks_[2] = num_lock;
  lock_masks_[3] = LockMask | num_lock;
  // When no key carries Alt or Super, the masks keep the values they had before this constructor.
  if (unsigned alt = mask_of(d, XK_Alt_L); alt != 0) alt_mask_ = alt;
  if (unsigned super = mask_of(d, XK_Super_L); super != 0) super_mask_ = super;
  // A negative opcode means there is no XInput; release_keyboard then never sets let_go.
  if (session_.xinput_opcode >= 0) {
    // Every key release of the keyboard, also those that go to other programs.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
  }
}

X11HotKeys::Entry* X11HotKeys::find(const HotKey& key) {
  for (auto& entry : table_) {
    if (entry->key == key) return entry.get();
  }
  return nullptr;
}

// Fills in the keycode and modifier mask and grabs all four lock variants in one error trap. On
// any error, every variant is ungrabbed again so nothing is left half-grabbed. BadAccess means
// another client already holds the combination.
Status X11HotKeys::grab(const HotKey& key, unsigned& keycode, unsigned& mask) {
  Display* d = session_.events;
  const NamedKey* named = key_named(key.code);
  if (named == nullptr) return fail(fmt::format("touche inconnue : {}", key.code));
  keycode = XKeysymToKeycode(d, named->sym);
  if (keycode == 0) return fail(fmt::format("la touche {} n'existe pas sur ce clavier", key.code));
  mask = 0;
  if (key.modifiers & kCtrl) mask |= ControlMask;
  if (key.modifiers & kAlt) mask |= alt_mask_;
  if (key.modifiers & kShift) mask |= ShiftMask;
  if (key.modifiers & kSuper) mask |= super_mask_;
  Window root = DefaultRootWindow(d);
  x11::ErrorTrap trap(d);
  // Caps Lock and Num Lock change the state the server reports: the same keys must still fire.
  for (unsigned locks : lock_masks_) {
    XGrabKey(d, static_cast<int>(keycode), mask | locks, root, False, GrabModeAsync, GrabModeAsync);
  }
  int code = trap.sync();
  if (code == 0) return {};
  ungrab(keycode, mask);
  if (code == BadAccess) return fail("la combinaison est déjà réservée par un autre programme");
  return fail(fmt::format("le serveur X a refusé la combinaison (erreur {})", code));
}

// Errors are trapped and dropped, since some variants may never have been grabbed.
void X11HotKeys::ungrab(unsigned keycode, unsigned mask) {
  Display* d = session_.events;
  x11::ErrorTrap trap(d);
  for (unsigned locks : lock_masks_) {
    XUngrabKey(d, static_cast<int>(keycode), mask | locks, DefaultRootWindow(d));
  }
}

// The [&] capture is valid because session_.call waits for the job. The grab is tried before the
// table is touched, so a failure leaves any earlier registration of the key as it was. A key
// already registered keeps its entry and its down and let_go flags, and only the grab and handler
// are replaced.
Status X11HotKeys::register_hot_key(const HotKey& key, HotKeyHandler handler) {
  return session_.call<Status>(
      [&]() -> Status {
        unsigned keycode = 0, mask = 0;
        if (auto grabbed = grab(key, keycode, mask); !grabbed) return grabbed;
        std::lock_guard lock(table_mutex_);
        Entry* entry = find(key);
        if (entry == nullptr) entry = table_.emplace_back(std::make_unique<Entry>()).get();
        entry->key = key;
        entry->keycode = keycode;
        entry->mask = mask;
        entry->handler = std::move(handler);
        return {};
      },
      fail("le service des raccourcis ne répond pas"));
}

Status X11HotKeys::unregister_hot_key(const HotKey& key) {
  return session_.call<Status>(
      [&]() -> Status {
        // The entry is taken out under the lock but destroyed only at the end, after its grab is
        // released.
        std::unique_ptr<Entry> removed;
        {
          std::lock_guard lock(table_mutex_);
          for (auto it = table_.begin(); it != table_.end(); ++it) {
            if ((*it)->key == key) {
              removed = std::move(*it);
              table_.erase(it);
              break;
            }
          }
        }
        if (!removed) return fail(fmt::format("raccourci non enregistré : {}", key.code));
        // Clears dispatching_ so that a release_keyboard later in the same handler call does not
        // touch the destroyed entry.
        if (dispatching_ == removed.get()) dispatching_ = nullptr;
        ungrab(removed->keycode, removed->mask);
        return {};
      },
      fail("le service des raccourcis ne répond pas"));
}

// Meant to be called from a handler, while dispatching_ names the entry being run. With XInput,
// down stays set until a raw release of the key resets it. Without XInput, down is cleared at
// once, so the next repeat counts as a new press.
void X11HotKeys::release_keyboard() {
  XUngrabKeyboard(session_.events, CurrentTime);
  XFlush(session_.events);
  // From now on the key's release goes to the focused window: it is seen among every
  // program's releases, so that the keyboard's repeats meanwhile are not taken for presses.
  if (dispatching_ != nullptr) dispatching_->let_go = session_.xinput_opcode >= 0;
  if (dispatching_ != nullptr && !dispatching_->let_go) dispatching_->down = false;
}

// A raw release resets only entries waiting on one, and no Released is reported for them.
void X11HotKeys::on_any_release(unsigned keycode) {
  std::lock_guard lock(table_mutex_);
  for (auto& entry : table_) {
    if (entry->let_go && entry->keycode == keycode) {
      entry->down = false;
      entry->let_go = false;
    }
  }
}

void X11HotKeys::on_key(const XKeyEvent& event) {
  // Lock and Num Lock bits are left out, so a press matches whatever the state of those locks.
  const unsigned relevant = ControlMask | ShiftMask | alt_mask_ | super_mask_;
  Entry* hit = nullptr;
  KeyState state = KeyState::Pressed;
  {
    std::lock_guard lock(table_mutex_);
    for (auto& entry : table_) {
      if (entry->keycode != event.keycode) continue;
      if (event.type == KeyPress) {
        // A press must carry exactly the registered modifiers, no more and no fewer.
        if ((event.state & relevant) != entry->mask) continue;
        if (entry->down) {
          // A repeat while held. When the hold was let go, the repeat's press started the
          // grab again: let it go again.
          if (entry->let_go) XUngrabKeyboard(session_.events, CurrentTime);
          return;
        }
        entry->down = true;
        hit = entry.get();
        break;
      }
      // A release is matched by its key alone: the modifiers may already be up. A key let go
      // can still come back to us here, when it went up before the hold ended.
      if (entry->down) {
        bool reported = !entry->let_go;
        entry->down = false;
        entry->let_go = false;
        // A release that was let go reaches no handler.
        if (!reported) return;
        hit = entry.get();
        state = KeyState::Released;
        break;
      }
    }
  }
  if (hit == nullptr) return;
  // The handler is copied, so it stays alive even if it unregisters its own entry while running;
  // the handler is called outside table_mutex_, so it may register and unregister.
  HotKeyHandler handler = hit->handler;
  dispatching_ = hit;
  if (handler) handler(state);
  dispatching_ = nullptr;
}

// Ungrabs every entry and empties the table under table_mutex_.
void X11HotKeys::ungrab_all() {
  std::lock_guard lock(table_mutex_);
  for (auto& entry : table_) ungrab(entry->keycode, entry->mask);
  table_.clear();
}

}  // namespace sorvel::platform
