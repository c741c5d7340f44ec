#pragma once
// What the command bodies reach: the application's shared services, owned elsewhere and
// handed in by the start-up. A member left null is a service this process does not run.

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

struct Context {
  settings::SettingsStore* settings = nullptr;
  platform::Runtime* runtime = nullptr;
  llm::Engine* engine = nullptr;
  stats::Stats* stats = nullptr;
  skills::SkillRegistry* skills = nullptr;
  os::AutostartControl* autostart = nullptr;
  os::Shortcuts* shortcuts = nullptr;
  os::Desktop* desktop = nullptr;
  dictation::MicTest* mic_test = nullptr;
  dictation::Sessions* dictation = nullptr;
  os::SelfUpdate* updates = nullptr;
  // The total memory in GiB that the engine choice compares with its thresholds; empty means
  // the system's own figure (tests set another).
  std::function<double()> total_ram_gb;
};

}  // namespace sorvel::commands
