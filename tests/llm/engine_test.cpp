// The engine state with real files and the fake server as its local server.

#include "llm/engine.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <future>
#include <latch>
#include <memory>
#include <thread>

#include "base/runtime.hpp"
#include "llm/download.hpp"
#include "llm/local_server_fixture.hpp"
#include "platform/system_info.hpp"

namespace sorvel::llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::write_file;

// Fixture that makes the temporary folder the XDG home and records, under a lock, every status the
// engine sends, serialized and in order.
struct EngineTest : FakeServerDir {
  Engine engine;
  std::mutex events_mutex;
  // Guarded by events_mutex because the listener can run on a thread other than the test body's,
  // as when a killed server's exit is noticed.
  std::vector<std::string> events;

  EngineTest() {
    dir.use_as_xdg_home();
    engine.set_status_listener([this](const OrderedJson& status) {
      std::lock_guard lock(events_mutex);
      events.push_back(dump_json(status));
    });
  }
  // Returns a copy taken under the lock, so the caller can compare it while the listener may still
  // be appending.
  std::vector<std::string> sent() {
    std::lock_guard lock(events_mutex);
    return events;
  }
  // Turns a spawn failure into an exception carrying its text, so a test fails at the call instead
  // of going on with no server.
  LocalServer spawn_fake() {
    auto server = LocalServer::spawn(server_dir, dir / "model.gguf", std::nullopt, log);
    if (!server) throw std::runtime_error(server.error());
    return std::move(*server);
  }
};

// Signal 0 only checks whether the pid can still be signalled; a nonzero result means the process
// is gone.
bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0; }

TEST_F(EngineTest, FirstReadDerivesTheStatusFromTheModelFilesOnceWithoutAnEvent) {
  struct Case {
    const char* name;
    std::function<void()> files;
    std::string expected;
  };
  // Each case lays out files, then expects the status derived from them: nothing and a partial
  // file carry the same total, and a complete model file reads as starting.
  const Case cases[] = {
      {"nothing", [] {}, R"({"state":"missing","total":3349516256})"},
      {"partial file", [] { write_file(part_path(model_path()), std::string(1000, 'x')); },
       R"({"state":"downloading","downloaded":1000,"total":3349516256})"},
      {"model file", [] { write_file(model_path(), "x"); }, R"({"state":"starting"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the model folder before each case so one case's files never reach the next.
    fs::remove_all(model_path().parent_path());
    c.files();
    // A new engine per case, so its status() call is its first read.
    Engine fresh;
    // Deriving the status on first read must not go through the listener; any event fails the
    // case.
    fresh.set_status_listener([&](const OrderedJson&) { ADD_FAILURE() << "event sent"; });
    EXPECT_EQ(dump_json(fresh.status().serialize()), c.expected);
    // Stored: the disk is not looked at again.
    fs::remove_all(model_path().parent_path());
    EXPECT_EQ(dump_json(fresh.status().serialize()), c.expected);
  }
}

TEST_F(EngineTest, EveryStoredStatusIsSentInOrder) {
  engine.set_status({EngineStatus::Downloading{0, 10}});
  engine.set_status({EngineStatus::Downloading{5, 10}});
  engine.set_status({EngineStatus::Starting{}});
  engine.set_status({EngineStatus::Error{"Le modèle n'a pas fini de se charger à temps"}});
  // Each set_status reaches the listener in call order, and the last one is what status() returns
  // afterwards.
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        R"({"state":"downloading","downloaded":0,"total":10})",
                        R"({"state":"downloading","downloaded":5,"total":10})",
                        R"({"state":"starting"})",
                        R"({"state":"error","message":"Le modèle n'a pas fini de se charger à temps"})",
                    }));
  EXPECT_TRUE(engine.status().is<EngineStatus::Error>());
}

TEST_F(EngineTest, ReadyAlwaysHoldsAServerAndAStoppedEngineReadsStarting) {
  engine.set_status({EngineStatus::Ready{}});  // no server: refused
  EXPECT_TRUE(sent().empty());
  // A refused Ready also leaves no endpoint behind.
  EXPECT_FALSE(engine.local_endpoint());

  LocalServer first = spawn_fake();
  const pid_t first_pid = first.pid();
  // Key and socket are read before the server is moved into the engine, so the endpoint can be
  // checked against them.
  const std::string key = first.api_key();
  const std::string socket = first.socket_path().string();
  // hand_over both keeps the server and stores Ready; the audio flag travels with it.
  engine.hand_over(std::move(first), /*audio=*/true);
  EXPECT_TRUE(engine.status().is<EngineStatus::Ready>());
  EXPECT_TRUE(engine.audio());
  auto endpoint = engine.local_endpoint();
  ASSERT_TRUE(endpoint);
  // The endpoint carries this server's own key and socket path, so a client reaches it over the
  // socket.
  EXPECT_EQ(*endpoint, (Endpoint{"http://localhost/v1", key, false, socket}));

  // A later hand-over stops the server still held.
  LocalServer second = spawn_fake();
  const pid_t second_pid = second.pid();
  engine.hand_over(std::move(second), /*audio=*/false);
  // Checked right after the call returns: the second hand-over stops the first server before
  // returning.
  EXPECT_TRUE(process_gone(first_pid));
  EXPECT_FALSE(engine.audio());

  engine.stop();
  EXPECT_TRUE(process_gone(second_pid));
  EXPECT_TRUE(engine.status().is<EngineStatus::Starting>());
  EXPECT_FALSE(engine.local_endpoint());
  // Three events: one ready per hand-over, then starting from the stop, which ended the held
  // server before returning.
  EXPECT_EQ(sent(), (std::vector<std::string>{R"({"state":"ready"})", R"({"state":"ready"})",
                                              R"({"state":"starting"})"}));
}

