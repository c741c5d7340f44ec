// The whole local engine against the real llama.cpp server and the tiny model: the
// bring-up from an empty data folder (the model served over loopback under a descriptor of its
// own size and digest), a streamed completion, a skill run through the command table, and last
// the dictation module's restart with the tiny audio projector and one local transcription.
// The tiny model gives the same short answer to every request, cut only by a smaller bound.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <sstream>
#include <thread>

#include "app/local_engine.hpp"
#include "base/runtime.hpp"
#include "commands/command_table.hpp"
#include "fakes/file_server.hpp"
#include "llm/bring_up.hpp"
#include "llm/dictation_module.hpp"
#include "llm/local_server_fixture.hpp"
#include "llm/transcription.hpp"
#include "settings/settings_store.hpp"
#include "skills/catalogue.hpp"
#include "skills/prompts.hpp"
#include "stats/stats.hpp"
#include "support/command_bed.hpp"
#include "support/temp_dir.hpp"

namespace sorvel::llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The prompt sizes the server logged, one per request ("prompt eval time = … / N tokens").
std::vector<int> logged_prompt_sizes(const std::string& log) {
  const std::string mark = "prompt eval time =";
  std::vector<int> sizes;
  for (auto at = log.find(mark); at != std::string::npos; at = log.find(mark, at + 1)) {
    const auto slash = log.find('/', at);
    if (slash == std::string::npos) break;
    sizes.push_back(std::atoi(log.c_str() + slash + 1));
  }
  return sizes;
}

// One second of a 440 Hz tone at 16 kHz: the tiny model understands nothing anyway.
std::vector<float> one_second_tone() {
  std::vector<float> samples(16000);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float t = static_cast<float>(i) / 16000.0f;
    samples[i] = 0.25f * std::sin(2.0f * std::numbers::pi_v<float> * 440.0f * t);
  }
  return samples;
}

// One application's worth of services, shared by the tests of this file: the server starts
// once.
struct Lab {
  testing::TempDir dir;
  fakes::FileServer files;
  platform::KvStores stores{dir / "data-store"};
  platform::SecretBox secrets{dir / "secret.key"};
  settings::SettingsStore settings{stores, secrets, settings::BuildDefaults{}};
  skills::SkillRegistry skill_registry{dir / "data"};
  stats::Stats stats{stores, [](std::string_view, std::string_view, OrderedJson) {}, [] {}};
  platform::Runtime runtime;
  Engine engine;
  // Not to be had over loopback: the first start runs without it.
  ModelFile projector;
  commands::Registry registry = commands::build_registry();
  testing::CommandBed bed;
  commands::Context context{.settings = settings, .runtime = runtime, .engine = engine,
                            .stats = stats, .skills = skill_registry, .autostart = bed.autostart,
                            .total_ram_gb = [] { return 16.0; }};
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, std::string>> statuses;
  // The moment the bring-up last read its clock: a status is paired with the moment that
  // decided it.
  std::atomic<Clock::time_point> moment{};
  std::atomic<int> bring_ups{0};

  Lab(const fs::path& server_dir, const fs::path& model) {
    dir.use_as_xdg_home();
    std::string bytes = testing::read_file(model);
    files.route("/tiny.gguf", {.body = bytes});
    BringUpConfig config;
    config.main_model = ModelFile{"tiny", MAIN_MODEL.file, files.url("/tiny.gguf"),
                                  sha256_file(model).value(), bytes.size()};
    projector = ModelFile{"audio", AUDIO_PROJECTOR.file, files.url("/absent.gguf"),
                          std::string(64, '0'), 1000};
    config.projector = projector;
    config.server_dir = server_dir;
    config.log_file = log_file();
    config.settings = &settings;
    config.warm_up_prompts = [this] { return skills::warm_up_prompts(skill_registry); };
    // The test machine may be busy with other suites; the measurement itself is what counts.
    config.cpu_usage = [](std::stop_token) { return std::optional<float>(0.0f); };
    config.clock = [this] {
      const auto now = Clock::now();
      moment = now;
      return now;
    };
    // The application's wiring first (its restart of a server that ended while kept ready),
    // then this test's own bring-up in place of the real files' one.
    app::SetupHooks hooks;
    app::install_local_engine(engine, runtime, settings, {}, hooks);
    auto bring_up = make_bring_up(std::move(config));
    engine.set_bring_up([this, bring_up](Engine& e, std::stop_token stop) {
      ++bring_ups;
      return bring_up(e, stop);
    });
    engine.set_status_listener([this](const OrderedJson& status) {
      std::lock_guard lock(mutex);
      statuses.emplace_back(moment.load(), dump_json(status));
    });
    (void)settings.update_settings([](settings::Settings& s) { s.engine_mode = settings::EngineMode::Local; });
    skill_registry.reload_skills();
  }
  ~Lab() {
    engine.stop();
    runtime.shutdown();
  }

