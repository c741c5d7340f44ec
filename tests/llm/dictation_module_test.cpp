// The dictation module with the fake local server and the projector served over loopback:
// its notices, the download, the restart with "--mmproj", and two sessions at once.

#include "llm/dictation_module.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "fakes/file_server.hpp"
#include "llm/bring_up.hpp"
#include "llm/download.hpp"
#include "llm/engine.hpp"
#include "llm/local_server_fixture.hpp"
#include "settings/settings_store.hpp"

namespace sorvel::llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::read_file;
using testing::write_file;

// Exercises ensure_dictation_module against a fake local server and a loopback file server that
// serves the audio projector. The fixture sets up an Engine whose bring-up carries a projector
// descriptor hashed from 300 KiB of fixed bytes. It pre-installs the main model so that only the
// projector can be downloaded, and it records each status state and each notice under one mutex.
// Each test arranges three things before calling ensure_dictation_module: whether the projector is
// present, the fake server's scripted replies, and the engine's state. It then checks the argv
// recorded by the fake server, the file server's request log, and the collected notices and
// statuses.
struct DictationModuleTest : FakeServerDir {
  fakes::FileServer files;
  platform::KvStores stores{dir / "data-store"};
  platform::SecretBox secrets{dir / "secret.key"};
  settings::SettingsStore settings{stores, secrets, settings::BuildDefaults{}};
  platform::Runtime runtime;
  Engine engine;
  BringUpConfig config;
  // The projector descriptor's digest and size are computed from this string, so install_projector
  // and every route body must use this exact string for verification to pass.
  const std::string projector_bytes = std::string(300 * 1024, 'p');
  // Guards notices and statuses, which are appended both from the engine's status listener and
  // from ensure's notice callback; two tests call ensure from separate threads.
  std::mutex mutex;
  std::vector<std::string> notices;
  std::vector<std::string> statuses;

  DictationModuleTest() {
    dir.use_as_xdg_home();
    // Only the "state" key of each serialised status is kept, so tests compare sequences of state
    // names such as "starting" and "ready".
    engine.set_status_listener([this](const OrderedJson& status) {
      std::lock_guard lock(mutex);
      statuses.push_back(status["state"].get<std::string>());
    });
    platform::Sha256 sha;
    sha.update(projector_bytes.data(), projector_bytes.size());
    // The projector is fetched from the file server's /audio.gguf under AUDIO_PROJECTOR's file
    // name, with the digest and byte count of projector_bytes.
    config.projector = ModelFile{"projecteur", AUDIO_PROJECTOR.file, files.url("/audio.gguf"),
                                 platform::to_hex(sha.finish()), projector_bytes.size()};
    config.main_model = MAIN_MODEL;
    config.server_dir = server_dir;
    config.log_file = dir / "logs" / "llama-server.log";
    config.settings = &settings;
    // With no warm-up prompts and a fixed CPU reading, the default bring-up stays short; tests
    // that change config build the bring-up again with make_bring_up and set_bring_up.
    config.warm_up_prompts = [] { return std::vector<std::vector<Message>>{}; };
    config.cpu_usage = [](std::stop_token) { return std::optional<float>(3.0f); };
    engine.set_bring_up(make_bring_up(config));
    // Default script for the fake server: its reply body is "{}".
    write_file(server_dir / "fake-llama.json", R"({"replies":[{"body":"{}"}]})");
    write_file(model_path(), "modele");  // installed: the start does not download it
  }
  // The engine is stopped before the runtime shuts down, so a start task still held by the engine
  // ends with the runtime.
  ~DictationModuleTest() override {
    engine.stop();
    runtime.shutdown();
  }

  void install_projector() { write_file(audio_projector_path(), projector_bytes); }
  // The notice sink appends under the mutex; tests expect an empty string as the last notice once
  // the module is ready.
  Status ensure() {
    return ensure_dictation_module(engine, runtime, [this](const std::string& text) {
      std::lock_guard lock(mutex);
      notices.push_back(text);
    }, config.projector);
  }
  // The projector counts as loaded when "--mmproj" appears among the argv that the fake server
  // wrote to fake-llama-record.json.
  bool server_has_projector() {
    Json record = parse_json(read_file(server_dir / "fake-llama-record.json")).value();
    for (const auto& arg : record["argv"]) {
      if (arg == "--mmproj") return true;
    }
    return false;
  }
  // Counts every request for /audio.gguf since the fixture was built, which tells whether, and how
  // often, the projector was fetched.
  std::size_t projector_downloads() {
    std::size_t n = 0;
    for (const auto& r : files.requests()) n += r.path == "/audio.gguf" ? 1 : 0;
    return n;
  }
};

