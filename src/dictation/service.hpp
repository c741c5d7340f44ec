#pragma once
// Dictation wired to the application: the session slot behind the dictation shortcut and the
// page's commands, each session's capture thread and transcription task on the runtime, with
// the real microphone, engine, settings, statistics and popup.
//
// Threads: `sessions()` may be used from any thread. Capture threads and tasks are runtime
// tasks: the runtime's shutdown ends them (a capture stops listening, a task delivers nothing
// more) and joins them.

#include <cstdint>
#include <functional>

#include "dictation/session.hpp"

namespace sorvel::platform {
class Runtime;
}
namespace sorvel::llm {
class Engine;
}
namespace sorvel::settings {
class SettingsStore;
}
namespace sorvel::os {
class Desktop;
}

namespace sorvel::dictation {

struct DictationDeps {
  platform::Runtime& runtime;
  llm::Engine& engine;
  settings::SettingsStore& settings;
  Emitter emit;
  std::function<void(std::uint64_t words, bool cloud)> record_usage;
  std::function<double()> total_ram_gb;
  os::Desktop* desktop = nullptr;  // none without a display
};

class Dictation {
 public:
  explicit Dictation(DictationDeps deps);
  Dictation(const Dictation&) = delete;
  Dictation& operator=(const Dictation&) = delete;

  Sessions& sessions() { return sessions_; }

 private:
  [[nodiscard]] Status start_capture(const SessionFlags& flags);

  DictationDeps deps_;
  Sessions sessions_;
};

}  // namespace sorvel::dictation