TEST_F(EngineTest, AServerThatEndsAfterTheHandOverLeavesReadyWithAnErrorAndIsTold) {
  // Shared with the listener, which may outlive this body when a check fails.
  auto told = std::make_shared<std::promise<void>>();
  // exits counts every call; only the first fulfils the promise, since a second set_value on a
  // std::promise throws.
  auto exits = std::make_shared<std::atomic<int>>(0);
  engine.set_server_exit_listener([told, exits] {
    if ((*exits)++ == 0) told->set_value();
  });
  LocalServer server = spawn_fake();
  const pid_t pid = server.pid();
  engine.hand_over(std::move(server), /*audio=*/true);
  ASSERT_TRUE(engine.local_endpoint());

  // SIGKILL, so the error message reports signal 9.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // Bounded only so that a missed end fails instead of hanging.
  ASSERT_EQ(told->get_future().wait_for(std::chrono::minutes(1)), std::future_status::ready);
  // The exit is turned into an Error status, with the endpoint dropped and the audio flag cleared.
  EXPECT_EQ(engine.status(),
            (EngineStatus{EngineStatus::Error{"L'IA locale s'est arrêtée de façon inattendue (signal 9)."}}));
  EXPECT_FALSE(engine.local_endpoint());
  EXPECT_FALSE(engine.audio());
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        R"({"state":"ready"})",
                        R"({"state":"error","message":"L'IA locale s'est arrêtée de façon inattendue (signal 9)."})"}));

  // Servers the engine itself replaces or stops end no differently for it; their watchers are
  // done once the hand-over and the stop have returned.
  engine.hand_over(spawn_fake(), false);
  engine.hand_over(spawn_fake(), false);
  engine.stop();
  // The count stays at the single crash: the replaced and the stopped servers did not reach the
  // exit listener.
  EXPECT_EQ(exits->load(), 1);
  // After the earlier Error, stopping a held server still reports Starting.
  EXPECT_TRUE(engine.status().is<EngineStatus::Starting>());
}

TEST_F(EngineTest, StopWithoutAServerOnlyClearsTheAudioFlag) {
  engine.set_status({EngineStatus::Error{"échec"}});
  engine.stop();
  // Only the Error's own event: with no server held, stop sends no Starting and leaves the Error
  // in place.
  EXPECT_EQ(sent().size(), 1u);
  EXPECT_TRUE(engine.status().is<EngineStatus::Error>());
  EXPECT_FALSE(engine.audio());
}

TEST_F(EngineTest, StopsAndHandOversInterleavedKeepTheStatusAndTheServerInStep) {
  std::vector<LocalServer> servers;
  // Servers are spawned up front so the hand-overs race the stops without spawn delays between
  // them.
  for (int i = 0; i < 4; ++i) servers.push_back(spawn_fake());
  std::thread stopper([&] {
    // 200 stops on another thread race the four hand-overs; a stop that finds a server sends
    // starting, one that finds none sends nothing.
    for (int i = 0; i < 200; ++i) engine.stop();
  });
  for (auto& s : servers) engine.hand_over(std::move(s), false);
  stopper.join();
  // Read in the order they were stored, the events never say "starting" (a stop that took a
  // server out) unless a "ready" put one in before.
  bool held = false;
  for (const auto& e : sent()) {
    if (e == R"({"state":"ready"})") {
      held = true;
    } else {
      ASSERT_EQ(e, R"({"state":"starting"})");
      ASSERT_TRUE(held) << "starting without a server taken out";
      held = false;
    }
  }
  // The last event decides whether a server is still held, and the endpoint and the status must
  // agree with it.
  EXPECT_EQ(engine.local_endpoint().has_value(), held);
  EXPECT_EQ(engine.status().is<EngineStatus::Ready>(), held);
  // Ends any server still held so no process outlives the test.
  engine.stop();
}

