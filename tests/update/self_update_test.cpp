// Self-update over a loopback release host: what a cycle downloads, keeps, offers and
// announces; what every refused package leaves (one line, nothing pending); and installation
// into a real installed layout, its refusals and its single flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <thread>

#include "fakes/update_server.hpp"
#include "support/closed_port.hpp"
#include "support/temp_dir.hpp"
#include "update/self_update.hpp"
#include "update/signature.hpp"

namespace sorvel::os {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// What the hooks saw, in order.
struct Seen {
  // Hooks run on a background thread in TheTaskCyclesUntilStopped and on two install threads in
  // OfTwoInstallsAtOnceOneProceeds, so every access goes through this mutex.
  std::mutex mutex;
  std::vector<std::string> events;
  void add(std::string e) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(e));
  }
  // Returns a copy taken under the lock, so the caller can compare it while hooks may still be
  // adding.
  std::vector<std::string> all() {
    std::lock_guard lock(mutex);
    return events;
  }
};

class SelfUpdateTest : public ::testing::Test {
 protected:
  // Every test starts from an installed layout: root/0.3.1/sorvel holding "ancien", and a relative
  // current link naming 0.3.1, the version config() reports as running.
  SelfUpdateTest() {
    write_file(root / "0.3.1/sorvel", "ancien");
    fs::create_directory_symlink("0.3.1", root / "current");
  }

  platform::UpdaterConfig config() const {
    platform::UpdaterConfig c;
    c.endpoints = {server.manifest_url()};
    c.pubkey = server.public_key();
    c.running_version = "0.3.1";
    // 64 KiB; the oversized case serves 65 × 1024 = 66560 bytes, just past it, which is why its
    // line says more than 65536 bytes.
    c.package_limit = 64 * 1024;
    return c;
  }

  SelfUpdateHooks hooks() {
    SelfUpdateHooks h;
    h.offer = [this](const std::string& v) { seen.add("offer " + v); };
    h.announce = [this](const std::string& v) { seen.add("update-ready " + v); };
    // The returned flag says whether the engine was running; the failed-install cases set it false
    // to check that a failed restart does not start an engine that was not running before.
    h.stop_engine = [this] {
      seen.add("stop engine");
      return engine_running;
    };
    h.restart_engine = [this] { seen.add("start engine"); };
    // Reads program at call time, so a case can change it after SelfUpdate is built.
    h.program_path = [this] { return program; };
    // Records the contents of the program reached through current, which shows whether current was
    // already moved to the new version when restart was called.
    h.restart = [this](const platform::InstalledLayout& layout) -> Status {
      seen.add("restart " + read_file(layout.current_program()));
      return restart_result;
    };
    return h;
  }

  // The "Mise à jour : …" lines of one cycle.
  std::string cycle(SelfUpdate& updates) {
    ::testing::internal::CaptureStderr();
    // Any line check_once writes to stderr lands in the returned text; an empty string means a
    // cycle that had nothing to report.
    updates.check_once();
    return ::testing::internal::GetCapturedStderr();
  }

  fakes::UpdateServer server;
  testing::TempDir prefix;
  fs::path root = prefix / "lib/sorvel";
  fs::path program = root / "0.3.1/sorvel";
  bool engine_running = true;
  // A default Status counts as success (the install test passes with it); cases assign fail(...)
  // to make the restart fail.
  Status restart_result;
  Seen seen;
};

TEST_F(SelfUpdateTest, ANewerVersionIsDownloadedOnceOfferedAndAnnounced) {
  SelfUpdate updates(config(), hooks());
  EXPECT_EQ(updates.pending_update_version(), std::nullopt);
  server.publish("0.3.2");
  EXPECT_EQ(cycle(updates), "");
  EXPECT_EQ(updates.pending_update_version(), "0.3.2");
  EXPECT_EQ(seen.all(), (std::vector<std::string>{"offer 0.3.2", "update-ready 0.3.2"}));
  // One request for the package file: the cycle downloaded it, then offered and announced it, in
  // that order.
  EXPECT_EQ(server.requests_for(server.package_path("0.3.2")), 1u);

  // The next cycle finds the same version: no second download, no second announce.
  EXPECT_EQ(cycle(updates), "");
  // Two cycles gave two manifest fetches, yet the package was fetched only once, because the
  // pending version already matched the published one.
  EXPECT_EQ(server.requests_for("/latest.json"), 2u);
  EXPECT_EQ(server.requests_for(server.package_path("0.3.2")), 1u);
  EXPECT_EQ(seen.all().size(), 2u);

  // A still newer one replaces it.
  server.publish("0.4.0");
  EXPECT_EQ(cycle(updates), "");
  EXPECT_EQ(updates.pending_update_version(), "0.4.0");
  EXPECT_EQ(seen.all().back(), "update-ready 0.4.0");
}

