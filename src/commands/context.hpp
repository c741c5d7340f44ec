#pragma once
// What the command bodies reach: the application's shared services, owned elsewhere and
// handed in by the start-up. A member left null is a service this process does not run.

#include <functional>

namespace sorvel::app {
class SettingsStore;
class AutostartControl;
class Shortcuts;
}
namespace sorvel::os {
class Desktop;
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

namespace sorvel::commands {

struct Context {
  app::SettingsStore* settings = nullptr;
  platform::Runtime* runtime = nullptr;
  llm::Engine* engine = nullptr;
  stats::Stats* stats = nullptr;
  skills::SkillRegistry* skills = nullptr;
  app::AutostartControl* autostart = nullptr;
  app::Shortcuts* shortcuts = nullptr;
  os::Desktop* desktop = nullptr;
  // The total memory in GiB that the engine choice compares with its thresholds; empty means
  // the system's own figure (tests set another).
  std::function<double()> total_ram_gb;
};

}  // namespace sorvel::commands
