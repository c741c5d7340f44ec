#include "app/run_app.hpp"

#include <pthread.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <variant>

#include "app/desktop_integration.hpp"
#include "app/local_engine.hpp"
#include "app/setup.hpp"
#include "app/tray_menu.hpp"
#include "base/diag.hpp"
#include "base/paths.hpp"
#include "base/runtime.hpp"
#include "commands/command_table.hpp"
#include "dictation/mic_test.hpp"
#include "dictation/service.hpp"
#include "host/app_context.hpp"
#include "host/main_thread.hpp"
#include "host/page_assets.hpp"
#include "host/web_host.hpp"
#include "llm/bring_up.hpp"
#include "llm/download.hpp"
#include "llm/engine.hpp"
#include "llm/server.hpp"
#include "os/autostart_control.hpp"
#include "platform/autostart.hpp"
#include "platform/graphics_probe.hpp"
#include "platform/single_instance.hpp"
#include "settings/settings_store.hpp"
#include "skills/bar_layout.hpp"
#include "skills/catalogue.hpp"
#include "skills/prompts.hpp"
#include "stats/stats.hpp"
#include "update/application.hpp"
#include "update/restart.hpp"
#include "update/self_update.hpp"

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
                                                 const std::unique_ptr<DesktopIntegration>& desktop,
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
  // The clipboard this process holds would go with it: the clipboard manager keeps it first.
  hooks.restart = [args, &desktop](const platform::InstalledLayout& layout) {
    if (desktop) desktop->hand_over_clipboard();
    return platform::replace_process(layout.current_program(), args);
  };
  return std::make_unique<os::SelfUpdate>(std::move(updater), std::move(hooks), timing);
}

// Clears a listener that a service holds when it ends, so that no service calls into what
// has gone before it.
class ScopedListener {
 public:
  ScopedListener() = default;
  explicit ScopedListener(std::function<void()> clear) : clear_(std::move(clear)) {}
  ScopedListener(ScopedListener&& other) noexcept : clear_(std::exchange(other.clear_, {})) {}
  ScopedListener& operator=(ScopedListener&& other) noexcept {
    end();
    clear_ = std::exchange(other.clear_, {});
    return *this;
  }
  ~ScopedListener() { end(); }

 private:
  void end() {
    if (auto clear = std::exchange(clear_, {})) clear();
  }
  std::function<void()> clear_;
};

// Ends what runs in the background once the loop is over: the local engine, then every task.
// Declared after every service that a task uses, so they are all still there while it waits.
class BackgroundEnd {
 public:
  BackgroundEnd(const SetupHooks& hooks, platform::Runtime& runtime) : hooks_(hooks), runtime_(runtime) {}
  BackgroundEnd(const BackgroundEnd&) = delete;
  BackgroundEnd& operator=(const BackgroundEnd&) = delete;
  ~BackgroundEnd() {
    if (hooks_.stop_engine) hooks_.stop_engine();
    runtime_.shutdown();
  }

 private:
  const SetupHooks& hooks_;
  platform::Runtime& runtime_;
};

// The running application. Its members are its services in start-up order: each is made from
// those above it, and they end in reverse, the tasks first, while everything they use is still
// there; the single-instance guard, first of all, ends last. Main thread.
class Application {
 public:
  Application(std::vector<std::string> args, RunOptions options, fs::path instance_dir,
              host::AppContext context, std::unique_ptr<platform::SingleInstance> instance);
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  // Opens the windows and the desktop, schedules the setup and runs the loop; the exit code.
  int run();

 private:
  void wire_local_services();
  [[nodiscard]] Status open_windows();
  void open_updates();
  void open_desktop();
  void open_dictation();
  void listen_for_later_launches();
  void schedule_setup();
  [[nodiscard]] Status build_tray();
  void show_main_window() { web_->present("main"); }
  // Sends `event` to the window `label`, once the windows are there.
  void emit(std::string_view label, std::string_view event, const OrderedJson& payload) {
    if (web_) web_->bridge().emit(label, std::string(event), payload);
  }