TEST_F(EngineTest, StartRunsOneBringUpAtATimeAndReportsItsFailure) {
  std::latch entered(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> runs{0};
  // The bring-up blocks on the shared future until released, holding the first start open while a
  // second start is tried.
  engine.set_bring_up([&](Engine&, std::stop_token) -> Status {
    ++runs;
    // Lets the test know the bring-up is running before it checks starting().
    entered.count_down();
    released.wait();
    return fail("llama-server s'est arrêté au démarrage (code de sortie 1)");
  });
  // With a model file present, the status derived on first read is starting, as the first test
  // shows.
  write_file(model_path(), "x");
  std::thread first([&] { engine.start(); });
  entered.wait();
  EXPECT_TRUE(engine.starting());
  engine.start();  // a second start while the first runs returns at once
  release.set_value();
  first.join();
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(engine.starting());
  // The bring-up's failure becomes the only event, an Error with its text; the raw string uses the
  // delimiter j because the message holds a closing parenthesis followed by a quote, which would
  // end a plain raw string.
  EXPECT_EQ(sent(), (std::vector<std::string>{
                        R"j({"state":"error","message":"llama-server s'est arrêté au démarrage (code de sortie 1)"})j"}));
}

TEST_F(EngineTest, StartOnReadyTouchesNothing) {
  engine.hand_over(spawn_fake(), false);
  bool ran = false;
  engine.set_bring_up([&](Engine&, std::stop_token) -> Status {
    ran = true;
    return {};
  });
  // A start while Ready returns without calling the bring-up.
  engine.start();
  EXPECT_FALSE(ran);
  engine.stop();
}

TEST_F(EngineTest, EnsureReadyStartsTheEngineAndWaitsForIt) {
  platform::Runtime runtime;
  // Not installed (or still downloading): refused at once, nothing started.
  bool ran = false;
  engine.set_bring_up([&](Engine&, std::stop_token) -> Status {
    ran = true;
    return {};
  });
  // Missing and Downloading both refuse with the same text, before any bring-up.
  for (EngineStatus s : {EngineStatus{EngineStatus::Missing{1}},
                         EngineStatus{EngineStatus::Downloading{0, 1}}}) {
    engine.set_status(s);
    auto refused = engine.ensure_ready(runtime);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "L'IA locale n'est pas installée : télécharge-la depuis les réglages de sorvel.");
  }
  runtime.shutdown();
  EXPECT_FALSE(ran);

  testing::write_file(model_path(), "modele");
  platform::Runtime again;
  // This bring-up reports Starting, then hands over a fake server, which makes the status Ready.
  engine.set_bring_up([this](Engine& e, std::stop_token) -> Status {
    e.set_status({EngineStatus::Starting{}});
    e.hand_over(spawn_fake(), false);
    return {};
  });
  // The stored status is still Downloading from the loop, which ensure_ready refuses; Starting
  // lets it call the bring-up.
  engine.set_status({EngineStatus::Starting{}});
  EXPECT_TRUE(engine.ensure_ready(again));
  EXPECT_TRUE(engine.status().is<EngineStatus::Ready>());
  EXPECT_TRUE(engine.ensure_ready(again));  // ready: at once

  // stop returns the status to Starting, so the next ensure_ready runs the failing bring-up and
  // returns its error text unchanged.
  engine.stop();
  engine.set_bring_up(
      [](Engine&, std::stop_token) -> Status { return fail("Téléchargement refusé : 404 Not Found"); });
  auto failed = engine.ensure_ready(again);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Téléchargement refusé : 404 Not Found");
  again.shutdown();
}

TEST_F(EngineTest, AModelDeletedAfterACrashIsNotInstalledAndNotDownloaded) {
  testing::write_file(model_path(), "modele");
  std::atomic<int> starts{0};
  engine.set_bring_up([&](Engine&, std::stop_token) -> Status {
    ++starts;
    return fail("Téléchargement refusé : 404 Not Found");
  });
  LocalServer server = spawn_fake();
  const pid_t pid = server.pid();
  ASSERT_TRUE(engine.hand_over(std::move(server), false));
  ::kill(pid, SIGKILL);
  // Polls every 5 ms, for at most 20 s, until the engine has dropped the endpoint after the kill.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       engine.local_endpoint() && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(engine.status().is<EngineStatus::Error>());

  // The stored status is an Error, yet ensure_ready must see the deleted model, refuse as not
  // installed and not start.
  std::filesystem::remove(model_path());
  platform::Runtime runtime;
  auto refused = engine.ensure_ready(runtime);
  runtime.shutdown();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "L'IA locale n'est pas installée : télécharge-la depuis les réglages de sorvel.");
  EXPECT_EQ(starts, 0) << "a start would download the model";
  // The Error is replaced by Missing.
  EXPECT_TRUE(engine.status().is<EngineStatus::Missing>());
}

TEST(TotalRam, TheSystemsMemoryInGibibytesReadOnce) {
  // For example, 17179869184 bytes divided by 2^30 gives 16.0; exact equality holds because the
  // same double expression is computed.
  const double expected =
      static_cast<double>(platform::total_memory_bytes()) / (1024.0 * 1024.0 * 1024.0);
  EXPECT_EQ(total_ram_gb(), expected);
  EXPECT_EQ(total_ram_gb(), total_ram_gb());
  EXPECT_GT(total_ram_gb(), 0.0);
}

}  // namespace
}  // namespace sorvel::llm
