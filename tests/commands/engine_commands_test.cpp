// The engine and machine commands: the placement and machine tables from the engine choice's
// own predicates, and the commands through the registry with a real settings store and the
// fake local server.
#include "commands/engine_commands.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <limits>

#include "base/runtime.hpp"
#include "commands/command_table.hpp"
#include "llm/engine.hpp"
#include "settings/settings_store.hpp"
#include "skills/catalogue.hpp"
#include "support/command_bed.hpp"
#include "support/engine_settings.hpp"
#include "support/temp_dir.hpp"

namespace sorvel::commands {
namespace {

namespace fs = std::filesystem;
// Model file name that a stored local speed must carry to count; a speed measured on another file
// is ignored, as the "slow other file" and "another file" cases show.
constexpr const char* kMain = "gemma-4-E2B_q4_0-it.gguf";
const std::string kLocalReason = "Sur cet ordinateur : le texte ne quitte pas le poste.";
// Builds the expected reason for a cloud placement around one detail, such as why this machine
// goes to the cloud.
std::string remote(const std::string& detail) {
  return "IA cloud, en France (Scaleway, Paris) : " + detail + ". Rien n'est conservé.";
}

using testing::engine_settings;

TEST(EngineCommands, PlacementSaysWhereAndWhyWithTheChoicesOwnTests) {
  using M = settings::EngineMode;
  struct Case {
    const char* name;
    settings::Settings settings;
    bool prefer_remote;
    double memory;
    std::string kind;
    std::string reason;
  };
  // Traced: 11.96 GiB in Auto mode goes to the cloud as too tight; 7.5 tokens/s on the main model
  // goes to the cloud as too slow, while 2 tokens/s on another file stays local; a skill that
  // prefers the cloud goes there only if the cloud is configured; Remote mode goes to the cloud
  // even on 4 GiB, but is unavailable without a cloud; Local mode on 4 GiB is unavailable with the
  // memory message.
  const Case cases[] = {
      {"11.96 GiB, cloud", engine_settings(M::Auto, true), false, 11.96, "remote",
       remote("ce poste est trop juste pour l'IA locale")},
      {"slow main model", engine_settings(M::Auto, true, settings::LocalSpeed{7.5, kMain}), false, 16, "remote",
       remote("l'IA locale serait trop lente sur ce poste")},
      {"slow other file", engine_settings(M::Auto, true, settings::LocalSpeed{2, "ancien.gguf"}), false, 16,
       "local", kLocalReason},
      {"prefers remote", engine_settings(M::Auto, true), true, 16, "remote", remote("meilleur pour la rédaction")},
      {"prefers remote, no cloud", engine_settings(M::Auto, false), true, 16, "local", kLocalReason},
      {"remote mode", engine_settings(M::Remote, true), false, 4, "remote", remote("choisi dans les réglages")},
      {"remote mode, no cloud", engine_settings(M::Remote, false), false, 16, "unavailable",
       "L'IA cloud n'est pas configurée (réglages)."},
      {"local mode, 4 GiB", engine_settings(M::Local, true), false, 4, "unavailable",
       "Ce poste n'a que 4 Go de mémoire : l'IA locale le bloquerait. Choisis l'IA cloud dans les "
       "réglages."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrderedJson placement = engine_placement(c.settings, c.prefer_remote, c.memory);
    // Comparing the dumps of ordered JSON also checks that kind comes before reason.
    EXPECT_EQ(placement.dump(), OrderedJson({{"kind", c.kind}, {"reason", c.reason}}).dump());
  }
}

TEST(EngineCommands, MachineInfoRoundsOnlyTheAnswer) {
  using M = settings::EngineMode;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::optional<settings::LocalSpeed> speed;
    double memory;
    std::string json;
  };
  // The answer rounds for display: 11.96 GiB shows 12.0 and 7.5 tokens/s shows 8.0; 6.96 shows 7.0
  // yet local is not allowed; autoLocal is false at 11.96 GiB and at 7.5 tokens/s; a speed from
  // another file or a NaN speed shows as null, and autoLocal is then true.
  const Case cases[] = {
      {"11.96 GiB", std::nullopt, 11.96,
       R"({"ramGb":12.0,"localAllowed":true,"autoLocal":false,"localSpeed":null,"localModel":"Gemma 4 E2B"})"},
      {"6.96 GiB", std::nullopt, 6.96,
       R"({"ramGb":7.0,"localAllowed":false,"autoLocal":false,"localSpeed":null,"localModel":"Gemma 4 E2B"})"},
      {"7.5 tokens/s rounds up", settings::LocalSpeed{7.5, kMain}, 16,
       R"({"ramGb":16.0,"localAllowed":true,"autoLocal":false,"localSpeed":8.0,"localModel":"Gemma 4 E2B"})"},
      {"another file", settings::LocalSpeed{3, "ancien.gguf"}, 12,
       R"({"ramGb":12.0,"localAllowed":true,"autoLocal":true,"localSpeed":null,"localModel":"Gemma 4 E2B"})"},
      {"NaN speed", settings::LocalSpeed{nan, kMain}, 16,
       R"({"ramGb":16.0,"localAllowed":true,"autoLocal":true,"localSpeed":null,"localModel":"Gemma 4 E2B"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(machine_info(engine_settings(M::Auto, true, c.speed), c.memory).dump(), c.json) << c.name;
  }
}

// Runs the engine commands through the real registry; the engine's bring-up is replaced by a stub
// that counts each call and always fails, so no local server starts unless a test hands one over.
class EngineCommandsThroughTheRegistry : public ::testing::Test {
 protected:
  EngineCommandsThroughTheRegistry() {
    dir_.use_as_xdg_home();
    engine_.set_bring_up([this](llm::Engine&, std::stop_token) -> Status {
      ++bring_ups_;
      return fail("pas de serveur ici");
    });
  }
  // The body runs before any member is destroyed, so stopping the engine and shutting the runtime
  // ends background work while the settings store, engine and counter it may touch still exist.
  ~EngineCommandsThroughTheRegistry() override {
    engine_.stop();
    runtime_.shutdown();
  }

  Answer call(const std::string& name, Json args = Json::object()) { return call_in(context_, name, std::move(args)); }
  // The name must be known to the registry, and its answer must arrive before invoke_handler
  // returns; value() throws if the reply callback was never called.
  Answer call_in(Context& context, const std::string& name, Json args) {
    std::optional<Answer> answer;
    EXPECT_TRUE(registry_.invoke_handler(context, Call{name, std::move(args), "main",
                                                       [&](Answer a) { answer = std::move(a); }}));
    return answer.value();
  }

  testing::TempDir dir_;
  platform::KvStores stores_{dir_ / "data"};
  platform::SecretBox secrets_{dir_ / "secret.key"};
  settings::SettingsStore settings_{stores_, secrets_, settings::BuildDefaults{}};
  skills::SkillRegistry skills_{dir_ / "app-data"};
  llm::Engine engine_;
  platform::Runtime runtime_{1};
  std::atomic<int> bring_ups_{0};
  testing::CommandBed bed_;
  // Declared after every member it refers to, so those members are built first; memory is fixed at
  // 16 GiB unless a test swaps the callable.
  Context context_{.settings = settings_, .runtime = runtime_, .engine = engine_,
                   .stats = bed_.stats, .skills = skills_, .autostart = bed_.autostart,
                   .total_ram_gb = [] { return 16.0; }};
  Registry registry_ = build_registry();
};

TEST_F(EngineCommandsThroughTheRegistry, StatusPlacementAndMachine) {
  EXPECT_EQ(call("engine_status")->dump(), R"({"state":"missing","total":3349516256})");
  // With a cloud address and token stored, the cloud counts as configured for the placement calls
  // below.
  ASSERT_TRUE(settings_.update_settings([](settings::Settings& s) {
    s.remote_url = "https://nuage.example/v1";
    s.remote_token = "jeton";
  }));
  // "notes-email" prefers the cloud; a name that is no skill counts as none.
  EXPECT_EQ((*call("engine_placement", {{"skill", "notes-email"}}))["reason"],
            remote("meilleur pour la rédaction"));
  EXPECT_EQ((*call("engine_placement", {{"skill", "inconnue"}}))["kind"], "local");
  // A null skill and an absent skill argument are read the same as no skill, so placement falls
  // back to local.
  EXPECT_EQ((*call("engine_placement", {{"skill", nullptr}}))["kind"], "local");
  EXPECT_EQ((*call("engine_placement"))["kind"], "local");
  EXPECT_EQ((*call("machine_info"))["ramGb"], 16.0);
}

TEST_F(EngineCommandsThroughTheRegistry, PrepareAnswersAtOnceAndLeavesOneStartRunning) {
  // The command answers null without waiting for the start; shutting the runtime then waits for
  // the background attempt, which called the stub exactly once and left its error as the engine
  // status.
  EXPECT_TRUE(call("engine_prepare")->is_null());
  runtime_.shutdown();
  EXPECT_EQ(bring_ups_.load(), 1);
  EXPECT_EQ(engine_.status(), (llm::EngineStatus{llm::EngineStatus::Error{"pas de serveur ici"}}));
}

TEST_F(EngineCommandsThroughTheRegistry, KeepLocalReadySavesThenStartsOrStops) {
  // On: saved, and a start is attempted whatever the memory.
  context_.total_ram_gb = [] { return 4.0; };
  EXPECT_TRUE(call("set_keep_local_ready", {{"enabled", true}})->is_null());
  EXPECT_EQ(settings_.load_settings().keep_local_ready, true);
  while (bring_ups_ == 0 || engine_.starting()) std::this_thread::yield();

  // Off: saved, and the running server is stopped; the status then reads "starting".
  const fs::path server_dir = dir_ / "llama";
  ASSERT_NO_FATAL_FAILURE(testing::link_fake_llama_server(server_dir));
  // Launches the fake server for real, waits until it answers as healthy, then gives it to the
  // engine; kill with signal 0 afterwards tests whether that process still exists.
  auto server = llm::LocalServer::spawn(server_dir, dir_ / "m.gguf", std::nullopt, dir_ / "log");
  ASSERT_TRUE(server) << server.error();
  const pid_t pid = server->pid();
  ASSERT_TRUE(llm::wait_healthy(*server));
  engine_.hand_over(std::move(*server), false);
  EXPECT_TRUE(call("set_keep_local_ready", {{"enabled", false}})->is_null());
  EXPECT_EQ(settings_.load_settings().keep_local_ready, false);
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_TRUE(engine_.status().is<llm::EngineStatus::Starting>());

  // Off again with nothing running: only the setting.
  EXPECT_TRUE(call("set_keep_local_ready", {{"enabled", false}})->is_null());
  EXPECT_TRUE(engine_.status().is<llm::EngineStatus::Starting>());
}

TEST_F(EngineCommandsThroughTheRegistry, AFailedSaveNeitherStartsNorStops) {
  // The store's folder is a file: nothing can be saved there.
  testing::write_file(dir_ / "blocked", "");
  // The store is rooted at a path that is a plain file, so every save through it fails while reads
  // can still go on.
  platform::KvStores blocked{dir_ / "blocked"};
  settings::SettingsStore unsavable{blocked, secrets_, settings::BuildDefaults{}};
  Context blocked_context{.settings = unsavable, .runtime = runtime_, .engine = engine_,
                          .stats = bed_.stats, .skills = skills_, .autostart = bed_.autostart,
                          .total_ram_gb = context_.total_ram_gb};
  auto answer = call_in(blocked_context, "set_keep_local_ready", {{"enabled", true}});
  ASSERT_FALSE(answer);
  EXPECT_FALSE(answer.error().empty());
  // Shutting the runtime waits for any queued work; no bring-up shows that a failed save started
  // nothing.
  runtime_.shutdown();
  EXPECT_EQ(bring_ups_.load(), 0);
}

}  // namespace
}  // namespace sorvel::commands
