#include "commands/stats_commands.hpp"

#include "stats/stats.hpp"

namespace sorvel::commands {

void register_stats_commands(Registry& r) {
  r.add({"usage_week", Runs::Inline, {},
         [](const Invocation& call) -> Answer { return call.context.stats->usage_week(); }});
}

}  // namespace sorvel::commands
