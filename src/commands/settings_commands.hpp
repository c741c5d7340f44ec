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

// The answer of `get_settings`: the record in declaration order, the two shortcut flags, why
// the settings file cannot be used (text or null) and whether the cloud refuses the code.
OrderedJson settings_view(const Context& context);

}  // namespace sorvel::commands
