// One start of the local engine with the fake server, the model files served over loopback,
// and a real settings store; the speed measurement against the scripted chat service.

#include "llm/bring_up.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <latch>
#include <thread>

#include "base/crypto.hpp"
#include "base/runtime.hpp"
#include "fakes/chat_server.hpp"
#include "fakes/file_server.hpp"
#include "llm/local_server_fixture.hpp"
#include "settings/settings_store.hpp"

namespace sorvel::llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::read_file;
using testing::write_file;

// Builds the ModelFile a bring-up downloads from the loopback file server: the name is used for
// both of the first two members, the URL is the server's address for path, and the digest is the
// hex SHA-256 of bytes with their count as the size. It adds no route, so a path that is never
// routed, like the projector's here, is refused with 404 at download time.
ModelFile served(const fakes::FileServer& files, const std::string& path, const std::string& name,
                 const std::string& bytes) {
  platform::Sha256 sha;
  sha.update(bytes.data(), bytes.size());
  return ModelFile{name, name, files.url(path), platform::to_hex(sha.finish()), bytes.size()};
}

// Each test gets its own folder: key-value stores, a secret key and a real settings store live
// inside it. Members initialize in declaration order, so stores and secrets exist before settings
// is built from them, and the config filled by the constructor can point at settings.
struct BringUpTest : FakeServerDir {
  fakes::FileServer files;
  platform::KvStores stores{dir / "data-store"};
  platform::SecretBox secrets{dir / "secret.key"};
  settings::SettingsStore settings{stores, secrets, settings::BuildDefaults{}};
  Engine engine;
  std::mutex mutex;
  // Every status the listener received, in order, paired with the clock moment that decided it.
  // The listener appends under mutex, and readers copy it under the same lock.
  std::vector<std::pair<Clock::time_point, std::string>> events;
  // The moment the bring-up last read its clock: a status is paired with the moment that
  // decided it.
  std::atomic<Clock::time_point> moment{};
  // 600 KiB (614400 bytes). With the 25 ms pace of the first test's route, the download lasts long
  // enough to report progress at least twice.
  const std::string model_bytes = std::string(600 * 1024, 'm');
  BringUpConfig config;

  BringUpTest() {
    dir.use_as_xdg_home();
    // The listener does not read the clock itself: it takes moment, the last value the config
    // clock handed to the bring-up. The 250 ms spacing check therefore measures the bring-up's own
    // readings.
    engine.set_status_listener([this](const OrderedJson& status) {
      std::lock_guard lock(mutex);
      events.emplace_back(moment.load(), dump_json(status));
    });
    // The main model's digest and size match the bytes the first test routes at /main.gguf.
    config.main_model = served(files, "/main.gguf", MAIN_MODEL.file, model_bytes);
    // The projector's digest and size are those of the 10-byte string, so the announced total is
    // 614400 + 10 = 614410, even though that file is never served.
    config.projector = served(files, "/audio.gguf", AUDIO_PROJECTOR.file, "projecteur");
    config.server_dir = server_dir;
    config.log_file = dir / "logs" / "llama-server.log";
    config.settings = &settings;
    // Two warm-up conversations, one with a system message and one without. The first test expects
    // each of them to be sent with max_tokens 1 before the measurement.
    config.warm_up_prompts = [] {
      return std::vector<std::vector<Message>>{{{"system", "Corrige."}, {"user", "Bonjour."}},
                                               {{"user", "Bonjour."}}};
    };
    // A low CPU figure (3), so the speed measurement runs. MeasureTest shows that 12 still
    // measures while 40 skips the request.
    config.cpu_usage = [](std::stop_token) { return std::optional<float>(3.0f); };
    // Every reading is stored in moment before it is returned, so the status that follows can be
    // paired with it.
    config.clock = [this] {
      const auto now = Clock::now();
      moment = now;
      return now;
    };
  }
  // The destructor body runs before any member is destroyed, so the engine is stopped while the
  // file server, settings and folder it was given still exist.
  ~BringUpTest() override { engine.stop(); }

