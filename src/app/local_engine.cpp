#include "app/local_engine.hpp"

#include "llm/choice.hpp"
#include "platform/runtime.hpp"

namespace sorvel::app {

void install_local_engine(llm::Engine& engine, platform::Runtime& runtime,
                          settings::SettingsStore& settings, llm::WarmUpPrompts warm_up_prompts,
                          SetupHooks& hooks, std::function<double()> memory_gb) {
  llm::BringUpConfig config;
  config.settings = &settings;
  config.warm_up_prompts = std::move(warm_up_prompts);
  engine.set_bring_up(llm::make_bring_up(std::move(config)));

  hooks.chooses_local = [memory_gb](const settings::Settings& s) {
    auto choice = llm::choose_engine(s, /*prefer_remote=*/false, memory_gb());
    return choice && !*choice;
  };
  hooks.total_ram_gb = memory_gb;
  hooks.start_engine_prepare = [&engine, &runtime] { engine.spawn_start(runtime); };
  hooks.stop_engine = [&engine] { engine.stop(); };
}

}  // namespace sorvel::app
