#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "base/diag.hpp"
#include "platform/key_names.hpp"
#include "platform/x11/internal.hpp"

namespace sorvel::platform {

// The keyboard as the server describes it at this moment, read whole each time hot keys are
// grabbed: Xlib's own copy lags behind a change whose notice it has not read yet.
class X11HotKeys::Keymap {
 public:
  explicit Keymap(Display* display) : display_(display) {
    xkb_ = XkbGetMap(display, XkbKeySymsMask | XkbKeyTypesMask | XkbModifierMapMask, XkbUseCoreKbd);
    if (xkb_ != nullptr &&
        (xkb_->map == nullptr || XkbGetNames(display, XkbKeyNamesMask | XkbKeyAliasesMask, xkb_) != Success)) {
      XkbFreeKeyboard(xkb_, 0, True);
      xkb_ = nullptr;
    }
    if (xkb_ != nullptr) widest_ = widest();
  }
  ~Keymap() {
    if (xkb_ != nullptr) XkbFreeKeyboard(xkb_, 0, True);
  }
  Keymap(const Keymap&) = delete;
  Keymap& operator=(const Keymap&) = delete;

  // The key that types `sym`: level by level in the first group, then in the next ones, so
  // that a letter is found on the key whose plain press types it.
  unsigned typing(KeySym sym) const {
    if (xkb_ == nullptr) return XKeysymToKeycode(display_, sym);
    for (int group = 0; group < XkbNumKbdGroups; ++group) {
      for (int level = 0; level < widest_; ++level) {
        for (int code = xkb_->min_key_code; code <= xkb_->max_key_code; ++code) {
          if (group < XkbKeyNumGroups(xkb_, code) && level < XkbKeyGroupWidth(xkb_, code, group) &&
              XkbKeySymEntry(xkb_, code, level, group) == sym) {
            return static_cast<unsigned>(code);
          }
        }
      }
    }
    return 0;
  }

  // The key at the place that XKB names `name` ("AC10"), or that one of its aliases names.
  unsigned at(std::string_view name) const {
    if (xkb_ == nullptr || xkb_->names == nullptr || xkb_->names->keys == nullptr) return 0;
    for (int code = xkb_->min_key_code; code <= xkb_->max_key_code; ++code) {
      if (same_name(xkb_->names->keys[code].name, name)) return static_cast<unsigned>(code);
    }
    for (int i = 0; i < xkb_->names->num_key_aliases; ++i) {
      const XkbKeyAliasRec& alias = xkb_->names->key_aliases[i];
      if (same_name(alias.alias, name)) {
        return at(std::string_view(alias.real, strnlen(alias.real, XkbKeyNameLength)));
      }
    }
    return 0;
  }

  // The modifier bit (ShiftMask… Mod5Mask) of the key that types `sym`, 0 when none.
  unsigned modifier_of(KeySym sym) const {
    if (xkb_ == nullptr || xkb_->map == nullptr || xkb_->map->modmap == nullptr) return 0;
    unsigned code = typing(sym);
    if (code == 0) return 0;
    unsigned mods = xkb_->map->modmap[code];
    return mods & (~mods + 1);  // the lowest one
  }

 private:
  static bool same_name(const char (&stored)[XkbKeyNameLength], std::string_view name) {
    return strnlen(stored, XkbKeyNameLength) == name.size() && std::memcmp(stored, name.data(), name.size()) == 0;
  }
  int widest() const {
    int widest = 0;
    for (int code = xkb_->min_key_code; code <= xkb_->max_key_code; ++code) {
      for (int group = 0; group < XkbKeyNumGroups(xkb_, code); ++group) {
        widest = std::max(widest, static_cast<int>(XkbKeyGroupWidth(xkb_, code, group)));
      }
    }
    return widest;
  }