  // Declared first so it ends last: while anything of this process is still ending, a later
  // launch finds the instance taken and hands over instead of starting a second one.
  std::unique_ptr<platform::SingleInstance> instance_;
  const std::vector<std::string> args_;
  const RunOptions options_;
  const fs::path instance_dir_;
  const host::AppContext app_context_;
  platform::KvStores stores_{paths::data_dir()};
  platform::SecretBox secrets_{paths::config_home() / paths::kAppId / "secret.key"};
  settings::SettingsStore settings_{stores_, secrets_};
  platform::Runtime runtime_;
  platform::Autostart autostart_entry_{
      paths::config_home() / "autostart" / (std::string(paths::kAppId) + ".desktop"), launcher_path(program_path()),
      {std::string(kAtLoginArgument)}, "sorvel"};
  os::AutostartControl autostart_{autostart_entry_};
  llm::Engine engine_;
  skills::SkillRegistry skills_{paths::data_dir()};
  // A milestone toast needs the popup, which the desktop integration owns once it is open.
  stats::Stats stats_{
      stores_,
      [this](std::string_view label, std::string_view event, OrderedJson payload) { emit(label, event, payload); },
      [this] {
        if (desktop_) desktop_->desktop().show_popup(os::PopupMode::Toast);
      }};
  // What the areas bring to start-up and exit; each fills its hooks below.
  SetupHooks hooks_;
  // The command interface the pages reach through the bridge.
  const commands::Registry registry_ = commands::build_registry();
  commands::Context commands_{.settings = settings_, .runtime = runtime_, .engine = engine_,
                              .stats = stats_, .skills = skills_, .autostart = autostart_};
  std::unique_ptr<host::WebHost> web_;
  ScopedListener engine_status_;
  ScopedListener skills_changed_;
  ScopedListener settings_saved_;
  // The tray exists only once the setup step has built it; self-update changes its update item.
  std::unique_ptr<platform::Tray> tray_;
  ScopedListener tray_check_mark_;
  std::unique_ptr<os::SelfUpdate> updates_;
  // The microphone test reports to the main window.
  dictation::MicTest mic_test_{
      [this](std::string_view label, std::string_view event, const OrderedJson& payload) { emit(label, event, payload); }};
  std::unique_ptr<DesktopIntegration> desktop_;
  std::unique_ptr<dictation::Dictation> dictation_;
  ScopedListener dictation_handler_;
  BackgroundEnd background_end_{hooks_, runtime_};
};

Application::Application(std::vector<std::string> args, RunOptions options, fs::path instance_dir,
                         host::AppContext context, std::unique_ptr<platform::SingleInstance> instance)
    : instance_(std::move(instance)),
      args_(std::move(args)),
      options_(std::move(options)),
      instance_dir_(std::move(instance_dir)),
      app_context_(std::move(context)) {
  commands_.mic_test = &mic_test_;
  wire_local_services();
}

void Application::wire_local_services() {
  install_local_engine(engine_, runtime_, settings_, [this] { return skills::warm_up_prompts(skills_); },
                       hooks_);
  hooks_.reload_skills = [this] { skills_.reload_skills(); };
  hooks_.migrate_bar_separators = [this](settings::Settings& s) {
    skills::migrate_bar_separators(s, *skills_.skill_registry());
  };
}

Status Application::open_windows() {
  // Without a real graphics adapter, WebKit's accelerated compositing can leave a page
  // unpainted (black) on software-rendered X servers; software rendering loses nothing there.
  if (!platform::has_graphics_adapter()) ::setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);

  auto created = host::WebHost::create(
      app_context_, [this](host::Call call) { registry_.dispatch(commands_, std::move(call)); });
  if (!created) return fail(created.error());
  web_ = std::move(*created);
  host::WebHost& web = *web_;

  engine_.set_status_listener(
      [&web](const OrderedJson& status) { web.bridge().emit_all("engine-status", status); });
  engine_status_ = ScopedListener([this] { engine_.set_status_listener({}); });
  skills_.set_on_changed([&web] { web.bridge().emit_all("skills-changed", OrderedJson(nullptr)); });
  skills_changed_ = ScopedListener([this] { skills_.set_on_changed({}); });
  // The main window never shows stale settings.
  settings_.on_saved([&web] { web.bridge().emit("main", "settings-changed", OrderedJson(nullptr)); });
  settings_saved_ = ScopedListener([this] { settings_.on_saved({}); });

  // Closing the main window hides it; its page lives on until the application ends.
  web.on_close_request([&web](const std::string& label) {
    if (label != "main") return true;
    web.hide("main");
    return false;
  });
  return {};
}

void Application::open_updates() {
  updates_ = make_self_update(app_context_, options_, *web_, engine_, runtime_, tray_, desktop_, args_);
  commands_.updates = updates_.get();
  hooks_.start_update_task = [this] {
    auto started = runtime_.spawn("mise à jour", [this](std::stop_token stop) { updates_->run(stop); });
    if (!started) diag::line("Mise à jour : {}", started.error());
  };
}

// Shortcuts, summon, popup and insertion over the host's windows. Without them (no X display)
// the windows still work and the shortcuts stay unregistered.
void Application::open_desktop() {
  auto opened = DesktopIntegration::open(*web_, runtime_);
  if (!opened) {
    diag::line("sorvel : intégration au bureau indisponible ({})", opened.error());
    return;
  }
  desktop_ = std::move(*opened);
  commands_.desktop = &desktop_->desktop();
  commands_.shortcuts = &desktop_->shortcuts();
  hooks_.register_shortcuts = [this](const settings::Settings& s) {
    os::register_shortcuts_at_start(desktop_->shortcuts(), s);
  };
  hooks_.summon = [this] { desktop_->desktop().start_summon(); };
}