TEST_F(SelfUpdateTest, ARefusedPackageIsOneLineAndNothingPending) {
  struct Case {
    const char* name;
    std::function<void()> publish;
    const char* line;
  };
  const Case cases[] = {
      {"tampered",
       [&] {
         std::string p = server.package_of("0.3.2");
         std::string sig = server.sign(p);
         // One bit in the middle is flipped after signing, so the signature covers different
         // bytes.
         p[p.size() / 2] ^= 1;
         server.serve("0.3.2", p, sig);
       },
       "Mise à jour : la signature du paquet ne correspond pas\n"},
      {"wrong key",
       [&] {
         std::string p = server.package_of("0.3.2");
         // Signed with a freshly generated key, not the one config() trusts.
         server.serve("0.3.2", p, *platform::sign_ed25519(*platform::generate_ed25519_key(), p));
       },
       "Mise à jour : la signature du paquet ne correspond pas\n"},
      {"older signed package replayed as newer",
       [&] {
         std::string p = server.package_of("0.3.0");
         // A package of version 0.3.0 signed with the server's key but served under a 0.3.2
         // manifest; the refusal comes from comparing the version inside the package with the
         // manifest's.
         server.serve("0.3.2", p, server.sign(p));
       },
       "Mise à jour : le paquet contient la version 0.3.0, le manifeste annonce 0.3.2\n"},
      {"oversized",
       [&] {
         server.publish("0.3.2");
         // Publishes normally, then overrides the package route with 66560 bytes, over the
         // 65536-byte limit set in config().
         server.files().route(server.package_path("0.3.2"), {.body = std::string(65 * 1024, 'x')});
       },
       "Mise à jour : paquet trop volumineux (plus de 65536 octets)\n"},
      {"no entry for this platform",
       [&] { server.files().route("/latest.json", {.body = R"({"version": "0.3.2", "platforms": {}})"}); },
       "Mise à jour : manifeste : aucune entrée pour « linux-x86_64 »\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh SelfUpdate but shares server and seen; seen stays empty because no
    // refused package reaches offer or announce.
    SelfUpdate updates(config(), hooks());
    c.publish();
    EXPECT_EQ(cycle(updates), c.line);
    EXPECT_EQ(updates.pending_update_version(), std::nullopt);
    EXPECT_TRUE(seen.all().empty());
  }
}

TEST_F(SelfUpdateTest, WithoutAnEndpointEachCycleIsOneLineAndNoRequest) {
  platform::UpdaterConfig c = config();
  c.endpoints.clear();
  SelfUpdate updates(c, hooks());
  for (int i = 0; i < 2; ++i) {
    // The same line on every cycle, and nothing is fetched at all.
    EXPECT_EQ(cycle(updates), "Mise à jour : aucune adresse de manifeste n'est configurée\n");
  }
  EXPECT_TRUE(server.files().requests().empty());
}

TEST_F(SelfUpdateTest, AnUnreachableReleaseHostIsALineInFrenchWithItsHost) {
  struct Case {
    std::string endpoint, line;
  };
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/latest.json",
       "Mise à jour : manifeste injoignable : 127.0.0.1 refuse la connexion\n"},
      {"http://nonexistent.invalid/latest.json",
       "Mise à jour : manifeste injoignable : l'adresse nonexistent.invalid est introuvable (connexion Internet ?)\n"},
  };
  for (const Case& c : cases) {
    platform::UpdaterConfig unreachable = config();
    unreachable.endpoints = {c.endpoint};
    SelfUpdate updates(unreachable, hooks());
    EXPECT_EQ(cycle(updates), c.line);
  }
}

TEST_F(SelfUpdateTest, TheTaskCyclesUntilStopped) {
  // first_check 0ms and interval 1ms make cycles run back to back.
  SelfUpdate updates(config(), hooks(), {.first_check = 0ms, .interval = 1ms});
  server.publish("0.3.2");
  std::jthread task([&](std::stop_token stop) { updates.run(stop); });
  while (server.requests_for("/latest.json") < 3) std::this_thread::yield();
  task.request_stop();
  task.join();
  // However many cycles ran, the package was downloaded once and offered and announced once.
  EXPECT_EQ(server.requests_for(server.package_path("0.3.2")), 1u);
  EXPECT_EQ(seen.all(), (std::vector<std::string>{"offer 0.3.2", "update-ready 0.3.2"}));
}

