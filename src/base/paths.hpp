#pragma once
// The user's folders, after the XDG base directory rules, each with the application's own
// subfolder. Nothing here creates a folder but `ensure_private_dir` and `private_runtime_dir`,
// with mode 0700.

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
// Where the runtime folder goes when `instance_dir` is taken by someone else: under the
// user's own cache folder, where nobody else can create it first.
std::filesystem::path fallback_runtime_dir();
// The private runtime folder that holds the single-instance lock and the program's sockets,
// made if missing and checked to be the user's own (see `ensure_own_private_dir`):
// `instance_dir`, or `fallback_runtime_dir` when that name is taken. Every caller gets the
// same folder, so a later launch finds the first one's lock. An error when neither will do.
[[nodiscard]] Result<std::filesystem::path> private_runtime_dir();
// The web view's stored data and its cache.
std::filesystem::path webview_data_dir();
std::filesystem::path webview_cache_dir();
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
