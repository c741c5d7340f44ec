/*
 * Builds the application's single command registry by calling each command group's registration
 * function in turn.
 */
#include "commands/command_table.hpp"

#include "commands/autostart_commands.hpp"
#include "commands/desktop_commands.hpp"
#include "commands/dictation_commands.hpp"
#include "commands/engine_commands.hpp"
#include "commands/run_commands.hpp"
#include "commands/settings_commands.hpp"
#include "commands/skill_commands.hpp"
#include "commands/stats_commands.hpp"
#include "commands/update_commands.hpp"

namespace sorvel::commands {

// Registry::add replaces an entry of the same name, so if two groups declared one name, the later
// call here would win.
Registry build_registry() {
  Registry registry;
  register_autostart_commands(registry);
  register_desktop_commands(registry);
  register_dictation_commands(registry);
  register_engine_commands(registry);
  register_run_commands(registry);
  register_settings_commands(registry);
  register_skill_commands(registry);
  register_stats_commands(registry);
  register_update_commands(registry);
  return registry;
}

}  // namespace sorvel::commands
