#include "commands/command_table.hpp"

#include "commands/settings_commands.hpp"
#include "commands/stats_commands.hpp"

namespace sorvel::commands {

Registry build_registry() {
  Registry registry;
  register_settings_commands(registry);
  register_stats_commands(registry);
  return registry;
}

}  // namespace sorvel::commands
