#pragma once
// Every command of the application, registered in one place.

#include "commands/registry.hpp"

namespace sorvel::commands {

Registry build_registry();

}  // namespace sorvel::commands