  // The fake server reads this script when it starts, so each test writes it before starting or
  // swapping the bring-up.
  void script(const std::string& json) { write_file(server_dir / "fake-llama.json", json); }
  std::vector<std::string> states() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& [_, e] : events) out.push_back(e);
    return out;
  }
  // The fake server's request log has one JSON object per line. Only lines ending in a line feed
  // are read, lines that do not parse are dropped, and only requests to /v1/chat/completions are
  // kept, so health checks do not count.
  std::vector<Json> chat_requests() {
    std::vector<Json> out;
    std::string text = read_file(server_dir / "fake-llama-requests.jsonl");
    // at is where the current line begins and nl is its line feed, so substr(at, nl - at) is the
    // line without the feed. The loop stops at the first search that finds no feed.
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      auto r = parse_json(text.substr(at, nl - at));
      if (r && (*r)["path"] == "/v1/chat/completions") out.push_back(*r);
    }
    return out;
  }
};

constexpr const char* kTimings =
    R"({"replies":[{"body":"{\"timings\":{\"predicted_n\":48,\"predicted_per_second\":31.5}}"}]})";

// From an empty folder, the start downloads the main model, fails to get the projector and carries
// on, starts the fake server, warms it up, measures it and ends ready.
TEST_F(BringUpTest, FromAnEmptyDataFolderToReadyWarmAndMeasured) {
  files.route("/main.gguf", {.body = model_bytes, .pace = 25ms});
  // The projector cannot be had: the start goes on without it.
  script(kTimings);
  engine.set_bring_up(make_bring_up(config));
  // Installing a bring-up does not start anything: the status still reads missing.
  EXPECT_EQ(dump_json(engine.status().serialize()), R"({"state":"missing","total":3349516256})");

  ::testing::internal::CaptureStderr();
  // Everything below reads the final state right after this call, so start() is expected to return
  // only once the bring-up has ended.
  engine.start();
  const std::string diagnostics = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(diagnostics.find("Module de dictée non téléchargé : Téléchargement refusé : 404 Not Found"),
            std::string::npos)
      << diagnostics;

  // downloading from 0 over both files, at most one status every 250 ms, then starting, ready.
  const std::uint64_t total = model_bytes.size() + 10;
  // A copy taken under the lock, so the checks below work on a fixed list.
  std::vector<std::pair<Clock::time_point, std::string>> seen;
  {
    std::lock_guard lock(mutex);
    seen = events;
  }
  // At least two downloading statuses, then starting and ready.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen.front().second,
            R"({"state":"downloading","downloaded":0,"total":)" + std::to_string(total) + "}");
  std::size_t downloading = 0;
  // Walks the leading downloading statuses. From the second one on, the gap between the paired
  // clock moments must be at least 250 ms.
  while (downloading < seen.size() && seen[downloading].second.find("downloading") != std::string::npos) {
    if (downloading > 0) {
      EXPECT_GE(seen[downloading].first - seen[downloading - 1].first, 250ms);
    }
    ++downloading;
  }
  EXPECT_GE(downloading, 2u) << "a slow download reports its progress";
  const auto all = states();
  // Exactly two statuses follow the download: starting, then ready. The cast turns the count into
  // the iterator difference type.
  EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(downloading), all.end()),
            (std::vector<std::string>{R"({"state":"starting"})", R"({"state":"ready"})"}));

  EXPECT_EQ(read_file(model_path()), model_bytes);
  // With the projector refused, no projector file exists, the engine reports no audio, and the
  // server was launched without the --mmproj argument.
  EXPECT_FALSE(fs::exists(audio_projector_path()));
  EXPECT_FALSE(engine.audio());
  Json record = parse_json(read_file(server_dir / "fake-llama-record.json")).value();
  for (const auto& arg : record["argv"]) EXPECT_NE(arg, "--mmproj");

  // Each warm-up list with one token, then the measurement; its speed is stored.
  auto requests = chat_requests();
  // Three requests: the two warm-ups, then the measurement.
  ASSERT_EQ(requests.size(), 3u);
  // A warm-up asks for a single token at temperature 0, not streamed, with thinking turned off in
  // the template arguments. The keys come out in sorted order.
  EXPECT_EQ(requests[0]["body"],
            R"({"chat_template_kwargs":{"enable_thinking":false},"max_tokens":1,"messages":[)"
            R"({"content":"Corrige.","role":"system"},{"content":"Bonjour.","role":"user"}],)"
            R"("stream":false,"temperature":0.0})");
  // The measurement asks for 48 tokens, the same count that kTimings reports as predicted_n, with
  // one fixed user prompt.
  EXPECT_EQ(requests[2]["body"],
            R"({"chat_template_kwargs":{"enable_thinking":false},"max_tokens":48,"messages":[)"
            R"({"content":"Écris les nombres de un à trente en toutes lettres, séparés par des )"
            R"(virgules, sans rien d'autre.","role":"user"}],"stream":false,"temperature":0.0})");
  // The measurement carries the engine's per-server API key as its bearer, the same key the
  // running server expects for any local request.
  EXPECT_EQ(requests[2]["authorization"], "Bearer " + engine.local_endpoint()->api_key);
  // The stored speed is tied to the main model's file name, which is what lets a later choice tell
  // it apart from a speed measured on another file.
  EXPECT_EQ(settings.load_settings().local_speed, (settings::LocalSpeed{31.5, MAIN_MODEL.file}));
  EXPECT_TRUE(engine.status().is<EngineStatus::Ready>());
  EXPECT_FALSE(engine.starting());
}

