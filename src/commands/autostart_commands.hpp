#pragma once
// The commands of start at session opening.

#include "commands/registry.hpp"

namespace sorvel::commands {

void register_autostart_commands(Registry& registry);

}  // namespace sorvel::commands
