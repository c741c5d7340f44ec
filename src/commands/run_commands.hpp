#pragma once
// The command `run`: one skill run whose answer streams to the page over its channel.

#include "commands/registry.hpp"
#include "llm/run_event.hpp"

namespace sorvel::commands {

void register_run_commands(Registry& registry);

// Writes the event as compact JSON on the page's channel; a channel that can no longer deliver
// is ignored, and the run goes on.
void send_event(const ChannelSink& channel, const llm::RunEvent& event);

}  // namespace sorvel::commands
