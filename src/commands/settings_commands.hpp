#pragma once
// The commands that read and change the settings record.

#include "commands/registry.hpp"

namespace sorvel::settings {
struct Settings;
}

namespace sorvel::commands {

void register_settings_commands(Registry& registry);

// Load, change, save under the settings lock; null, or the save's error text.
Answer update_settings(const Invocation& call, const std::function<void(settings::Settings&)>& change);

// The answer of `get_settings`: the record in declaration order and the two shortcut flags.
OrderedJson settings_view(const settings::Settings& settings);

}  // namespace sorvel::commands