// With the projector on disk before the start, the server already runs with it, so ensure neither
// downloads nor restarts and emits only the final empty notice.
TEST_F(DictationModuleTest, PresentAndRunningWithItSaysNothingButTheFinalNotice) {
  install_projector();
  engine.start();
  ASSERT_TRUE(engine.audio());
  ASSERT_TRUE(ensure());
  EXPECT_EQ(notices, std::vector<std::string>{""});
}

TEST_F(DictationModuleTest, AStartThatHandedOverWithItIsNotWaitedForThroughItsWarmUp) {
  install_projector();
  // The start hands over a server with the projector, then stays in its warm-up.
  std::promise<void> in_warm_up, release;
  // Shared so that the warm-up lambda can hold the future by value and wait on it.
  auto released = release.get_future().share();
  // The warm-up signals that it has begun, then blocks until release is set; this holds the start
  // after its hand-over.
  config.warm_up_prompts = [&in_warm_up, released] {
    in_warm_up.set_value();
    released.wait();
    return std::vector<std::vector<Message>>{};
  };
  engine.set_bring_up(make_bring_up(config));
  ASSERT_TRUE(engine.spawn_start(runtime));
  in_warm_up.get_future().wait();
  // starting() and a Ready status at the same moment mean the server was handed over while the
  // start task is still running.
  ASSERT_TRUE(engine.starting());
  ASSERT_TRUE(engine.status().is<EngineStatus::Ready>());

  // Every moment after the first lies 200 s later: past the readiness deadline.
  const auto began = std::chrono::steady_clock::now();
  std::atomic<int> reads{0};
  // The first read returns began and every later read returns began plus 200 s, so any deadline
  // taken from the first read has already passed at the next check.
  auto clock = [&] { return began + (reads++ == 0 ? 0s : 200s); };
  auto module = ensure_dictation_module(engine, runtime, {}, config.projector, {}, clock);
  // Released only after ensure has returned, so its success shows that it did not wait for the
  // warm-up.
  release.set_value();
  EXPECT_TRUE(module) << module.error();
  EXPECT_TRUE(engine.audio());
}

TEST_F(DictationModuleTest, AServerHandedOverWithoutItIsRestartedAtOnceNotAfterItsWarmUp) {
  // The launch's start hands over a server without the projector, then stays in its warm-up:
  // its first request is never answered.
  write_file(server_dir / "fake-llama.json", R"({"replies":[{"hold":true}]})");
  config.warm_up_prompts = [] { return std::vector<std::vector<Message>>{{{"user", "Bonjour."}}}; };
  engine.set_bring_up(make_bring_up(config));
  ASSERT_TRUE(engine.spawn_start(runtime));
  // Polls in real time, at most 20 s, every 5 ms, until the server has been handed over.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !engine.status().is<EngineStatus::Ready>() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(engine.status().is<EngineStatus::Ready>());
  ASSERT_FALSE(engine.audio());
  // The first dictation has just downloaded the projector.
  install_projector();
  write_file(server_dir / "fake-llama.json", R"({"replies":[{"body":"{}"}]})");

  // Every moment after the first lies 200 s later: past the readiness deadline.
  const auto began = std::chrono::steady_clock::now();
  std::atomic<int> reads{0};
  auto clock = [&] { return began + (reads++ == 0 ? 0s : 200s); };
  // The warm-up is still hanging here; success under the 200 s clock shows the restart did not
  // wait for it to end.
  auto module = ensure_dictation_module(engine, runtime, {}, config.projector, {}, clock);
  EXPECT_TRUE(module) << module.error();
  EXPECT_TRUE(engine.audio());
  EXPECT_TRUE(server_has_projector());
}

