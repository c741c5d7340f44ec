#include "os/terminals.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

#include "base/unicode.hpp"

namespace sorvel::os {
namespace {

struct Known {
  std::string_view name;  // lower case: an instance or a class name
  Terminal terminal;
};

constexpr Terminal kClipboardPaste{kTerminalPasteChord, false};
constexpr Terminal kPrimaryPaste{kPrimaryPasteChord, true};

// Instance and class names as the terminals write them, in lower case.
constexpr std::array kKnown = {
    // xterm and its wrappers; the rxvt family.
    Known{"xterm", kPrimaryPaste},
    Known{"uxterm", kPrimaryPaste},
    Known{"koi8rxterm", kPrimaryPaste},
    Known{"urxvt", kPrimaryPaste},
    Known{"rxvt", kPrimaryPaste},
    Known{"eterm", kPrimaryPaste},
    // On the VTE widget.
    Known{"gnome-terminal", kClipboardPaste},
    Known{"gnome-terminal-server", kClipboardPaste},
    Known{"xfce4-terminal", kClipboardPaste},
    Known{"mate-terminal", kClipboardPaste},
    Known{"lxterminal", kClipboardPaste},
    Known{"terminator", kClipboardPaste},
    Known{"tilix", kClipboardPaste},
    Known{"sakura", kClipboardPaste},
    Known{"guake", kClipboardPaste},
    Known{"tilda", kClipboardPaste},
    Known{"roxterm", kClipboardPaste},
    Known{"kgx", kClipboardPaste},
    Known{"org.gnome.console", kClipboardPaste},
    // Qt, and the ones of their own.
    Known{"konsole", kClipboardPaste},
    Known{"yakuake", kClipboardPaste},
    Known{"qterminal", kClipboardPaste},
    Known{"cool-retro-term", kClipboardPaste},
    Known{"deepin-terminal", kClipboardPaste},
    Known{"alacritty", kClipboardPaste},
    Known{"kitty", kClipboardPaste},
    Known{"terminology", kClipboardPaste},
    Known{"st", kClipboardPaste},
    Known{"st-256color", kClipboardPaste},
    Known{"stterm", kClipboardPaste},
};

const Known* known(std::string_view name) {
  const std::string wanted = unicode::to_lower(name);
  auto it = std::find_if(kKnown.begin(), kKnown.end(), [&](const Known& k) { return k.name == wanted; });
  return it != kKnown.end() ? &*it : nullptr;
}

}  // namespace

std::optional<Terminal> terminal_of(const platform::WindowClass& window) {
  // The class name first: a program's instance name can be set by whoever starts it.
  for (std::string_view name : {std::string_view(window.name), std::string_view(window.instance)}) {
    if (const Known* k = known(name)) return k->terminal;
  }
  return std::nullopt;
}

}  // namespace sorvel::os
