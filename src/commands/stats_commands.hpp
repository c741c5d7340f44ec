#pragma once
// The usage statistics commands.

#include "commands/registry.hpp"

namespace sorvel::commands {

void register_stats_commands(Registry& registry);

}  // namespace sorvel::commands
