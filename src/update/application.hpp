#pragma once
// What self-update takes from the application: the updater's entry of the built-in
// configuration, and where the installed program starts from.

#include <filesystem>

#include "base/result.hpp"
#include "host/app_context.hpp"
#include "update/updater.hpp"

namespace sorvel::app {

// The `updater` entry of the configuration's plugins (endpoints, pubkey) with the
// application's version. An empty endpoint list or key is read as it stands: the updater
// then refuses to build, once per cycle.
[[nodiscard]] Result<platform::UpdaterConfig> updater_config(const host::AppContext& context);

// The path that starts this program: the installed layout's `current` link when it runs from
// one (so an autostart entry follows updates), else the program itself.
std::filesystem::path launcher_path(const std::filesystem::path& program);

}  // namespace sorvel::app