  commands::Answer call(const std::string& name, Json args,
                        std::function<Result<commands::ChannelSink>(const Json&)> channel = {}) {
    std::promise<commands::Answer> answer;
    auto future = answer.get_future();
    registry.invoke_handler(context, commands::Call{name, std::move(args), "popup",
                                                    [&](commands::Answer a) { answer.set_value(std::move(a)); },
                                                    std::move(channel)});
    return future.get();
  }

  fs::path log_file() const { return dir / "logs" / "llama-server.log"; }
  // The logged prompt sizes once there are more than `known`; the timing line of a request may
  // follow the end of its stream by a moment.
  std::vector<int> prompt_sizes_after(std::size_t known) const {
    std::vector<int> sizes = logged_prompt_sizes(testing::read_file(log_file()));
    for (int i = 0; i < 200 && sizes.size() <= known; ++i) {
      std::this_thread::sleep_for(50ms);
      sizes = logged_prompt_sizes(testing::read_file(log_file()));
    }
    return sizes;
  }

  bool wait_until_started(std::chrono::seconds limit) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (!engine.starting() && engine.status().is<EngineStatus::Ready>()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

class LocalEngine : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const char* d = std::getenv("SORVEL_LLAMA_SERVER_DIR");
    const char* m = std::getenv("SORVEL_TINY_MODEL");
    if (d == nullptr || m == nullptr || !fs::exists(fs::path(d) / "llama-server") || !fs::exists(m)) {
      return;
    }
    lab_ = new Lab(d, m);
  }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }
  void SetUp() override {
    if (lab_ == nullptr) {
      GTEST_SKIP() << "llama-server or the tiny model is missing: run scripts/setup-llama.sh";
    }
  }
  // Ready, whichever test runs first.
  void ready() {
    ASSERT_TRUE(lab_->engine.ensure_ready(lab_->runtime)) << lab_->engine.status().serialize().dump();
  }
  static Lab* lab_;
};
Lab* LocalEngine::lab_ = nullptr;

TEST_F(LocalEngine, BringsItselfUpFromAnEmptyDataFolderWarmsUpAndMeasures) {
  Lab& lab = *lab_;
  auto status = lab.call("engine_status", Json::object());
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["state"], "missing");

  ASSERT_TRUE(lab.call("engine_prepare", Json::object()));
  while (lab.bring_ups == 0) std::this_thread::sleep_for(1ms);
  const auto tasks = lab.runtime.running_tasks();
  // A second preparation while the first runs spawns nothing more.
  ASSERT_TRUE(lab.call("engine_prepare", Json::object()));
  EXPECT_EQ(lab.runtime.running_tasks(), tasks);
  ASSERT_TRUE(lab.wait_until_started(240s)) << testing::read_file(lab.log_file());
  EXPECT_EQ(lab.bring_ups.load(), 1);

  std::vector<std::pair<Clock::time_point, std::string>> seen;
  {
    std::lock_guard lock(lab.mutex);
    seen = lab.statuses;
  }
  ASSERT_GE(seen.size(), 3u);
  std::size_t i = 0;
  for (; i < seen.size() && seen[i].second.find("\"downloading\"") != std::string::npos; ++i) {
    if (i > 0) {
      EXPECT_GE(seen[i].first - seen[i - 1].first, 250ms);
    }
  }
  ASSERT_GE(i, 1u);
  EXPECT_TRUE(seen[0].second.starts_with(R"({"state":"downloading","downloaded":0,)")) << seen[0].second;
  ASSERT_EQ(seen.size(), i + 2);
  EXPECT_EQ(seen[i].second, R"({"state":"starting"})");
  EXPECT_EQ(seen[i + 1].second, R"({"state":"ready"})");

  EXPECT_TRUE(fs::exists(model_path()));
  auto speed = lab.settings.load_settings().local_speed;
  ASSERT_TRUE(speed) << "the speed measurement stored nothing";
  EXPECT_EQ(speed->model, "gemma-4-E2B_q4_0-it.gguf");
  EXPECT_GT(speed->tokens_per_second, 0.0);
}

