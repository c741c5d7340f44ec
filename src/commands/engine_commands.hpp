#pragma once
// The commands that show and steer the local engine, and what this computer offers it.

#include "base/json.hpp"
#include "commands/registry.hpp"

namespace sorvel::settings {
struct Settings;
}

namespace sorvel::commands {

void register_engine_commands(Registry& registry);

// Where a job would run now and why: {"kind": "local" | "remote" | "unavailable", "reason"}.
OrderedJson engine_placement(const settings::Settings& settings, bool prefer_remote, double memory_gb);

// {"ramGb", "localAllowed", "autoLocal", "localSpeed", "localModel"}.
OrderedJson machine_info(const settings::Settings& settings, double memory_gb);

// The memory figure the engine choice compares: the context's when it sets one, else the
// system's.
double memory_gb(const Context& context);

}  // namespace sorvel::commands