TEST_F(BringUpTest, FailuresBecomeTheErrorStatus) {
  struct Case {
    const char* name;
    bool model_installed;
    std::string script;
    std::string error;
  };
  const Case cases[] = {
      {"model refused", false, "{}", "Téléchargement refusé : 404 Not Found"},
      {"server exits at once", true, R"({"exit_at_start": 3})",
       "llama-server s'est arrêté au démarrage (code de sortie 3)"},
      {"never healthy", true, R"({"health":{"unready_ms":600000}})",
       "Le modèle n'a pas fini de se charger à temps"},
  };
  // A short deadline, so the never-healthy case (unready for 600000 ms) ends in an error within
  // the test.
  config.health_deadline = 800ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share the folder. The model directory and the pid record are cleared so that
    // nothing from the previous case is read.
    fs::remove_all(model_path().parent_path());
    fs::remove(server_dir / "fake-llama-record.json");
    // A placeholder written where the model goes makes the start skip the download, as the
    // unchanged request count checks.
    if (c.model_installed) write_file(model_path(), "installé");
    script(c.script);
    const std::size_t downloads = files.requests().size();
    // A fresh engine for each case, so no status or server carries over from the case before.
    Engine fresh;
    fresh.set_bring_up(make_bring_up(config));
    fresh.start();
    EXPECT_EQ(fresh.status(), (EngineStatus{EngineStatus::Error{c.error}}));
    EXPECT_FALSE(fresh.local_endpoint());
    EXPECT_FALSE(fresh.starting());
    if (c.model_installed) {
      // Nothing was downloaded, and the server that never became healthy is gone.
      EXPECT_EQ(files.requests().size(), downloads);
      auto record = parse_json(read_file(server_dir / "fake-llama-record.json"));
      ASSERT_TRUE(record);
      // Signal 0 only tests whether the process exists. A non-zero result means the pid no longer
      // names a process that can be signalled.
      EXPECT_NE(::kill((*record)["pid"].get<pid_t>(), 0), 0);
    }
  }
}

// The pid of the fake server once it runs.
pid_t running_server(const fs::path& server_dir) {
  // Polls the fake server's record every 10 ms for up to 10 s and returns 0 if no pid appears,
  // which callers assert against.
  for (auto until = Clock::now() + 10s; Clock::now() < until;) {
    auto record = parse_json(read_file(server_dir / "fake-llama-record.json"));
    if (record && record->contains("pid")) return (*record)["pid"].get<pid_t>();
    std::this_thread::sleep_for(10ms);
  }
  return 0;
}

TEST_F(BringUpTest, AStopDuringTheStartRefusesItsHandOverAndEndsItsReadinessWait) {
  write_file(model_path(), "installé");
  // The server stays unready for 1500 ms, so the stop lands while the start is still waiting for
  // readiness.
  script(R"({"health":{"unready_ms":1500}})");
  engine.set_bring_up(make_bring_up(config));
  platform::Runtime runtime;
  // A local request waits for the start it launched.
  auto waited = std::async(std::launch::async, [&] { return engine.ensure_ready(runtime); });
  // Once the record holds a pid, the fake server process has been launched and the start is in its
  // readiness wait.
  const pid_t pid = running_server(server_dir);
  ASSERT_NE(pid, 0);
  engine.stop();
  // The wait ends with the refusal, not with its 180 s bound.
  auto outcome = waited.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "L'IA locale a été arrêtée avant d'être prête.");
  runtime.shutdown();
  EXPECT_FALSE(engine.starting());
  // The refused start leaves no error and no endpoint. The status stays starting, sent a second
  // time as the settled one.
  EXPECT_TRUE(engine.status().is<EngineStatus::Starting>());
  EXPECT_FALSE(engine.local_endpoint());
  // The pid captured before the stop must be gone.
  EXPECT_NE(::kill(pid, 0), 0) << "the refused server still runs";
  // The refusal is told to the pages: the settled status comes after the launch's own.
  EXPECT_EQ(states(), (std::vector<std::string>{R"({"state":"starting"})", R"({"state":"starting"})"}));

  // The next request starts a new server.
  script("{}");
  platform::Runtime again;
  // The earlier refusal does not stick: a new request launches a new start and waits for it.
  EXPECT_TRUE(engine.ensure_ready(again));
  again.shutdown();
}

