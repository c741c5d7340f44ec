#pragma once
// The commands that list the skills and manage the user's own.

#include "commands/registry.hpp"

namespace sorvel::commands {

void register_skill_commands(Registry& registry);

}  // namespace sorvel::commands
