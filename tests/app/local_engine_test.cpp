// The local engine's start-up wiring: which settings and memory start it at launch, and that
// the hook starts the engine once however often it is asked.

#include "app/local_engine.hpp"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "base/runtime.hpp"
#include "llm/server.hpp"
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

// A server that ends on its own is started again while the user keeps the engine ready, and
// one that ends at every start is not started again and again.
TEST(InstallLocalEngine, KeepReadyStartsAServerThatEndedAgainAFewTimesInARow) {
  testing::TempDir dir;
  dir.use_as_xdg_home();
  // A "llama-server" that runs until killed; the bring-up below hands it over at once.
  testing::write_file(dir / "llama" / "llama-server", "#!/bin/sh\nexec sleep 1000\n");
  std::filesystem::permissions(dir / "llama" / "llama-server", std::filesystem::perms::owner_all);
  platform::KvStores stores{dir / "data"};
  platform::SecretBox secrets{dir / "secret.key"};
  settings::SettingsStore settings{stores, secrets, settings::BuildDefaults{}};
  llm::Engine engine;
  platform::Runtime runtime;
  SetupHooks hooks;
  install_local_engine(engine, runtime, settings, {}, hooks);

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<pid_t> servers;
  std::size_t errors = 0;
  std::string seen;  // every status, for a failure's message
  engine.set_status_listener([&](const OrderedJson& status) {
    std::lock_guard lock(mutex);
    if (status["state"] == "error") ++errors;
    seen += status.dump() + "\n";
    changed.notify_all();
  });
  engine.set_bring_up([&](llm::Engine& e, std::stop_token) -> Status {
    auto server = llm::LocalServer::spawn(dir / "llama", dir / "model.gguf", std::nullopt,
                                          dir / "llama-server.log");
    if (!server) return fail(server.error());
    const pid_t pid = server->pid();
    e.hand_over(std::move(*server), false);
    std::lock_guard lock(mutex);
    servers.push_back(pid);
    changed.notify_all();
    return {};
  });
  // Waits (a hang aside) until `n` servers were started and `e` errors stored.
  auto reached = [&](std::size_t n, std::size_t e) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::minutes(1),
                            [&] { return servers.size() >= n && errors >= e; });
  };
  auto kill_server = [&](std::size_t i) {
    std::lock_guard lock(mutex);
    ASSERT_EQ(::kill(servers.at(i), SIGKILL), 0);
  };
  // Once the engine is stopped, whatever its listener asked has run.
  auto settled = [&] {
    engine.stop();
    while (runtime.running_tasks() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::lock_guard lock(mutex);
    return servers.size();
  };

  // Keep-ready off: a server that ends is not started again.
  engine.start();
  kill_server(0);
  ASSERT_TRUE(reached(1, 1));
  EXPECT_EQ(settled(), 1u);

  (void)settings.update_settings([](settings::Settings& s) { s.keep_local_ready = true; });
  engine.start();
  ASSERT_TRUE(reached(2, 1));
  for (std::size_t i = 1; i <= 3; ++i) {
    kill_server(i);
    ASSERT_TRUE(reached(i + 2, i + 1)) << "no start after end " << i << "\n" << [&] {
      std::lock_guard lock(mutex);
      return seen;
    }();
  }
  kill_server(4);
  // The last end's error, then the status that tells the restarts have stopped.
  ASSERT_TRUE(reached(5, 6));
  EXPECT_EQ(engine.status(),
            (llm::EngineStatus{llm::EngineStatus::Error{
                "L'IA locale s'est arrêtée de façon inattendue (signal 9). Après 3 redémarrages "
                "de suite, elle n'est plus relancée : démarre-la depuis les réglages de sorvel."}}));
  EXPECT_EQ(settled(), 5u);  // three restarts in a row, no fourth
  runtime.shutdown();
}

}  // namespace
}  // namespace sorvel::app