// Dictation: the dictation shortcut's presses and releases, the page's commands, and each
// session's capture and transcription on the runtime.
void Application::open_dictation() {
  dictation_ = std::make_unique<dictation::Dictation>(dictation::DictationDeps{
      .runtime = runtime_,
      .engine = engine_,
      .settings = settings_,
      .emit = [this](std::string_view label, std::string_view event, const OrderedJson& payload) {
        emit(label, event, payload);
      },
      .record_usage = [this](std::uint64_t words, bool cloud) { stats_.record_usage(stats::Dictation{words}, cloud); },
      .total_ram_gb = {},
      .desktop = desktop_ ? &desktop_->desktop() : nullptr,
  });
  commands_.dictation = &dictation_->sessions();
  if (!desktop_) return;
  desktop_->shortcuts().set_dictation_handler([this](const std::string&, platform::KeyState state) {
    dictation_->sessions().on_shortcut(state == platform::KeyState::Pressed);
  });
  dictation_handler_ = ScopedListener([this] { desktop_->shortcuts().set_dictation_handler({}); });
}

void Application::listen_for_later_launches() {
  if (!instance_) return;
  instance_->listen([this](platform::Launch launch) {
    host::post([this, args = std::move(launch.args)] {
      if (second_launch(args) == SecondLaunch::Summon) {
        if (hooks_.summon) hooks_.summon();
      } else {
        show_main_window();
      }
    });
  });
}

Status Application::build_tray() {
  TrayActions actions;
  actions.show_main_window = [this] { show_main_window(); };
  actions.quit = [this] { web_->quit(0); };
  actions.install_pending_update = [this] { return updates_->install_pending_update(); };
  // The icon's image goes in the runtime folder only once it is known to be the user's own.
  fs::path icons = instance_ ? instance_dir_ / "icons" : fs::path();
  auto built = app::build_tray(app_context_, autostart_, std::move(actions), icons);
  if (!built) return fail(built.error());
  tray_ = std::move(*built);
  tray_check_mark_ = ScopedListener([this] { autostart_.attach_check_mark({}); });
  return {};
}

void Application::schedule_setup() {
  host::post([this] {
    SetupSteps steps;
    steps.show_main_window = [this] { show_main_window(); };
    steps.build_tray = [this] { return build_tray(); };
    setup_app(args_, settings_, autostart_, steps, hooks_);
  });
}

int Application::run() {
  if (auto opened = open_windows(); !opened) {
    diag::line("erreur au lancement de sorvel : {}", opened.error());
    return 1;
  }
  open_updates();
  open_desktop();
  open_dictation();
  listen_for_later_launches();
  schedule_setup();
  return web_->run();
}

// One instance per session: a later launch hands its command line over and ends (its exit
// code then). The first gets its guard, or none when the guard cannot be made.
std::variant<int, std::unique_ptr<platform::SingleInstance>> claim_instance(
    const Result<fs::path>& runtime_dir, const std::vector<std::string>& args) {
  if (!runtime_dir) {
    diag::line("sorvel : instance unique indisponible, démarrage quand même ({})", runtime_dir.error());
    return std::unique_ptr<platform::SingleInstance>();
  }
  const fs::path& instance_dir = *runtime_dir;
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
  if (!claimed) {
    diag::line("sorvel : instance unique indisponible, démarrage quand même ({})", claimed.error());
    return std::unique_ptr<platform::SingleInstance>();
  }
  return std::move(*claimed);
}

// Our folders, private before anything else makes them (the web view's data manager makes
// its folders and their parents readable by everyone). A folder that is there stays as it is.
void make_own_folders() {
  for (const fs::path& folder :
       {paths::data_dir(), llm::model_path().parent_path(), llm::audio_projector_path().parent_path(),
        paths::webview_data_dir(), paths::state_dir(), llm::server_log_path().parent_path(),
        paths::webview_cache_dir(), paths::config_home() / paths::kAppId}) {
    if (auto made = paths::ensure_private_dir(folder); !made) diag::line("sorvel : {}", made.error());
  }
}

}  // namespace

int run_app(int argc, char** argv, const RunOptions& options) {
  std::vector<std::string> args(argv, argv + argc);
  make_own_folders();
  auto runtime_dir = paths::private_runtime_dir();
  const fs::path instance_dir = runtime_dir.value_or(fs::path());
  auto claimed = claim_instance(runtime_dir, args);
  if (auto* exit_code = std::get_if<int>(&claimed)) return *exit_code;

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
  diag::line("sorvel {} : démarrage ({})", (*context)->version, program_path().string());
  Application app(std::move(args), options, instance_dir, std::move(**context),
                  std::get<std::unique_ptr<platform::SingleInstance>>(std::move(claimed)));
  return app.run();
}

}  // namespace sorvel::app