TEST_F(LocalEngine, CompleteStreamsALocalAnswerPieceByPiece) {
  ready();
  Lab& lab = *lab_;
  std::vector<std::string> events;
  std::vector<std::string> pieces;
  auto answer = lab.engine.complete(
      lab.runtime, lab.settings.load_settings(), false, {{"user", "Bonjour."}}, 0.0f, 16,
      [&](const RunEvent& e) {
        events.push_back(dump_json(e.serialize()));
        if (auto* d = std::get_if<RunEvent::Delta>(&e.value)) pieces.push_back(d->text);
      });
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(events.front(), R"({"type":"engine","kind":"local"})");
  EXPECT_GE(pieces.size(), 2u);
  std::string joined;
  for (const auto& p : pieces) joined += p;
  EXPECT_EQ(*answer, joined);
}

TEST_F(LocalEngine, RunCorrigerStreamsDeltasThenDoneThenAnswersAndRecordsTheUse) {
  ready();
  Lab& lab = *lab_;
  std::mutex mutex;
  std::vector<OrderedJson> messages;
  auto channel = [&](const Json&) -> Result<commands::ChannelSink> {
    return commands::ChannelSink{[&](OrderedJson m) {
      std::lock_guard lock(mutex);
      messages.push_back(std::move(m));
      return true;
    }};
  };
  auto answer = lab.call("run",
                         {{"request", {{"skill", "corriger"}, {"text", "Bonjour, je vais bien."}}},
                          {"onEvent", 1}},
                         channel);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages.front().dump(), R"({"type":"engine","kind":"local"})");
  EXPECT_EQ(messages.back().dump(), R"({"type":"done"})");
  for (std::size_t i = 1; i + 1 < messages.size(); ++i) EXPECT_EQ(messages[i]["type"], "delta");

  Json file = parse_json(testing::read_file(lab.dir / "data-store" / "stats.json")).value();
  ASSERT_EQ(file["days"].size(), 1u);
  const Json& day = file["days"].begin().value();
  EXPECT_EQ(day["texts"], (Json{{"corriger", 1}}));
  EXPECT_EQ(day["local"], 1);
  EXPECT_EQ(day["secondsSaved"], 4.0);  // the four words of the selection
  EXPECT_EQ(file["lifetime"]["count"], 1);
}

// Next to last: the server it leaves runs with the projector.
TEST_F(LocalEngine, DictationRestartsTheServerWithTheProjectorThenTranscribesLocally) {
  const char* tiny_projector = std::getenv("SORVEL_TINY_AUDIO_PROJECTOR");
  if (tiny_projector == nullptr || !fs::exists(tiny_projector)) {
    GTEST_SKIP() << "the tiny audio projector is missing: run scripts/setup-llama.sh";
  }
  ASSERT_NO_FATAL_FAILURE(ready());
  Lab& lab = *lab_;
  ASSERT_TRUE(lab.wait_until_started(240s));
  ASSERT_FALSE(lab.engine.audio());
  fs::create_directories(audio_projector_path().parent_path());
  fs::copy_file(tiny_projector, audio_projector_path(), fs::copy_options::overwrite_existing);
  {
    std::lock_guard lock(lab.mutex);
    lab.statuses.clear();
  }

  std::vector<std::string> notices;
  auto module = ensure_dictation_module(
      lab.engine, lab.runtime, [&](const std::string& text) { notices.push_back(text); },
      lab.projector);
  ASSERT_TRUE(module) << module.error() << testing::read_file(lab.log_file());
  EXPECT_EQ(notices, (std::vector<std::string>{"L'IA locale redémarre avec le module de dictée…", ""}));
  EXPECT_TRUE(lab.engine.audio());
  // The new server's warm-up and measurement end first: the transcription is its last request.
  ASSERT_TRUE(lab.wait_until_started(240s));
  {
    std::lock_guard lock(lab.mutex);
    ASSERT_FALSE(lab.statuses.empty());
    EXPECT_EQ(lab.statuses.front().second, R"({"state":"starting"})");
    EXPECT_EQ(lab.statuses.back().second, R"({"state":"ready"})");
    EXPECT_EQ(std::count_if(lab.statuses.begin(), lab.statuses.end(),
                            [](const auto& s) { return s.second == R"({"state":"ready"})"; }),
              1);
  }
  const std::string started = testing::read_file(lab.log_file());
  EXPECT_NE(started.find("loaded multimodal model, '" + audio_projector_path().string() + "'"),
            std::string::npos)
      << started;
  const std::size_t requests_before = logged_prompt_sizes(started).size();

  std::vector<std::string> pieces;
  auto text = transcribe_segment(lab.engine, lab.settings.load_settings(), one_second_tone(),
                                 /*cloud=*/false,
                                 [&](std::string_view piece) { pieces.emplace_back(piece); });
  ASSERT_TRUE(text) << text.error().text << testing::read_file(lab.log_file());
  EXPECT_GE(pieces.size(), 2u);
  std::string joined;
  for (const auto& p : pieces) joined += p;
  EXPECT_EQ(*text, joined);

  // The server decoded the audio: its 30 s window became 750 embeddings ahead of the
  // instruction's few dozen tokens.
  const std::vector<int> sizes = lab.prompt_sizes_after(requests_before);
  ASSERT_EQ(sizes.size(), requests_before + 1) << testing::read_file(lab.log_file());
  EXPECT_GT(sizes.back(), 750);
}

