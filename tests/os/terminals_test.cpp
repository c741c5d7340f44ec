// Which windows are terminals, and how each pastes.
#include <gtest/gtest.h>

#include "os/terminals.hpp"

namespace sorvel::os {
namespace {

TEST(Terminals, RecognisedByTheirWindowClassWithTheirPasteChord) {
  const Terminal clipboard{kTerminalPasteChord, false};
  const Terminal primary{kPrimaryPasteChord, true};
  struct Case {
    platform::WindowClass window;
    std::optional<Terminal> terminal;
  };
  const Case cases[] = {
      {{"xterm", "XTerm"}, primary},
      {{"xterm", "UXTerm"}, primary},
      {{"urxvt", "URxvt"}, primary},
      {{"xfce4-terminal", "Xfce4-terminal"}, clipboard},
      {{"gnome-terminal-server", "Gnome-terminal"}, clipboard},
      {{"konsole", "konsole"}, clipboard},
      {{"Alacritty", "Alacritty"}, clipboard},
      // Started under another instance name, it is still the same program.
      {{"scratchpad", "XTerm"}, primary},
      {{"", "Mate-terminal"}, clipboard},
      // Not terminals: an editor, a browser, a name that only contains a terminal's.
      {{"mousepad", "Mousepad"}, std::nullopt},
      {{"Navigator", "firefox-esr"}, std::nullopt},
      {{"xterm-notes", "Notes"}, std::nullopt},
      {{"", ""}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(terminal_of(c.window), c.terminal) << c.window.instance << " / " << c.window.name;
  }
}

}  // namespace
}  // namespace sorvel::os
