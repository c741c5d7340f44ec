#pragma once
// A working one of each service a command context holds, over a temporary folder of its own,
// for the tests that call commands: `context()` hands them all; a test with services of its
// own builds the context from those and the bed's others. Nothing here changes the process
// environment. The runtime is shut down and the engine stopped on destruction.

#include "base/kv_store.hpp"
#include "base/runtime.hpp"
#include "commands/context.hpp"
#include "llm/engine.hpp"
#include "os/autostart_control.hpp"
#include "platform/autostart.hpp"
#include "platform/secret_box.hpp"
#include "settings/settings_store.hpp"
#include "skills/catalogue.hpp"
#include "stats/stats.hpp"
#include "support/temp_dir.hpp"

namespace sorvel::testing {

struct CommandBed {
  CommandBed();
  ~CommandBed();

  commands::Context context();

  TempDir dir;
  platform::KvStores stores{dir / "data"};
  platform::SecretBox secrets{dir / "secret.key"};
  settings::SettingsStore settings{stores, secrets, settings::BuildDefaults{}};
  platform::Runtime runtime;
  llm::Engine engine;
  stats::Stats stats{stores, [](std::string_view, std::string_view, OrderedJson) {}, {}};
  skills::SkillRegistry skills{dir / "data"};
  platform::Autostart autostart_entry{dir / "autostart" / "sorvel.desktop", "/opt/sorvel/sorvel", {}, "sorvel"};
  os::AutostartControl autostart{autostart_entry};
};

}  // namespace sorvel::testing