// A server that stops answering during a run (stopped, stuck) ends the run in French and is
// started again as after a crash.
TEST_F(LocalEngine, AServerThatStopsAnsweringEndsTheRunAndIsStartedAgain) {
  ASSERT_NO_FATAL_FAILURE(ready());
  Lab& lab = *lab_;
  (void)lab.settings.update_settings([](settings::Settings& s) { s.keep_local_ready = true; });
  ASSERT_TRUE(lab.wait_until_started(600s));
  const auto stopped = server_child();
  ASSERT_TRUE(stopped);
  const int before = lab.bring_ups.load();
  lab.engine.set_hang_bound(5s);
  bool paused = false;
  auto answer = lab.engine.complete(
      lab.runtime, lab.settings.load_settings(), false, {{"user", "Raconte une longue histoire."}},
      0.0f, 2000, [&](const RunEvent& e) {
        if (std::holds_alternative<RunEvent::Delta>(e.value) && !paused) {
          paused = true;
          ::kill(*stopped, SIGSTOP);
        }
      });
  lab.engine.set_hang_bound(kHangBound);
  if (answer) ::kill(*stopped, SIGCONT);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), (ChatError{ChatError::Kind::Unavailable, "L'IA locale ne répond plus.", true}));
  EXPECT_NE(::kill(*stopped, 0), 0) << "the hung server still runs";
  ASSERT_TRUE(lab.wait_until_started(600s));
  EXPECT_EQ(lab.bring_ups.load(), before + 1);
  const auto restarted = server_child();
  ASSERT_TRUE(restarted);
  EXPECT_NE(*restarted, *stopped);
}

// Last: a server killed from outside is seen at once, and started again while kept ready.
TEST_F(LocalEngine, AKilledServerLeavesReadyAndIsStartedAgainWhileKeptReady) {
  ASSERT_NO_FATAL_FAILURE(ready());
  Lab& lab = *lab_;
  (void)lab.settings.update_settings([](settings::Settings& s) { s.keep_local_ready = true; });
  const auto killed = server_child();
  ASSERT_TRUE(killed);
  const int before = lab.bring_ups.load();
  {
    std::lock_guard lock(lab.mutex);
    lab.statuses.clear();
  }
  ASSERT_EQ(::kill(*killed, SIGKILL), 0);
  // The error status, then the keep-ready start: starting, ready (its warm-up may go on).
  const auto until = Clock::now() + 600s;
  while (Clock::now() < until &&
         !(lab.bring_ups.load() > before && lab.engine.status().is<EngineStatus::Ready>())) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(lab.bring_ups.load(), before + 1);
  {
    std::lock_guard lock(lab.mutex);
    ASSERT_GE(lab.statuses.size(), 3u);
    EXPECT_EQ(lab.statuses[0].second,
              R"({"state":"error","message":"L'IA locale s'est arrêtée de façon inattendue (signal 9)."})");
    EXPECT_EQ(lab.statuses[1].second, R"({"state":"starting"})");
    EXPECT_EQ(lab.statuses.back().second, R"({"state":"ready"})");
  }
  const auto restarted = server_child();
  ASSERT_TRUE(restarted);
  EXPECT_NE(*restarted, *killed);
}

}  // namespace
}  // namespace sorvel::llm
