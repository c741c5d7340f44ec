// The local engine's start-up wiring: which settings and memory start it at launch, and that
// the hook starts the engine once however often it is asked.

#include "app/local_engine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>

#include "platform/runtime.hpp"
#include "settings/settings_store.hpp"
#include "support/temp_dir.hpp"

namespace sorvel::app {
namespace {

TEST(InstallLocalEngine, TheSetupStartsTheLocalEngineOnlyWhenTheSettingsAndMemoryCallForIt) {
  testing::TempDir dir;
  dir.use_as_xdg_home();
  platform::KvStores stores{dir / "data"};
  platform::SecretBox secrets{dir / "secret.key"};
  settings::SettingsStore settings{stores, secrets, settings::BuildDefaults{}};
  llm::Engine engine;
  platform::Runtime runtime;

  struct Case {
    const char* name;
    std::optional<bool> keep_ready;
    settings::EngineMode mode;
    bool cloud;
    double memory;
    bool starts;
  };
  const Case cases[] = {
      {"keep ready off", false, settings::EngineMode::Auto, false, 16, false},
      {"unset, remote mode", std::nullopt, settings::EngineMode::Remote, true, 16, false},
      {"unset, auto without cloud", std::nullopt, settings::EngineMode::Auto, false, 16, true},
      {"unset, auto, cloud on a small machine", std::nullopt, settings::EngineMode::Auto, true, 8, false},
      {"unset, local, 6 GiB", std::nullopt, settings::EngineMode::Local, false, 6, false},
      {"keep ready on, 6 GiB", true, settings::EngineMode::Remote, true, 6, false},
      {"keep ready on, 7 GiB", true, settings::EngineMode::Remote, true, 7, true},
  };
  for (const auto& c : cases) {
    settings::Settings s;
    s.keep_local_ready = c.keep_ready;
    s.engine_mode = c.mode;
    s.remote_url = c.cloud ? "https://nuage.example/v1" : "";
    s.remote_token = c.cloud ? "jeton" : "";
    const double memory = c.memory;
    SetupHooks probe;
    install_local_engine(engine, runtime, settings, {}, probe, [memory] { return memory; });
    EXPECT_EQ(should_prepare_local_engine(s, probe), c.starts) << c.name;
  }
  SetupHooks hooks;
  install_local_engine(engine, runtime, settings, {}, hooks);

  // What the hook starts is the engine's start, once however often it is asked.
  std::latch entered(1);
  std::atomic<int> runs{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  engine.set_bring_up([&](llm::Engine&, std::stop_token) -> Status {
    ++runs;
    entered.count_down();
    released.wait();
    return fail("fin");
  });
  hooks.start_engine_prepare();
  entered.wait();
  hooks.start_engine_prepare();
  release.set_value();
  runtime.shutdown();
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace sorvel::app
