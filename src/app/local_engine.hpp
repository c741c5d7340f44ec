#pragma once
// The local engine in the application: its real bring-up, and the setup's hooks for it: the
// engine choice and memory that decide the start at launch, the start itself (on `runtime`,
// nobody waiting for it) and the stop at exit. While `keepLocalReady` is on, a server that ends
// on its own is started again, a few times in a row at most. Called once, on the main thread,
// before the setup runs; the engine, runtime and store outlive the hooks.

#include <functional>

#include "app/setup.hpp"
#include "llm/bring_up.hpp"
#include "llm/engine.hpp"

namespace sorvel::platform {
class Runtime;
}

namespace sorvel::app {

// `memory_gb` is the machine's figure.
void install_local_engine(llm::Engine& engine, platform::Runtime& runtime,
                          settings::SettingsStore& settings, llm::WarmUpPrompts warm_up_prompts,
                          SetupHooks& hooks, std::function<double()> memory_gb = llm::total_ram_gb);

}  // namespace sorvel::app
