#include "app/setup.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include "base/diag.hpp"
#include "os/shortcuts.hpp"

namespace sorvel::app {

bool launched_at_login(const std::vector<std::string>& args) {
  return std::ranges::find(args, kAtLoginArgument) != args.end();
}

SecondLaunch second_launch(const std::vector<std::string>& args) {
  return std::ranges::find(args, kSummonArgument) != args.end() ? SecondLaunch::Summon
                                                                 : SecondLaunch::ShowMain;
}

void setup_autostart(settings::SettingsStore& settings, os::AutostartControl& autostart) {
  settings::Settings current = settings.load_settings();
  if (!current.autostart_initialized) {
    // On failure nothing is recorded, so the next start tries again.
    if (autostart.apply(true)) {
      (void)settings.update_settings([](settings::Settings& s) { s.autostart_initialized = true; });
    }
    return;
  }
  // Written anew so that an entry follows the program if it moved; one turned off stays off.
  if (autostart.enabled()) (void)autostart.apply(true);
}

void run_migrations(settings::SettingsStore& settings, const SetupHooks& hooks) {
  settings::Settings current = settings.load_settings();
  if (current.alt_shortcuts && current.bar_separators) return;
  bool separators_pending = !current.bar_separators && !hooks.migrate_bar_separators;
  if (current.alt_shortcuts && separators_pending) return;  // nothing this build can do yet
  auto saved = settings.update_settings([&](settings::Settings& s) {
    os::migrate_alt_shortcuts(s);
    if (!s.bar_separators && hooks.migrate_bar_separators) hooks.migrate_bar_separators(s);
  });
  if (!saved) diag::line("Réglages : {}", saved.error());
}

bool should_prepare_local_engine(const settings::Settings& settings, const SetupHooks& hooks) {
  if (!hooks.start_engine_prepare || !hooks.total_ram_gb) return false;
  if (settings.keep_local_ready == false) return false;
  if (!settings.keep_local_ready.has_value()) {
    if (!hooks.chooses_local || !hooks.chooses_local(settings)) return false;
  }
  return hooks.total_ram_gb() >= kLocalEngineStartRamGb;
}

void setup_app(const std::vector<std::string>& args, settings::SettingsStore& settings,
               os::AutostartControl& autostart, const SetupSteps& steps, const SetupHooks& hooks) {
  // A settings file that is there but cannot be read or written over is not a first start:
  // the first start's steps would run again at every start on defaults that cannot be kept.
  // The main window says why, so it is shown even at session opening.
  const std::optional<std::string> problem = settings.storage_problem();
  if (problem) diag::line("Réglages : {}", *problem);

  // 1. The main window, unless the session started us.
  if ((problem || !launched_at_login(args)) && steps.show_main_window) steps.show_main_window();

  // 2. The tray.
  if (steps.build_tray) {
    if (auto built = steps.build_tray(); !built) {
      diag::line("Icône de la zone de notification indisponible : {}", built.error());
    }
  }

  // 3. Start at session opening.
  if (!problem) setup_autostart(settings, autostart);

  // 4. Skills.
  if (hooks.reload_skills) hooks.reload_skills();

  // 5. Updates, in the background.
  if (hooks.start_update_task) hooks.start_update_task();

  // 6. One-time migrations.
  if (!problem) run_migrations(settings, hooks);

  // 7. Shortcuts, with the settings as they now are.
  settings::Settings current = settings.load_settings();
  if (hooks.register_shortcuts) hooks.register_shortcuts(current);

  // 8. The local engine in the background.
  if (!problem && should_prepare_local_engine(current, hooks)) hooks.start_engine_prepare();
}

}  // namespace sorvel::app