TEST_F(DictationModuleTest, AStartThatHasNotHandedOverIsGivenUpAtTheDeadline) {
  install_projector();
  // The server never answers its health check: the start runs on, nothing is handed over.
  write_file(server_dir / "fake-llama.json", R"({"health":{"unready_ms":600000}})");
  ASSERT_TRUE(engine.spawn_start(runtime));
  while (!engine.starting()) std::this_thread::yield();
  const auto began = std::chrono::steady_clock::now();
  std::atomic<int> reads{0};
  auto clock = [&] { return began + (reads++ == 0 ? 0s : 200s); };
  auto module = ensure_dictation_module(engine, runtime, {}, config.projector, {}, clock);
  ASSERT_FALSE(module);
  EXPECT_EQ(module.error(), "L'IA locale met trop de temps à démarrer.");
  engine.stop();  // refuses the start's hand-over; the task ends with the runtime's stop
}

TEST_F(DictationModuleTest, AServerWithoutItRestartsWithIt) {
  // A 404 for the projector makes the start fall back to a server without it.
  files.route("/audio.gguf", {.status = 404});
  engine.start();  // no projector to be had: the server runs without it
  ASSERT_TRUE(engine.status().is<EngineStatus::Ready>());
  ASSERT_FALSE(server_has_projector());
  install_projector();
  // Cleared so that only the restart's states are counted.
  statuses.clear();
  ASSERT_TRUE(ensure());
  EXPECT_EQ(notices, (std::vector<std::string>{"L'IA locale redémarre avec le module de dictée…", ""}));
  // Stopped ("starting"), started again, ready once.
  ASSERT_FALSE(statuses.empty());
  EXPECT_EQ(statuses.front(), "starting");
  EXPECT_EQ(statuses.back(), "ready");
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "ready"), 1);
  EXPECT_TRUE(server_has_projector());
  EXPECT_TRUE(engine.audio());
}

TEST_F(DictationModuleTest, MissingWithNoServerDownloadsThenLoads) {
  // Chunks are paced at 20 ms; with the file server's 16 KiB chunks, 300 KiB gives about nineteen
  // of them, and so several progress notices.
  files.route("/audio.gguf", {.body = projector_bytes, .pace = 20ms});
  ASSERT_TRUE(ensure());
  // At least three notices: the opening download notice, the loading notice and the final empty
  // one; any notices between them are percentages.
  ASSERT_GE(notices.size(), 3u);
  EXPECT_EQ(notices.front(), "Téléchargement du module de dictée (557 Mo, une seule fois)…");
  EXPECT_EQ(notices[notices.size() - 2], "L'IA locale se charge…");
  EXPECT_EQ(notices.back(), "");
  // Checks only the middle notices: from the second notice up to the one before the loading
  // notice.
  for (std::size_t i = 1; i + 2 < notices.size(); ++i) {
    EXPECT_TRUE(notices[i].starts_with("Téléchargement du module de dictée : ")) << notices[i];
    EXPECT_TRUE(notices[i].ends_with(" % (557 Mo, une seule fois)…")) << notices[i];
  }
  EXPECT_EQ(read_file(audio_projector_path()), projector_bytes);
  EXPECT_TRUE(server_has_projector());
}

TEST_F(DictationModuleTest, RefusalsComeBeforeAnyDownload) {
  // Without the main model, ensure refuses before fetching anything, and it emits no notice.
  fs::remove(model_path());
  auto refused = ensure();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "La dictée utilise l'IA locale : installe-la depuis les réglages de sorvel.");
  EXPECT_EQ(projector_downloads(), 0u);
  EXPECT_TRUE(notices.empty());
}

TEST_F(DictationModuleTest, ACorruptDownloadIsTheRefusal) {
  // The body's digest does not match the descriptor, so verification fails.
  files.route("/audio.gguf", {.body = "ce n'est pas le projecteur"});
  auto refused = ensure();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Le fichier téléchargé est corrompu, recommence.");
}

TEST_F(DictationModuleTest, TwoSessionsAtOnceDownloadOnceAndRestartOnce) {
  // The first start finds no projector and runs without it; the route is then switched to the real
  // bytes at 5 ms per chunk, so the two ensure calls overlap during the download.
  files.route("/audio.gguf", {.status = 404});
  engine.start();
  ASSERT_FALSE(engine.audio());
  files.route("/audio.gguf", {.body = projector_bytes, .pace = 5ms});
  statuses.clear();
  Status first, second;
  std::thread a([&] { first = ensure(); });
  std::thread b([&] { second = ensure(); });
  a.join();
  b.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  EXPECT_EQ(projector_downloads(), 1u);
  // A single "ready" after the clear means the two sessions shared one restart.
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), "ready"), 1);  // one restart
  EXPECT_TRUE(server_has_projector());
}

}  // namespace
}  // namespace sorvel::llm