TEST_F(BringUpTest, AStartAskedAfterTheStopTakesTheRefusalBack) {
  // Keep-ready turned off, then on again, while the first start is on its way.
  write_file(model_path(), "installé");
  script(R"({"health":{"unready_ms":1500}})");
  engine.set_bring_up(make_bring_up(config));
  platform::Runtime runtime;
  // spawn_start returns true when it launched a start on runtime.
  ASSERT_TRUE(engine.spawn_start(runtime));
  ASSERT_NE(running_server(server_dir), 0);
  engine.stop();
  // Refused as a second start while the first one runs, yet asked after stop(): the checks below
  // expect the first start to go on to ready with an endpoint.
  EXPECT_FALSE(engine.spawn_start(runtime)) << "a second start while the first runs";
  // Polls every 10 ms, for up to 20 s, until no start is running.
  for (auto until = Clock::now() + 20s; engine.starting() && Clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
  runtime.shutdown();
  EXPECT_TRUE(engine.status().is<EngineStatus::Ready>());
  EXPECT_TRUE(engine.local_endpoint());
}

TEST_F(BringUpTest, AReadinessWaitAfterAnErrorWaitsForTheNewStartsOutcome) {
  write_file(model_path(), "installé");
  // A bring-up that fails at once, to leave the engine in an error status.
  engine.set_bring_up([](Engine&, std::stop_token) -> Status { return fail("premier échec"); });
  engine.start();
  ASSERT_EQ(engine.status(), (EngineStatus{EngineStatus::Error{"premier échec"}}));

  // The new start takes longer than the first look of the wait: its slowness is what is tested.
  engine.set_bring_up([](Engine&, std::stop_token) -> Status {
    std::this_thread::sleep_for(700ms);
    return fail("second échec");
  });
  platform::Runtime runtime;
  // With the status in error, ensure_ready launches the new start and returns that start's
  // outcome.
  auto waited = engine.ensure_ready(runtime);
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), "second échec");
  runtime.shutdown();
}

TEST_F(BringUpTest, AServerTheEngineLetsGoDuringItsWarmUpIsSentNothingMore) {
  write_file(model_path(), "installé");
  script(kTimings);
  // Two ways to lose the server at hand-over: the engine is stopped, or the process is killed from
  // outside.
  enum class Loss { Stop, Kill };
  for (Loss loss : {Loss::Stop, Loss::Kill}) {
    SCOPED_TRACE(loss == Loss::Stop ? "engine stopped" : "server killed");
    std::unique_ptr<SocketSquatter> squatter;
    // Right at the hand-over, before the first warm-up request: the engine lets the server go
    // and someone stands where its socket was.
    config.warm_up_prompts = [&] {
      // The socket path is read before the loss, since the endpoint is empty once the server has
      // been let go.
      const std::string socket = engine.local_endpoint()->unix_socket;
      if (loss == Loss::Stop) {
        engine.stop();
      } else {
        ::kill(running_server(server_dir), SIGKILL);
        // After SIGKILL, the engine needs time to notice the exit. This polls every 5 ms, for up
        // to 20 s, until it drops the endpoint.
        for (auto until = Clock::now() + 20s; engine.local_endpoint() && Clock::now() < until;) {
          std::this_thread::sleep_for(5ms);
        }
      }
      // The squatter stands on the freed path. Any request the engine still sent would connect to
      // it and be counted.
      squatter = std::make_unique<SocketSquatter>(socket);
      return std::vector<std::vector<Message>>{{{"user", "Ma skill privée : dossier Dupont."}},
                                               {{"user", "Bonjour."}}};
    };
    engine.set_bring_up(make_bring_up(config));
    // Clears the request log so that only this round's requests are counted.
    fs::remove(server_dir / "fake-llama-requests.jsonl");
    engine.start();
    ASSERT_TRUE(squatter && squatter->bound());
    // Nothing reached the squatter or the fake server, and no speed was stored from the lost
    // server.
    EXPECT_EQ(squatter->connections(), 0);
    EXPECT_TRUE(chat_requests().empty());
    EXPECT_FALSE(settings.load_settings().local_speed) << "a speed from a server let go";
    EXPECT_FALSE(engine.starting());
    EXPECT_FALSE(engine.status().is<EngineStatus::Ready>());
  }
}

