#include "app/local_engine.hpp"

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>

#include "base/diag.hpp"
#include "base/runtime.hpp"
#include "llm/choice.hpp"
#include "settings/settings_store.hpp"

namespace sorvel::app {
namespace {

using namespace std::chrono_literals;

// A server that dies at every start is not started again and again: after this many restarts
// in a row the engine stays in an error status that says so until something else asks a
// start. A server that ran this long before it ended begins a new row.
constexpr int kRestartsInARow = 3;
constexpr auto kSteadyRun = std::chrono::minutes(10);
constexpr auto kStartPoll = 100ms;

struct RestartRow {
  std::mutex mutex;
  int count = 0;
  std::chrono::steady_clock::time_point last{};
};

// Whether one more restart is allowed now, counting it.
bool take_restart(RestartRow& row) {
  std::lock_guard lock(row.mutex);
  const auto now = std::chrono::steady_clock::now();
  if (row.count > 0 && now - row.last >= kSteadyRun) row.count = 0;
  if (row.count >= kRestartsInARow) return false;
  ++row.count;
  row.last = now;
  return true;
}

// While the user keeps the local engine ready, a server that ended on its own is started again.
void restart_when_kept_ready(llm::Engine& engine, platform::Runtime& runtime,
                             settings::SettingsStore& settings) {
  engine.set_server_exit_listener([&engine, &runtime, &settings, row = std::make_shared<RestartRow>()] {
    if (settings.load_settings().keep_local_ready != true) return;
    if (!take_restart(*row)) {
      diag::line("Moteur : llama-server s'est arrêté {} fois de suite, il n'est plus relancé",
                 kRestartsInARow + 1);
      std::string text;
      const llm::EngineStatus last = engine.status();
      if (const auto* error = std::get_if<llm::EngineStatus::Error>(&last.value)) {
        text = error->message + " ";
      }
      engine.set_status({llm::EngineStatus::Error{fmt::format(
          "{}Après {} redémarrages de suite, elle n'est plus relancée : démarre-la depuis les "
          "réglages de sorvel.",
          text, kRestartsInARow)}});
      return;
    }
    // The start that handed this server over may still be warming it up; while it runs, no
    // other start can begin.
    (void)runtime.spawn("engine-restart", [&engine, &runtime](std::stop_token stop) {
      while (engine.starting()) {
        if (!platform::sleep_for(stop, kStartPoll)) return;
      }
      engine.spawn_start(runtime);
    });
  });
}

}  // namespace

void install_local_engine(llm::Engine& engine, platform::Runtime& runtime,
                          settings::SettingsStore& settings, llm::WarmUpPrompts warm_up_prompts,
                          SetupHooks& hooks, std::function<double()> memory_gb) {
  llm::BringUpConfig config;
  config.settings = &settings;
  config.warm_up_prompts = std::move(warm_up_prompts);
  engine.set_bring_up(llm::make_bring_up(std::move(config)));
  restart_when_kept_ready(engine, runtime, settings);

  hooks.chooses_local = [memory_gb](const settings::Settings& s) {
    auto choice = llm::choose_engine(s, /*prefer_remote=*/false, memory_gb());
    return choice && !*choice;
  };
  hooks.total_ram_gb = memory_gb;
  hooks.start_engine_prepare = [&engine, &runtime] { engine.spawn_start(runtime); };
  hooks.stop_engine = [&engine] { engine.stop(); };
}

}  // namespace sorvel::app
