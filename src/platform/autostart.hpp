#pragma once
// Start at session opening, as an XDG autostart entry: a desktop entry file in
// "$XDG_CONFIG_HOME/autostart/" that starts the program with its launch arguments. The entry
// counts as enabled when the file exists and is turned off neither by Hidden=true nor by the
// desktop's own switch, X-GNOME-Autostart-enabled=false. A program whose path holds "%", which
// GIO cannot read back from an entry, is started through a small launcher script beside it.

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace sorvel::platform {

class Autostart {
 public:
  // `entry`: the desktop entry file; `program` and `args`: what the session starts.
  Autostart(std::filesystem::path entry, std::filesystem::path program, std::vector<std::string> args,
            std::string name);

  [[nodiscard]] Result<bool> enabled() const;
  // Writes the entry anew (so a moved program is found again).
  [[nodiscard]] Status enable();
  // Removes the entry; nothing to remove is no error.
  [[nodiscard]] Status disable();

  const std::filesystem::path& entry() const { return entry_; }

 private:
  // The launcher script: the entry's name with ".sh".
  std::filesystem::path launcher() const;

  std::filesystem::path entry_;
  std::filesystem::path program_;
  std::vector<std::string> args_;
  std::string name_;
};

// The Exec value of a desktop entry: the program always quoted, each argument where the
// Desktop Entry rules ask for it, with the string escapes of the file format applied on top.
[[nodiscard]] Result<std::string> desktop_exec(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace sorvel::platform