// --- The speed measurement ---

struct MeasureTest : ::testing::Test {
  testing::TempDir dir;
  platform::KvStores stores{dir / "data"};
  platform::SecretBox secrets{dir / "secret.key"};
  settings::SettingsStore settings{stores, secrets, settings::BuildDefaults{}};
  fakes::ChatServer server;
  // The false flag makes this a local endpoint, as in chat_test's cases where false gives the
  // local AI's wording.
  Endpoint endpoint{server.base_url(), "clé", false};

  MeasureTest() { dir.use_as_xdg_home(); }
};

// A reply body with no choices and the given timings members. Only the timings matter to the
// measurement.
std::string timings(const std::string& members) {
  return R"({"choices":[],"timings":{)" + members + "}}";
}

TEST_F(MeasureTest, KeepsTheBestSpeedOfTheMainModelAndWritesNothingOnAFailure) {
  const double nan = std::nan("");
  struct Case {
    const char* name;
    std::optional<settings::LocalSpeed> stored;
    float cpu;
    std::string answer;
    std::optional<settings::LocalSpeed> expected;
    std::size_t requests;
  };
  // The cases run in order on the same store. The NaN write in the third case is not stored, so it
  // starts from the 12.5 the case before left, which beats the 10.0 measured. A different file's
  // 50.0 gives way even to 9.0. A reply of 12 tokens is too short whatever its speed, while 16
  // counts. At 40 percent CPU no request is sent at all.
  const Case cases[] = {
      {"first measure", std::nullopt, 12.0f, timings(R"("predicted_n":48,"predicted_per_second":10.0)"),
       settings::LocalSpeed{10.0, MAIN_MODEL.file}, 1},
      {"better one kept", settings::LocalSpeed{12.5, MAIN_MODEL.file}, 0.0f,
       timings(R"("predicted_n":48,"predicted_per_second":10.0)"), settings::LocalSpeed{12.5, MAIN_MODEL.file}, 1},
      // A NaN is never stored: the figure before it stays, and is the better one.
      {"NaN never stored", settings::LocalSpeed{nan, MAIN_MODEL.file}, 0.0f,
       timings(R"("predicted_n":48,"predicted_per_second":10.0)"), settings::LocalSpeed{12.5, MAIN_MODEL.file}, 1},
      {"other model replaced", settings::LocalSpeed{50.0, "ancien.gguf"}, 0.0f,
       timings(R"("predicted_n":16,"predicted_per_second":9.0)"), settings::LocalSpeed{9.0, MAIN_MODEL.file}, 1},
      {"too short", std::nullopt, 0.0f, timings(R"("predicted_n":12,"predicted_per_second":90.0)"),
       std::nullopt, 1},
      {"no speed", std::nullopt, 0.0f, timings(R"("predicted_n":48)"), std::nullopt, 1},
      {"not JSON", std::nullopt, 0.0f, "oups", std::nullopt, 1},
      {"machine busy", std::nullopt, 40.0f, timings(R"("predicted_n":48,"predicted_per_second":10.0)"),
       std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(settings.update_settings([&](settings::Settings& s) { s.local_speed = c.stored; }));
    // The reply is scripted with status 500, yet its body is still read for timings.
    server.script({{.status = 500, .body = c.answer}});  // read whatever the status
    const std::size_t before = server.requests().size();
    // The CPU sampler returns each case's figure. At 40 the measurement gives up before sending
    // anything.
    measure_speed(endpoint, settings, [&](std::stop_token) { return std::optional<float>(c.cpu); });
    EXPECT_EQ(server.requests().size() - before, c.requests);
    auto stored = settings.load_settings().local_speed;
    if (!c.expected) {
      // Nothing written: what was stored stays (compared by its bytes: NaN is not equal).
      EXPECT_EQ(stored.has_value(), c.stored.has_value());
    } else {
      ASSERT_TRUE(stored);
      EXPECT_EQ(*stored, *c.expected);
    }
  }
}

}  // namespace
}  // namespace sorvel::llm
