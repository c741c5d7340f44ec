#include "app/run_app.hpp"

#include <pthread.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include "app/desktop_integration.hpp"
#include "app/local_engine.hpp"
#include "app/setup.hpp"
#include "app/tray_menu.hpp"
#include "app/updates.hpp"
#include "base/diag.hpp"
#include "base/paths.hpp"
#include "commands/command_table.hpp"
#include "dictation/mic_test.hpp"
#include "dictation/service.hpp"
#include "host/app_context.hpp"
#include "host/main_thread.hpp"
#include "host/page_assets.hpp"
#include "host/web_host.hpp"
#include "llm/bring_up.hpp"
#include "llm/engine.hpp"
#include "os/autostart_control.hpp"
#include "os/self_update.hpp"
#include "platform/autostart.hpp"
#include "platform/graphics_probe.hpp"
#include "platform/restart.hpp"
#include "platform/runtime.hpp"
#include "platform/single_instance.hpp"
#include "settings/settings_store.hpp"
#include "skills/bar_layout.hpp"
#include "skills/catalogue.hpp"
#include "skills/prompts.hpp"
#include "stats/stats.hpp"

namespace sorvel::app {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kContextStack = 8 * 1024 * 1024;
constexpr int kContextFailedExit = 101;

fs::path program_path() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path("sorvel") : exe;
}

