#pragma once
// The commands of the desktop integration: the two shortcuts, the popup window, insertion.

#include "commands/registry.hpp"

namespace sorvel::commands {

void register_desktop_commands(Registry& registry);

}  // namespace sorvel::commands