TEST_F(SelfUpdateTest, AStartThroughCurrentKeepsOnlyTheVersionBeforeItOfTheOlderOnes) {
  // Older, newer, pre-release and non-version folders around the running 0.3.1.
  for (const char* folder : {"0.2.0", "0.3.0", "0.10.0", "0.2.9-rc.1", "notes"}) write_file(root / folder / "sorvel", "x");
  fs::create_directory_symlink("0.2.0", root / "0.1.0");  // a link, not a version folder
  auto names = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(root)) out.push_back(e.path().filename().string());
    std::ranges::sort(out);
    return out;
  };
  auto start = [&] {
    SelfUpdate updates(config(), hooks(), {.first_check = 1h});
    std::stop_source quit;
    // The token is stopped before run is called and the first check is an hour away, so run
    // performs only its start-up work and returns.
    quit.request_stop();
    updates.run(quit.get_token());
  };
  // Started from a folder that `current` does not point at: nothing goes.
  ASSERT_TRUE(platform::point_current_at(root, "0.10.0"));
  start();
  // 8 entries: 0.3.1, current, the five written folders and the 0.1.0 link; nothing removed while
  // current names another version.
  EXPECT_EQ(names().size(), 8u);

  ASSERT_TRUE(platform::point_current_at(root, "0.3.1"));
  start();
  // Of the older versions 0.2.0, 0.2.9-rc.1 and 0.3.0, only 0.3.0, the one just before 0.3.1,
  // stays; the newer 0.10.0, the non-version notes and the 0.1.0 link stay too.
  EXPECT_EQ(names(), (std::vector<std::string>{"0.1.0", "0.10.0", "0.3.0", "0.3.1", "current", "notes"}));
  EXPECT_EQ(read_file(root / "0.3.1/sorvel"), "ancien");
}

TEST_F(SelfUpdateTest, InstallSwapsTheVersionStopsTheEngineAndRestarts) {
  SelfUpdate updates(config(), hooks());
  server.publish("0.3.2");
  (void)cycle(updates);
  // The restart hook already sees the new program through current, so current moved after the
  // engine stopped and before restart.
  ASSERT_TRUE(updates.install_pending_update());
  EXPECT_EQ(seen.all(), (std::vector<std::string>{"offer 0.3.2", "update-ready 0.3.2", "stop engine",
                                                  "restart #!/bin/sh\necho 0.3.2\n"}));
  EXPECT_EQ(fs::read_symlink(root / "current"), "0.3.2");
  // The previous version folder is kept untouched.
  EXPECT_EQ(read_file(root / "0.3.1/sorvel"), "ancien");

  // Taken out: a second request finds nothing.
  auto again = updates.install_pending_update();
  ASSERT_FALSE(again.has_value());
  // A successful install takes the pending update out.
  EXPECT_EQ(again.error(), "Aucune mise à jour prête.");
}

TEST_F(SelfUpdateTest, NothingPendingChangesNothing) {
  SelfUpdate updates(config(), hooks());
  auto done = updates.install_pending_update();
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error(), "Aucune mise à jour prête.");
  // With nothing pending, no hook runs, so the engine is neither stopped nor restarted.
  EXPECT_TRUE(seen.all().empty()) << "the engine was touched";
}

TEST_F(SelfUpdateTest, FailedInstallationsLeaveTheRunningVersionWorking) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* error;
    std::vector<std::string> after_announce;
  };
  const Case cases[] = {
      {"started from a build folder", [&] { program = prefix / "build/src/sorvel"; },
       "Installation impossible : sorvel ne tourne pas depuis une installation", {}},
      {"the new program does not start", [&] { restart_result = fail("exec : No such file"); },
       "Installation impossible : exec : No such file",
       {"stop engine", "restart #!/bin/sh\necho 0.3.2\n", "start engine"}},
      {"the engine was not running", [&] {
         restart_result = fail("exec : No such file");
         // Same failing restart, but the engine was not running, so it is not started.
         engine_running = false;
       },
       "Installation impossible : exec", {"stop engine", "restart #!/bin/sh\necho 0.3.2\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's state is shared across cases, so each one resets it first.
    program = root / "0.3.1/sorvel";
    restart_result = {};
    engine_running = true;
    seen.events.clear();
    SelfUpdate updates(config(), hooks());
    server.publish("0.3.2");
    (void)cycle(updates);
    c.arrange();
    auto done = updates.install_pending_update();
    ASSERT_FALSE(done.has_value());
    EXPECT_TRUE(done.error().starts_with(c.error)) << done.error();
    std::vector<std::string> events = seen.all();
    // Drops the offer and announce events that every case begins with.
    events.erase(events.begin(), events.begin() + 2);
    EXPECT_EQ(events, c.after_announce);
    // After every failure, current is back at 0.3.1 and nothing remains pending.
    EXPECT_EQ(fs::read_symlink(root / "current"), "0.3.1");
    EXPECT_EQ(updates.pending_update_version(), std::nullopt);
  }
}

TEST_F(SelfUpdateTest, OfTwoInstallsAtOnceOneProceeds) {
  SelfUpdate updates(config(), hooks());
  server.publish("0.3.2");
  (void)cycle(updates);
  Status results[2];
  {
    // Both threads call install at once; the jthreads join when the block ends.
    std::jthread a([&] { results[0] = updates.install_pending_update(); });
    std::jthread b([&] { results[1] = updates.install_pending_update(); });
  }
  // Exactly one call succeeds.
  EXPECT_NE(results[0].has_value(), results[1].has_value());
  const Status& refused = results[0] ? results[1] : results[0];
  EXPECT_EQ(refused.error(), "Aucune mise à jour prête.");
  EXPECT_EQ(fs::read_symlink(root / "current"), "0.3.2");
}

}  // namespace
}  // namespace sorvel::os
