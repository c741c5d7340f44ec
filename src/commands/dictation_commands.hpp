#pragma once
// The dictation's commands: the microphones, the microphone test, and the ends of a session.

#include "commands/registry.hpp"

namespace sorvel::commands {

void register_dictation_commands(Registry& registry);

}  // namespace sorvel::commands
