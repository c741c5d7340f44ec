/*
 * Connects the dictation session logic to the runtime, engine, settings and desktop. The Dictation
 * constructor gives Sessions hooks that read the hold setting, hide the popup and start a capture
 * thread. Each capture thread in turn spawns the transcription task, with hooks built by
 * task_hooks. All these lambdas refer to the Dictation's own members, deps_ and sessions_, by
 * reference.
 */
#include "dictation/service.hpp"

#include <stop_token>

#include "base/diag.hpp"
#include "base/runtime.hpp"
#include "dictation/capture.hpp"
#include "dictation/task.hpp"
#include "llm/choice.hpp"
#include "llm/dictation_module.hpp"
#include "llm/engine.hpp"
#include "llm/transcription.hpp"
#include "os/desktop.hpp"
#include "settings/settings_store.hpp"

namespace sorvel::dictation {
namespace {

// The hooks keep references to deps and sessions; the stop token is copied into each lambda that
// passes it on.
TaskHooks task_hooks(const DictationDeps& deps, Sessions& sessions, std::stop_token stop) {
  TaskHooks hooks;
  hooks.emit = deps.emit;
  hooks.load_settings = [&deps] { return deps.settings.load_settings(); };
  hooks.total_ram_gb = deps.total_ram_gb;
  // A missing RAM hook falls back to the engine's own measure of the machine.
  if (!hooks.total_ram_gb) hooks.total_ram_gb = [] { return llm::total_ram_gb(); };
  hooks.choose_engine = [](const settings::Settings& s, double ram) { return llm::choose_engine(s, false, ram); };
  hooks.ensure_module = [&deps, stop] {
    return llm::ensure_dictation_module(
        deps.engine, deps.runtime,
        [&deps](const std::string& text) { emit_dictation_event(deps.emit, event::Notice{text}); },
        llm::AUDIO_PROJECTOR, stop);
  };
  hooks.transcribe = [&deps, stop](const settings::Settings& s, const Segment& segment, bool cloud,
                                   const std::function<void(std::string_view)>& on_text) {
    return llm::transcribe_segment(deps.engine, s, segment, cloud, on_text, stop);
  };
  hooks.endpoint = [&deps](bool cloud, const settings::Settings& s) -> std::expected<Endpoint, llm::ChatError> {
    if (cloud) return settings::cloud_endpoint(s);
    // Local formatting needs the engine's local endpoint; until it exists, an Unavailable error is
    // returned.
    if (auto local = deps.engine.local_endpoint()) return *local;
    return std::unexpected(llm::ChatError{llm::ChatError::Kind::Unavailable, "L'IA locale n'est pas encore prête."});
  };
  hooks.chat = stream_chat_sender(stop);
  hooks.record_usage = deps.record_usage;
  hooks.end_session = [&sessions] { sessions.end_session(); };
  return hooks;
}

}  // namespace

// deps_ is declared before sessions_, so it is already built when its emitter is copied into the
// session hooks.
Dictation::Dictation(DictationDeps deps)
    : deps_(std::move(deps)),
      sessions_({
          .emit = deps_.emit,
          .hold_mode = [this] { return deps_.settings.load_settings().dictation_hold; },
          .start_capture = [this](const SessionFlags& flags) { return start_capture(flags); },
          .hide_popup = [this] {
            if (deps_.desktop != nullptr) deps_.desktop->hide_popup_window();
          },
      }) {}

Status Dictation::start_capture(const SessionFlags& flags) {
  // flags is copied into the lambda; the stop_callback below refers to that copy, which lives as
  // long as the thread's body.
  return deps_.runtime.spawn("dictée : écoute", [this, flags](std::stop_token stop) {
    // The application's end stops the listening like a command of the page.
    std::stop_callback on_exit(stop, [&flags] { raise(flags.stop); });
    CaptureHooks hooks;
    hooks.emit = deps_.emit;
    if (deps_.desktop != nullptr) {
      hooks.remember_foreground_window = [this] { deps_.desktop->remember_foreground_window(); };
      hooks.show_popup = [this] { deps_.desktop->show_popup(os::PopupMode::Dictation); };
    }
    hooks.microphone_setting = [this] { return deps_.settings.load_settings().microphone; };
    hooks.start_task = [this](std::shared_ptr<Segments> segments, Flag cancelled) {
      // The segment channel is held by shared pointer, so the task keeps it alive whatever the
      // capture thread does afterwards.
      Status started = deps_.runtime.spawn("dictée : transcription", [this, segments, cancelled](std::stop_token stop) {
        transcribe_and_format(task_hooks(deps_, sessions_, stop), *segments, cancelled, stop);
      });
      if (started) return;
      diag::line("dictée : la transcription n'a pas pu démarrer : {}", started.error());
      // Without the task nobody would call end_session, so the slot is emptied here instead.
      sessions_.end_session();
    };
    run_capture(hooks, flags);
  });
}

}  // namespace sorvel::dictation
