#pragma once
// Terminal windows, which the summon and the insertion must treat apart.
//
// The rule. In a terminal emulator Ctrl+C interrupts the program running inside and never
// copies, and Ctrl+V is not a paste either: sorvel never sends either of them to a terminal.
// - Which windows are terminals: those whose WM_CLASS (instance or class name, in any letter
//   case) is one of the terminal emulators below, the ones Debian ships for X, as desktop text
//   tools recognise them.
// - Where their selection is: every X terminal puts the text selected in it (with the mouse)
//   in the PRIMARY selection. The summon reads it from there, and only while the terminal's own
//   program owns PRIMARY: otherwise nothing is selected in that terminal.
// - Which chord pastes: Ctrl+Shift+V, which pastes the CLIPBOARD, for most of them; Shift+
//   Insert for xterm and the rxvt family, which paste PRIMARY: the text to insert is then put
//   in PRIMARY too.

#include <optional>

#include "platform/desktop_windows.hpp"
#include "platform/keyboard.hpp"

namespace sorvel::os {

inline constexpr platform::Chord kCopyChord{.ctrl = true, .key = "c"};
inline constexpr platform::Chord kPasteChord{.ctrl = true, .key = "v"};
inline constexpr platform::Chord kTerminalPasteChord{.ctrl = true, .shift = true, .key = "v"};
inline constexpr platform::Chord kPrimaryPasteChord{.shift = true, .key = "Insert"};

struct Terminal {
  platform::Chord paste;
  bool pastes_primary = false;  // its paste chord inserts PRIMARY, not the CLIPBOARD

  bool operator==(const Terminal&) const = default;
};

// The terminal a window with this WM_CLASS is; none for any other window.
std::optional<Terminal> terminal_of(const platform::WindowClass& window);

}  // namespace sorvel::os
