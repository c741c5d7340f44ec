#pragma once
// The one-time setup step that runs when the event loop starts, and what a later launch asks
// of the running instance. Steps that belong to areas built elsewhere reach them through
// `SetupHooks`; an empty hook skips its step and leaves no trace, so the step runs as soon as
// its area fills the hook.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "os/autostart_control.hpp"
#include "settings/settings_store.hpp"

namespace sorvel::app {

inline constexpr std::string_view kAtLoginArgument = "--au-demarrage";
inline constexpr std::string_view kSummonArgument = "--correct";

// Memory from which the local engine is started at start-up, in GiB.
inline constexpr double kLocalEngineStartRamGb = 7.0;

// Started by the session with "--au-demarrage" (any argument, the program path included).
bool launched_at_login(const std::vector<std::string>& args);

enum class SecondLaunch { Summon, ShowMain };
// "--correct" anywhere runs the summon flow; anything else shows the main window.
SecondLaunch second_launch(const std::vector<std::string>& args);

struct SetupHooks {
  // Skills: loads the built-in and user skills into the shared list, sends "skills-changed".
  std::function<void()> reload_skills;
  // Updates: starts the update task; nobody waits for it.
  std::function<void()> start_update_task;
  // Skills: the bar-separators migration on a record whose marker is false (sets the marker).
  std::function<void(settings::Settings&)> migrate_bar_separators;
  // Shortcuts: registers both accelerators of these settings, reporting those that failed.
  std::function<void(const settings::Settings&)> register_shortcuts;
  // Engine: whether the engine choice picks the local model for these settings (a refusal
  // reads false), the machine's memory, and the start of the local engine's preparation.
  std::function<bool(const settings::Settings&)> chooses_local;
  std::function<double()> total_ram_gb;
  std::function<void()> start_engine_prepare;
  // Engine: stops a running local model server; called once the event loop has ended.
  std::function<void()> stop_engine;
  // Summon flow for a later launch with "--correct"; runs on a thread of its own.
  std::function<void()> summon;
};

// The two steps that need the windows and the tray.
struct SetupSteps {
  std::function<void()> show_main_window;
  std::function<Status()> build_tray;
};

// Every step in order; no step's failure stops a later one. While the settings file cannot be
// used (see SettingsStore::storage_problem) the main window is shown, and the steps that set
// up a first start (autostart, migrations, the local engine) are left out.
void setup_app(const std::vector<std::string>& args, settings::SettingsStore& settings,
               os::AutostartControl& autostart, const SetupSteps& steps, const SetupHooks& hooks);

// Step 3: the first run turns autostart on and records it; later starts renew an entry that
// is on, and leave alone one that the user turned off.
void setup_autostart(settings::SettingsStore& settings, os::AutostartControl& autostart);

// Step 6: the one-time migrations, saved once; "Réglages : …" when the save fails.
void run_migrations(settings::SettingsStore& settings, const SetupHooks& hooks);

// Step 8: whether the local engine's preparation starts with these settings.
bool should_prepare_local_engine(const settings::Settings& settings, const SetupHooks& hooks);

}  // namespace sorvel::app
