#pragma once
// What the command bodies reach: the application's shared services, owned elsewhere and
// handed in by the start-up. A member left null is a service this process does not run.

namespace sorvel::app {
class SettingsStore;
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

namespace sorvel::commands {

struct Context {
  app::SettingsStore* settings = nullptr;
  platform::Runtime* runtime = nullptr;
  llm::Engine* engine = nullptr;
  stats::Stats* stats = nullptr;
};

}  // namespace sorvel::commands