  Display* display_;
  XkbDescPtr xkb_ = nullptr;
  int widest_ = 0;  // the most levels of any key's group
};

bool X11HotKeys::Grab::holds(unsigned code, unsigned modifiers) const {
  if (keycode == 0 || keycode != code) return false;
  for (unsigned lock : locks) {
    if ((mask | lock) == modifiers) return true;
  }
  return false;
}

X11HotKeys::X11HotKeys(X11Session::Impl& session) : session_(session) {
  Display* d = session_.events;
  int opcode = 0, error = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
  if (XkbQueryExtension(d, &opcode, &xkb_event_, &error, &major, &minor)) {
    // A layout set after start (a desktop applies its own once the session runs, the user
    // switches) moves the keys under the hot keys.
    const unsigned long notices = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
    XkbSelectEvents(d, XkbUseCoreKbd, notices, notices);
  } else {
    xkb_event_ = -1;
    diag::line("Raccourcis : l'écran n'offre pas XKB, seuls les raccourcis sur une lettre peuvent servir");
  }
  read_modifiers(Keymap(d));
  if (session_.xinput_opcode >= 0) {
    // Every key release of the keyboard, also those that go to other programs.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawKeyRelease);
    XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
    XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
  }
}

void X11HotKeys::read_modifiers(const Keymap& keymap) {
  unsigned num_lock = keymap.modifier_of(XK_Num_Lock);
  lock_masks_[0] = 0;
  lock_masks_[1] = LockMask;
  lock_masks_[2] = num_lock;
  lock_masks_[3] = LockMask | num_lock;
  if (unsigned alt = keymap.modifier_of(XK_Alt_L); alt != 0) alt_mask_ = alt;
  if (unsigned super = keymap.modifier_of(XK_Super_L); super != 0) super_mask_ = super;
}

X11HotKeys::Entry* X11HotKeys::find(const HotKey& key) {
  for (auto& entry : table_) {
    if (entry->key == key) return entry.get();
  }
  return nullptr;
}

Result<X11HotKeys::Grab> X11HotKeys::grab(const HotKey& key, const Keymap& keymap, const Entry* self) {
  Grab g;
  if (auto letter = layout_letter(key.code)) {
    g.keycode = keymap.typing(static_cast<KeySym>(XK_a + (*letter - 'A')));
    if (g.keycode == 0) return fail(fmt::format("aucune touche ne tape la lettre {} sur ce clavier", *letter));
  } else if (auto name = xkb_key_name(key.code)) {
    g.keycode = keymap.at(*name);
    if (g.keycode == 0) return fail(fmt::format("la touche {} n'existe pas sur ce clavier", key.code));
  } else {
    return fail(fmt::format("touche inconnue : {}", key.code));
  }
  if (key.modifiers & kCtrl) g.mask |= ControlMask;
  if (key.modifiers & kAlt) g.mask |= alt_mask_;
  if (key.modifiers & kShift) g.mask |= ShiftMask;
  if (key.modifiers & kSuper) g.mask |= super_mask_;
  std::copy(std::begin(lock_masks_), std::end(lock_masks_), std::begin(g.locks));
  // Two hot keys on one key: the server would keep one grab for both, and one handler.
  for (const auto& entry : table_) {
    if (entry.get() != self && entry->grab.holds(g.keycode, g.mask)) {
      return fail("la touche sert déjà à l'autre raccourci");
    }
  }
  Display* d = session_.events;
  Window root = DefaultRootWindow(d);
  x11::ErrorTrap trap(d);
  // Caps Lock and Num Lock change the state the server reports: the same keys must still fire.
  for (unsigned lock : g.locks) {
    XGrabKey(d, static_cast<int>(g.keycode), g.mask | lock, root, False, GrabModeAsync, GrabModeAsync);
  }
  int code = trap.sync();
  if (code == 0) return g;
  ungrab(g);
  if (code == BadAccess) return fail("la combinaison est déjà réservée par un autre programme");
  return fail(fmt::format("le serveur X a refusé la combinaison (erreur {})", code));
}

void X11HotKeys::ungrab(const Grab& grab) {
  if (grab.keycode == 0) return;  // key 0 would be AnyKey
  Display* d = session_.events;
  x11::ErrorTrap trap(d);
  for (unsigned lock : grab.locks) {
    XUngrabKey(d, static_cast<int>(grab.keycode), grab.mask | lock, DefaultRootWindow(d));
  }
}

void X11HotKeys::ungrab_unheld(const Grab& old) {
  if (old.keycode == 0) return;
  Display* d = session_.events;
  x11::ErrorTrap trap(d);
  for (unsigned lock : old.locks) {
    const unsigned modifiers = old.mask | lock;
    bool held = false;
    for (const auto& entry : table_) held = held || entry->grab.holds(old.keycode, modifiers);
    if (!held) XUngrabKey(d, static_cast<int>(old.keycode), modifiers, DefaultRootWindow(d));
  }
}

Status X11HotKeys::register_hot_key(const HotKey& key, HotKeyHandler handler) {
  return session_.call<Status>(
      [&]() -> Status {
        Keymap keymap(session_.events);
        std::lock_guard lock(table_mutex_);
        Entry* entry = find(key);
        auto grabbed = grab(key, keymap, entry);
        if (!grabbed) return fail(grabbed.error());
        if (entry == nullptr) entry = table_.emplace_back(std::make_unique<Entry>()).get();
        Grab old = std::exchange(entry->grab, *grabbed);
        ungrab_unheld(old);
        // Checked and kept: the key is taken again when the pause ends.
        if (paused_) ungrab(entry->grab);
        entry->key = key;
        entry->handler = std::move(handler);
        return {};
      },
      fail("le service des raccourcis ne répond pas"));
}

Status X11HotKeys::unregister_hot_key(const HotKey& key) {
  return session_.call<Status>(
      [&]() -> Status {
        std::unique_ptr<Entry> removed;
        std::lock_guard lock(table_mutex_);
        for (auto it = table_.begin(); it != table_.end(); ++it) {
          if ((*it)->key == key) {
            removed = std::move(*it);
            table_.erase(it);
            break;
          }
        }
        if (!removed) return fail(fmt::format("raccourci non enregistré : {}", key.code));
        if (dispatching_ == removed.get()) dispatching_ = nullptr;
        ungrab_unheld(removed->grab);
        return {};
      },
      fail("le service des raccourcis ne répond pas"));
}

void X11HotKeys::set_keyboard_change_handler(KeyboardChangeHandler handler) {
  (void)session_.call<bool>(
      [&] {
        keyboard_changed_ = std::move(handler);
        return true;
      },
      false);
}

bool X11HotKeys::handles(const XEvent& event) const {
  if (event.type == MappingNotify) return event.xmapping.request != MappingPointer;
  if (xkb_event_ < 0 || event.type != xkb_event_) return false;
  const int kind = reinterpret_cast<const XkbEvent&>(event).any.xkb_type;
  return kind == XkbNewKeyboardNotify || kind == XkbMapNotify;
}

void X11HotKeys::on_keyboard_notice(XEvent& event) {
  if (event.type == MappingNotify) XRefreshKeyboardMapping(&event.xmapping);
  if (regrab_posted_) return;
  regrab_posted_ = true;
  session_.post([this] {
    regrab_posted_ = false;
    if (!paused_) regrab_all();  // else the end of the pause grabs on the new keyboard
  });
}

void X11HotKeys::regrab_all() {
  Keymap keymap(session_.events);
  std::vector<RefusedHotKey> refused;
  {
    std::lock_guard lock(table_mutex_);
    std::vector<Grab> old;
    for (auto& entry : table_) old.push_back(std::exchange(entry->grab, Grab{}));
    read_modifiers(keymap);
    // The new keys are taken before the old ones are let go: a key that stays where it was is
    // never free for another program meanwhile.
    for (std::size_t i = 0; i < table_.size(); ++i) {
      Entry& entry = *table_[i];
      auto grabbed = grab(entry.key, keymap, &entry);
      if (grabbed) {
        entry.grab = *grabbed;
      } else {
        refused.push_back({entry.key, grabbed.error()});
      }
      // A notice also comes when another keyboard starts typing, maybe while a hot key is
      // held: a key that stays where it was keeps its state, so its release is still seen.
      if (entry.grab.keycode != old[i].keycode) {
        entry.down = false;
        entry.let_go = false;
      }
    }
    for (const Grab& g : old) ungrab_unheld(g);
  }
  // A copy: the handler may replace itself.
  if (KeyboardChangeHandler tell = keyboard_changed_) tell(refused);
}

void X11HotKeys::set_paused(bool paused) {
  (void)session_.call<bool>(
      [&] {
        if (paused == paused_) return true;
        paused_ = paused;
        if (!paused) {
          // Grabbed on the keyboard as it is now; one another program took meanwhile is
          // reported as after a change of layout.
          regrab_all();
          return true;
        }
        std::lock_guard lock(table_mutex_);
        for (auto& entry : table_) ungrab(entry->grab);
        return true;
      },
      false);
}

void X11HotKeys::release_keyboard() {
  XUngrabKeyboard(session_.events, CurrentTime);
  XFlush(session_.events);
  // From now on the key's release goes to the focused window: it is seen among every
  // program's releases, so that the keyboard's repeats meanwhile are not taken for presses.
  if (dispatching_ != nullptr) dispatching_->let_go = session_.xinput_opcode >= 0;
  if (dispatching_ != nullptr && !dispatching_->let_go) dispatching_->down = false;
}

void X11HotKeys::on_any_release(unsigned keycode) {
  std::lock_guard lock(table_mutex_);
  for (auto& entry : table_) {
    if (entry->let_go && entry->grab.keycode == keycode) {
      entry->down = false;
      entry->let_go = false;
    }
  }
}

void X11HotKeys::on_key(const XKeyEvent& event) {
  const unsigned relevant = ControlMask | ShiftMask | alt_mask_ | super_mask_;
  Entry* hit = nullptr;
  KeyState state = KeyState::Pressed;
  {
    std::lock_guard lock(table_mutex_);
    for (auto& entry : table_) {
      if (entry->grab.keycode != event.keycode) continue;
      if (event.type == KeyPress) {
        if ((event.state & relevant) != entry->grab.mask) continue;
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
        if (!reported) return;
        hit = entry.get();
        state = KeyState::Released;
        break;
      }
    }
  }
  if (hit == nullptr) return;
  HotKeyHandler handler = hit->handler;
  dispatching_ = hit;
  if (handler) handler(state);
  dispatching_ = nullptr;
}

void X11HotKeys::ungrab_all() {
  std::lock_guard lock(table_mutex_);
  for (auto& entry : table_) ungrab(entry->grab);
  table_.clear();
}

}  // namespace sorvel::platform