// Builds the configuration on a thread of its own with an 8 MiB stack and waits for it.
// Nothing when that thread cannot be started.
std::optional<Result<host::AppContext>> build_context_on_large_stack() {
  struct Job {
    std::optional<Result<host::AppContext>> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  int started = pthread_create(
      &thread, &attr,
      [](void* data) -> void* {
        static_cast<Job*>(data)->result = host::build_app_context(host::page_assets());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (started != 0) return std::nullopt;
  pthread_join(thread, nullptr);
  return std::move(job.result);
}

// Self-update over this process's services: the tray's update item, "update-ready" to every
// window, the local engine, and the restart into the new program.
std::unique_ptr<os::SelfUpdate> make_self_update(const host::AppContext& context, const RunOptions& options,
                                                 host::WebHost& web, llm::Engine& engine,
                                                 platform::Runtime& runtime,
                                                 std::unique_ptr<platform::Tray>& tray,
                                                 const std::vector<std::string>& args) {
  auto config = updater_config(context);
  if (!config) diag::line("Mise à jour : {}", config.error());
  platform::UpdaterConfig updater = config.value_or(platform::UpdaterConfig{.running_version = context.version});
  os::UpdateTiming timing;
  if (options.adjust_updates) options.adjust_updates(updater, timing);
  os::SelfUpdateHooks hooks;
  hooks.offer = [&tray](const std::string& version) {
    (void)host::call([&] {
      if (!tray) return;
      tray->set_text("update", fmt::format("Installer la version {} et redémarrer", version));
      tray->set_enabled("update", true);
    });
  };
  hooks.announce = [&web](const std::string& version) { web.bridge().emit_all("update-ready", OrderedJson(version)); };
  hooks.stop_engine = [&engine] {
    bool ran = engine.local_endpoint().has_value();
    engine.stop();
    return ran;
  };
  hooks.restart_engine = [&engine, &runtime] { (void)engine.spawn_start(runtime); };
  hooks.program_path = program_path;
  // The single instance's lock and socket close on the way, so the new program claims it.
  hooks.restart = [args](const platform::InstalledLayout& layout) {
    return platform::replace_process(layout.current_program(), args);
  };
  return std::make_unique<os::SelfUpdate>(std::move(updater), std::move(hooks), timing);
}

}  // namespace

int run_app(int argc, char** argv, const RunOptions& options) {
  std::vector<std::string> args(argv, argv + argc);

  // One instance per session: a later launch hands its command line over and ends.
  const fs::path instance_dir = paths::runtime_dir() / paths::kAppId;
  auto claimed = platform::SingleInstance::claim(instance_dir);
  if (claimed && *claimed == nullptr) {
    std::error_code ec;
    platform::Launch launch{args, fs::current_path(ec).string()};
    if (auto sent = platform::forward_launch(instance_dir, launch); !sent) {
      diag::line("sorvel : l'instance déjà lancée n'a pas reçu ce lancement ({})", sent.error());
      return 1;
    }
    return 0;
  }
  if (!claimed) diag::line("sorvel : instance unique indisponible, démarrage quand même ({})", claimed.error());
  std::unique_ptr<platform::SingleInstance> instance = claimed ? std::move(*claimed) : nullptr;

  // Services.
  platform::KvStores stores(paths::data_dir());
  platform::SecretBox secrets(paths::config_home() / paths::kAppId / "secret.key");
  settings::SettingsStore settings(stores, secrets);
  platform::Runtime runtime;
  platform::Autostart autostart_entry(
      paths::config_home() / "autostart" / (std::string(paths::kAppId) + ".desktop"), launcher_path(program_path()),
      {std::string(kAtLoginArgument)}, "sorvel");
  os::AutostartControl autostart(autostart_entry);
  llm::Engine engine;
  skills::SkillRegistry skills(paths::data_dir());
  // What areas built elsewhere bring to start-up and exit; each fills its hooks here.
  SetupHooks hooks;

  // The built-in configuration.
  auto context = build_context_on_large_stack();
  if (!context) {
    diag::write_line("unable to create thread with 8MiB stack");
    return 1;
  }
  if (!*context) {
    diag::line("sorvel : la configuration n'a pas pu être construite : {}", context->error());
    return kContextFailedExit;
  }
  const host::AppContext& app_context = **context;
  diag::line("sorvel {} : démarrage ({})", app_context.version, program_path().string());

  // The command interface the pages reach through the bridge.
  commands::Registry registry = commands::build_registry();
  commands::Context command_context;
  command_context.settings = &settings;
  command_context.runtime = &runtime;
  command_context.autostart = &autostart;
  command_context.engine = &engine;
  command_context.skills = &skills;

  // Without a real graphics adapter, WebKit's accelerated compositing can leave a page
  // unpainted (black) on software-rendered X servers; software rendering loses nothing there.
  if (!platform::has_graphics_adapter()) ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);

  auto created = host::WebHost::create(app_context, [&](host::Call call) {
    registry.dispatch(command_context, std::move(call));
  });
  if (!created) {
    diag::line("erreur au lancement de sorvel : {}", created.error());
    return 1;
  }
  host::WebHost& web = **created;
  auto show_main_window = [&web] { web.present("main"); };

  // Self-update. The tray exists only once the setup step has built it; its update item is
  // changed on the main thread.
  std::unique_ptr<platform::Tray> tray;
  auto updates = make_self_update(app_context, options, web, engine, runtime, tray, args);
  command_context.updates = updates.get();
  hooks.start_update_task = [&] {
    (void)runtime.spawn("mise à jour", [&](std::stop_token stop) { updates->run(stop); });
  };

  engine.set_status_listener(
      [&web](const OrderedJson& status) { web.bridge().emit_all("engine-status", status); });
  install_local_engine(engine, runtime, settings,
                            [&skills] { return skills::warm_up_prompts(skills); }, hooks);
  skills.set_on_changed([&web] { web.bridge().emit_all("skills-changed", OrderedJson(nullptr)); });
  hooks.reload_skills = [&skills] { skills.reload_skills(); };
  hooks.migrate_bar_separators = [&skills](settings::Settings& s) {
    skills::migrate_bar_separators(s, *skills.skill_registry());
  };

  // A milestone toast needs the popup, which the desktop integration owns once it is open.
  std::function<void()> show_toast_popup;
  stats::Stats stats(
      stores,
      [&web](std::string_view label, std::string_view event, OrderedJson payload) {
        web.bridge().emit(label, std::string(event), payload);
      },
      [&show_toast_popup] {
        if (show_toast_popup) show_toast_popup();
      });
  command_context.stats = &stats;

  // The microphone test reports to the main window.
  dictation::MicTest mic_test([&web](std::string_view label, std::string_view event, const OrderedJson& payload) {
    web.bridge().emit(label, std::string(event), payload);
  });
  command_context.mic_test = &mic_test;

  // Shortcuts, summon, popup and insertion over the host's windows. Without them (no X
  // display) the windows still work and the shortcuts stay unregistered.
  std::unique_ptr<DesktopIntegration> desktop;
  if (auto opened = DesktopIntegration::open(web, runtime)) {
    desktop = std::move(*opened);
    command_context.desktop = &desktop->desktop();
    command_context.shortcuts = &desktop->shortcuts();
    hooks.register_shortcuts = [&desktop](const settings::Settings& s) {
      os::register_shortcuts_at_start(desktop->shortcuts(), s);
    };
    hooks.summon = [&desktop] { desktop->desktop().start_summon(); };
    show_toast_popup = [&desktop] { desktop->desktop().show_popup(os::PopupMode::Toast); };
  } else {
    diag::line("sorvel : intégration au bureau indisponible ({})", opened.error());
  }

  // Dictation: the dictation shortcut's presses and releases, the page's commands, and each
  // session's capture and transcription on the runtime.
  dictation::Dictation dictation({
      .runtime = runtime,
      .engine = engine,
      .settings = settings,
      .emit = [&web](std::string_view label, std::string_view event, const OrderedJson& payload) {
        web.bridge().emit(label, std::string(event), payload);
      },
      .record_usage = [&stats](std::uint64_t words, bool cloud) { stats.record_usage(stats::Dictation{words}, cloud); },
      .total_ram_gb = {},
      .desktop = desktop ? &desktop->desktop() : nullptr,
  });
  command_context.dictation = &dictation.sessions();
  if (desktop) {
    desktop->shortcuts().set_dictation_handler([&dictation](const std::string&, platform::KeyState state) {
      dictation.sessions().on_shortcut(state == platform::KeyState::Pressed);
    });
  }

  // The main window never shows stale settings.
  settings.on_saved([&web] { web.bridge().emit("main", "settings-changed", OrderedJson(nullptr)); });

  // Closing the main window hides it; its page lives on until the application ends.
  web.on_close_request([&web](const std::string& label) {
    if (label != "main") return true;
    web.hide("main");
    return false;
  });

  if (instance) {
    instance->listen([&](platform::Launch launch) {
      host::post([&, args = std::move(launch.args)] {
        if (second_launch(args) == SecondLaunch::Summon) {
          if (hooks.summon) hooks.summon();
        } else {
          show_main_window();
        }
      });
    });
  }

  host::post([&] {
    SetupSteps steps;
    steps.show_main_window = show_main_window;
    steps.build_tray = [&]() -> Status {
      TrayActions actions;
      actions.show_main_window = show_main_window;
      actions.quit = [&web] { web.quit(0); };
      actions.install_pending_update = [&] { return updates->install_pending_update(); };
      auto built = build_tray(app_context, autostart, std::move(actions), instance_dir / "icons");
      if (!built) return fail(built.error());
      tray = std::move(*built);
      return {};
    };
    setup_app(args, settings, autostart, steps, hooks);
  });

  int exit_code = web.run();

  // The loop has ended: no more later launches, stop the engine, then every task, before
  // anything they use goes.
  instance.reset();
  if (hooks.stop_engine) hooks.stop_engine();
  settings.on_saved({});
  runtime.shutdown();
  engine.set_status_listener({});
  skills.set_on_changed({});
  autostart.attach_check_mark({});
  tray.reset();
  show_toast_popup = {};
  if (desktop) desktop->shortcuts().set_dictation_handler({});
  desktop.reset();
  return exit_code;
}

}  // namespace sorvel::app
