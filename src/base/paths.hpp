#pragma once
// The user's folders, after the XDG base directory rules, each with the application's own
// subfolder. Nothing here creates a folder; `ensure_private_dir` does, with mode 0700.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace sorvel::paths {

inline constexpr std::string_view kAppId = "io.sorvel.desktop";

// $XDG_DATA_HOME/io.sorvel.desktop (settings, stats, skills, models).
std::filesystem::path data_dir();
// $XDG_CONFIG_HOME (the autostart folder and the key file live under it).
std::filesystem::path config_home();
// $XDG_STATE_HOME/io.sorvel.desktop (logs).
std::filesystem::path state_dir();
// $XDG_CACHE_HOME.
std::filesystem::path cache_home();
// The program's runtime folder: $XDG_RUNTIME_DIR/io.sorvel.desktop, or when that is unset a
// name of the user's own in the temporary folder, io.sorvel.desktop-<uid>. Check it with
// `ensure_own_private_dir` before use: in a shared folder anyone may have taken the name first.
std::filesystem::path instance_dir();
// The folder holding the running executable (its resources lie beside it).
std::filesystem::path executable_dir();

// Creates `dir` and missing parents; a folder created here gets mode 0700.
[[nodiscard]] Status ensure_private_dir(const std::filesystem::path& dir);
// As `ensure_private_dir`, then refuses `dir` unless it is a real folder (not a link) owned by
// this user that nobody else may enter.
[[nodiscard]] Status ensure_own_private_dir(const std::filesystem::path& dir);

// The value of an environment variable when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

}  // namespace sorvel::paths
