#pragma once
// The commands of self-update: which version is ready, and installing it.

#include "commands/registry.hpp"

namespace sorvel::commands {

void register_update_commands(Registry& registry);

}  // namespace sorvel::commands
