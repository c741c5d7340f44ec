#pragma once
// What the command bodies reach: the application's shared services, owned elsewhere and
// handed in by the start-up.

#include <functional>

namespace sorvel::settings {
class SettingsStore;
}
namespace sorvel::os {
class AutostartControl;
class Desktop;
class SelfUpdate;
class Shortcuts;
}
namespace sorvel::platform {
class Runtime;
}
namespace sorvel::llm {
class Engine;
}
namespace sorvel::stats {
class Stats;
}
namespace sorvel::skills {
class SkillRegistry;
}
namespace sorvel::dictation {
class MicTest;
class Sessions;
}

namespace sorvel::commands {

// The references are services that every process running commands has, made before the
// registry and outliving it. The pointers are the desktop session's services, opened later and
// absent without a display: each command using one checks it where it uses it, and answers
// without it (a no-op, or the French reason the command cannot run).
struct Context {
  settings::SettingsStore& settings;
  platform::Runtime& runtime;
  llm::Engine& engine;
  stats::Stats& stats;
  skills::SkillRegistry& skills;
  os::AutostartControl& autostart;
  os::Desktop* desktop = nullptr;
  os::Shortcuts* shortcuts = nullptr;
  dictation::MicTest* mic_test = nullptr;
  dictation::Sessions* dictation = nullptr;
  os::SelfUpdate* updates = nullptr;
  // The total memory in GiB that the engine choice compares with its thresholds; empty means
  // the system's own figure (tests set another).
  std::function<double()> total_ram_gb = {};
};

}  // namespace sorvel::commands
