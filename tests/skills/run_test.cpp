// Skill runs with a scripted engine: the scripted chat service as the cloud, the fake local
// server behind the engine, real settings and statistics files.

#include "skills/run.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "base/runtime.hpp"
#include "commands/command_table.hpp"
#include "fakes/chat_server.hpp"
#include "llm/engine.hpp"
#include "llm/server.hpp"
#include "settings/settings_store.hpp"
#include "stats/stats.hpp"
#include "support/closed_port.hpp"
#include "support/command_bed.hpp"
#include "support/temp_dir.hpp"

namespace sorvel::skills {
namespace {

namespace fs = std::filesystem;
using fakes::ChatReply;
using fakes::stream_of;

// Expected error when the local model is not installed. When a fallback follows, the notice is
// this text plus a sentence naming the cloud.
const std::string kInstall =
    "L'IA locale n'est pas installée : télécharge-la depuis les réglages de sorvel.";
const std::string kCloudDown = "Le serveur sorvel est injoignable (connexion Internet ?).";

// Base URL on the loopback port given by testing::closed_port(). The tests expect any run sent
// there to fail with kCloudDown, so it stands in for an unreachable cloud.
std::string closed_base_url() {
  return "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/v1";
}

// The default text has three words and 13 characters. These give the 3.0 seconds saved and the
// 518-token limit checked in the first test.
Request corriger(std::string text = "un deux trois") {
  Request r;
  r.skill = "corriger";
  r.text = std::move(text);
  return r;
}

// Fixture over real stores in a temporary folder. Each run's events are serialized to JSON strings
// in events_ so whole sequences can be compared at once.
class RunTest : public ::testing::Test {
 protected:
  // Members are already built when this body runs, so the XDG home and the skill reload take
  // effect before any test calls run().
  RunTest() {
    dir_.use_as_xdg_home();
    skills_.reload_skills();
  }
  // The engine and runtime are stopped here, ahead of member destruction. dir_ is declared first
  // and so destroyed last, after everything that uses its files.
  ~RunTest() override {
    engine_.stop();
    runtime_.shutdown();
  }

  // The token is set only with a URL, so an empty URL leaves the cloud unconfigured. An ASSERT
  // failure inside this void helper returns only from the helper, not from the test.
  void configure(settings::EngineMode mode, std::string cloud_url) {
    ASSERT_TRUE(settings_.update_settings([&](settings::Settings& s) {
      s.engine_mode = mode;
      s.remote_url = std::move(cloud_url);
      s.remote_token = s.remote_url.empty() ? "" : "jeton";
    }));
  }

  // A ready local engine whose server is the fake one, streaming "Lo" "cal".
  void start_local() {
    // The fake server reads its scripted reply from fake-llama.json in its own folder: two SSE
    // deltas, "Lo" and "cal", then [DONE].
    const fs::path server_dir = dir_ / "llama";
    ASSERT_NO_FATAL_FAILURE(testing::link_fake_llama_server(server_dir));
    testing::write_file(server_dir / "fake-llama.json",
                        R"({"replies":[{"chunks":[)"
                        R"("data: {\"choices\":[{\"delta\":{\"content\":\"Lo\"}}]}\n\n",)"
                        R"("data: {\"choices\":[{\"delta\":{\"content\":\"cal\"}}]}\n\n",)"
                        R"("data: [DONE]\n\n"]}]})");
    // Health is awaited before hand_over, so the engine receives a server that already answers and
    // counts as ready.
    auto server = llm::LocalServer::spawn(server_dir, dir_ / "model.gguf", std::nullopt,
                                          dir_ / "llama.log");
    ASSERT_TRUE(server) << server.error();
    ASSERT_TRUE(llm::wait_healthy(*server));
    engine_.hand_over(std::move(*server), false);
  }

  // Services are rebuilt on every call, so each run sees the memory_gb given here. In Auto mode
  // that value decides the engine order: 8 GiB tries the cloud first, 16 GiB tries local first.
  Status run(const Request& request, double memory_gb) {
    RunServices services{settings_, skills_, engine_, runtime_, &stats_, memory_gb};
    return skills::run(services, request,
                       [&](const RunEvent& e) { events_.push_back(dump_json(e.serialize())); });
  }

  // The recorded days as {identifier: count}, local, cloud, seconds; or nothing.
  std::optional<Json> today() {
    // An absent or empty statistics file means nothing was ever recorded. That is how the tests
    // check that failed, follow-up and draft runs leave no trace.
    auto text = testing::read_file(dir_ / "data" / "stats.json");
    if (text.empty()) return std::nullopt;
    Json file = parse_json(text).value();
    if (file["days"].empty()) return std::nullopt;
    return file["days"].begin().value();
  }

  // Declaration order matters: dir_ is built first because every later member takes a path inside
  // it.
  testing::TempDir dir_;
  platform::KvStores stores_{dir_ / "data"};
  platform::SecretBox secrets_{dir_ / "secret.key"};
  settings::SettingsStore settings_{stores_, secrets_, settings::BuildDefaults{}};
  SkillRegistry skills_{dir_ / "app-data"};
  // Both callbacks are no-ops: the tests read usage from stats.json rather than from events.
  stats::Stats stats_{stores_, [](std::string_view, std::string_view, OrderedJson) {}, [] {}};
  llm::Engine engine_;
  platform::Runtime runtime_{2};
  fakes::ChatServer cloud_;
  std::vector<std::string> events_;
};

// Expected event strings. delta and notice splice text in without escaping, so their arguments
// must contain no double quotes or backslashes.
const char* kEngineRemote = R"({"type":"engine","kind":"remote"})";
const char* kEngineLocal = R"({"type":"engine","kind":"local"})";
const char* kDone = R"({"type":"done"})";
std::string delta(const char* text) { return std::string(R"({"type":"delta","text":")") + text + "\"}"; }
std::string notice(const std::string& text) {
  return R"({"type":"notice","message":")" + text + "\"}";
}

// At 8 GiB in Auto mode the cloud is used directly, with no notice.
TEST_F(RunTest, ASuccessfulRunStreamsItsMessagesInOrderAndRecordsTheUse) {
  configure(settings::EngineMode::Auto, cloud_.base_url());
  cloud_.script({{.chunks = stream_of({"Bon", "jour"})}});
  ASSERT_TRUE(run(corriger("un deux trois"), 8.0));  // under 12 GiB: the cloud
  EXPECT_EQ(events_, (std::vector<std::string>{kEngineRemote, delta("Bon"), delta("jour"), kDone}));
  auto day = today();
  ASSERT_TRUE(day);
  EXPECT_EQ((*day)["texts"], (Json{{"corriger", 1}}));
  EXPECT_EQ((*day)["cloud"], 1);
  EXPECT_EQ((*day)["local"], 0);
  EXPECT_EQ((*day)["secondsSaved"], 3.0);  // the words of the selection
  // The correction runs at temperature 0 with 512 + 13 / 2 tokens.
  const std::string body = cloud_.requests().at(0).body;
  // "un deux trois" is 13 characters, so 13 / 2 is 6 in integer arithmetic and the limit is 512 +
  // 6 = 518.
  EXPECT_NE(body.find(R"("max_tokens":518,)"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("temperature":0.0})"), std::string::npos) << body;
}

// At 16 GiB the local engine is announced first. It fails because nothing was installed, so a
// notice and a second engine event precede the cloud's deltas.
TEST_F(RunTest, AnUnavailableLocalEngineFallsBackToTheCloudWithANotice) {
  configure(settings::EngineMode::Auto, cloud_.base_url());
  cloud_.script({{.chunks = stream_of({"Nu", "age"})}});
  ASSERT_TRUE(run(corriger(), 16.0));  // 16 GiB: local first, and it is not installed
  EXPECT_EQ(events_, (std::vector<std::string>{kEngineLocal,
                                               notice(kInstall + " Traitement par l'IA cloud, en France."),
                                               kEngineRemote, delta("Nu"), delta("age"), kDone}));
  EXPECT_EQ((*today())["cloud"], 1);

  // Without a configured cloud there is nothing to fall back to.
  events_.clear();
  // With no cloud configured, the install error becomes the run's own error and only the local
  // engine event is emitted.
  configure(settings::EngineMode::Auto, "");
  auto failed = run(corriger(), 16.0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kInstall);
  EXPECT_EQ(events_, std::vector<std::string>{kEngineLocal});
}

// Memory threshold for the local fallback: 7.0 GiB falls back, 6.9 GiB does not.
TEST_F(RunTest, AnUnreachableCloudFallsBackToTheLocalModelOnlyFromSevenGiB) {
  ASSERT_NO_FATAL_FAILURE(start_local());
  configure(settings::EngineMode::Auto, closed_base_url());
  ASSERT_TRUE(run(corriger(), 7.0));
  EXPECT_EQ(events_, (std::vector<std::string>{kEngineRemote,
                                               notice(kCloudDown + " Traitement sur cet ordinateur."),
                                               kEngineLocal, delta("Lo"), delta("cal"), kDone}));
  EXPECT_EQ((*today())["local"], 1);

  events_.clear();
  auto failed = run(corriger(), 6.9);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kCloudDown);
  EXPECT_EQ(events_, std::vector<std::string>{kEngineRemote});
  // The local count stays at 1 from the first run, showing the failed second run added nothing.
  EXPECT_EQ((*today())["local"], 1) << "a failed run records nothing";
}

// Local is running and reachable, so any failure here that reaches it would reveal an unwanted
// fallback.
TEST_F(RunTest, NoFallbackAfterAPieceOrARefusalOrOutsideAutomaticMode) {
  ASSERT_NO_FATAL_FAILURE(start_local());
  struct Case {
    const char* name;
    settings::EngineMode mode;
    ChatReply reply;
    std::string error_start;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"broke off after a piece", settings::EngineMode::Auto,
       {.chunks = {fakes::delta_event("Bon")}, .cut = true}, "Réponse interrompue : ",
       {kEngineRemote, delta("Bon")}},
      {"refused", settings::EngineMode::Auto, {.status = 401, .body = R"({"error":{"message":"Jeton refusé"}})"},
       "Jeton refusé", {kEngineRemote}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    events_.clear();
    configure(c.mode, cloud_.base_url());
    cloud_.script({c.reply});
    // Exactly one more cloud request per case shows the failure was not retried.
    const std::size_t before = cloud_.requests().size();
    auto failed = run(corriger(), 8.0);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with(c.error_start)) << failed.error();
    EXPECT_EQ(events_, c.events);
    EXPECT_EQ(cloud_.requests().size(), before + 1);
  }
  // In "remote" mode an unreachable cloud is not replaced by the running local model.
  events_.clear();
  // Remote mode at 16 GiB, with the local server running, still fails. The choice comes from the
  // mode, not from memory or readiness.
  configure(settings::EngineMode::Remote, closed_base_url());
  auto remote = run(corriger(), 16.0);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error(), kCloudDown);
  EXPECT_EQ(events_, std::vector<std::string>{kEngineRemote});
  EXPECT_FALSE(today()) << "nothing recorded";
}

// A code the cloud turns away (401, 403) is known as refused until the cloud takes it again;
// other failures say nothing about the code.
TEST_F(RunTest, ACodeTheCloudRefusesIsKnownUntilTheCloudTakesIt) {
  // The refused flag is tracked per token. 500 leaves it unchanged (false, then still true after
  // the 401), 200 clears it, and 401 or 403 set it.
  configure(settings::EngineMode::Remote, cloud_.base_url());
  struct Step {
    int status;
    bool refused;
  };
  for (Step step : {Step{500, false}, Step{401, true}, Step{500, true}, Step{200, false}, Step{403, true}}) {
    SCOPED_TRACE(step.status);
    ChatReply reply{.status = step.status};
    if (step.status == 200) {
      reply.chunks = stream_of({"Bon"});
    } else {
      reply.body = R"({"error":{"message":"Non"}})";
    }
    cloud_.script({reply});
    EXPECT_EQ(static_cast<bool>(run(corriger(), 8.0)), step.status == 200);
    EXPECT_EQ(engine_.cloud_token_refused("jeton"), step.refused);
  }
  // A token never sent is not reported as refused.
  EXPECT_FALSE(engine_.cloud_token_refused("un autre code"));
}

// Local mode never reaches the cloud, even though one is configured.
TEST_F(RunTest, LocalModeWithTheLocalModelNotReadyFailsWithoutFallback) {
  configure(settings::EngineMode::Local, cloud_.base_url());
  auto failed = run(corriger(), 16.0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), kInstall);
  EXPECT_EQ(events_, std::vector<std::string>{kEngineLocal});
  EXPECT_TRUE(cloud_.requests().empty());
}

// Both refusals happen before any event: events_ stays empty across the two runs.
TEST_F(RunTest, RefusalsBeforeAnyMessage) {
  configure(settings::EngineMode::Remote, "");
  auto refused = run(corriger(), 16.0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "L'IA cloud n'est pas configurée (réglages).");
  Request unknown;
  unknown.skill = "inconnue";
  unknown.text = "x";
  auto missing = run(unknown, 16.0);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Skill inconnue : inconnue");
  EXPECT_TRUE(events_.empty());
}

// The single scripted reply "Voici trois mots" answers all five runs below.
TEST_F(RunTest, WhatEachKindOfRunRecords) {
  configure(settings::EngineMode::Remote, cloud_.base_url());
  cloud_.script({{.chunks = stream_of({"Voici ", "trois mots"})}});

  Request follow_up = corriger();
  follow_up.history = {{"assistant", "Un deux trois."}, {"user", "Plus court"}};
  ASSERT_TRUE(run(follow_up, 4.0));
  Request tried = corriger();
  tried.draft = Draft{.title = "Essai", .description = "d", .icon = "idea", .icons = {},
                      .needs_text = true, .new_text = false, .ask = {}, .rules = {"Une règle"}};
  ASSERT_TRUE(run(tried, 4.0));
  // The draft is titled like no listed skill and carries show-diff-free rules. Its 0.3 temperature
  // as a float prints as a double in the request body, hence the long decimal.
  EXPECT_FALSE(today()) << "a follow-up and a tried draft record nothing";
  // A draft, even named like a skill that shows a diff, runs at 0.3.
  EXPECT_NE(cloud_.requests().back().body.find("0.30000001192092896"), std::string::npos);

  Request free_request;
  // A request with only a consigne is recorded under "demande".
  free_request.consigne = "Écris un mot.";
  ASSERT_TRUE(run(free_request, 4.0));
  Request comment;
  comment.skill = "commenter";
  comment.text = "un texte de cinq mots";
  ASSERT_TRUE(run(comment, 4.0));
  ASSERT_TRUE(run(corriger("un deux"), 4.0));
  auto day = today();
  ASSERT_TRUE(day);
  // Only the last three runs count. commenter and demande each add the answer's 3 words × 3 = 9
  // seconds, and corriger adds its input's 2 words, for 20 in all.
  EXPECT_EQ((*day)["texts"], (Json{{"commenter", 1}, {"corriger", 1}, {"demande", 1}}));
  // New texts count the answer's three words three times each; the correction its input's two.
  EXPECT_EQ((*day)["secondsSaved"], 3.0 * 3 + 3.0 * 3 + 2.0);
  EXPECT_EQ((*day)["cloud"], 3);
}

// Runs through the "run" command with a channel sink that reports every send as failed.
TEST_F(RunTest, ThroughTheCommandAClosedChannelStillCompletesRecordsAndAnswers) {
  configure(settings::EngineMode::Remote, cloud_.base_url());
  cloud_.script({{.chunks = stream_of({"Bon", "jour"})}});
  testing::CommandBed bed;
  commands::Context context{.settings = settings_, .runtime = runtime_, .engine = engine_,
                            .stats = stats_, .skills = skills_, .autostart = bed.autostart};
  commands::Registry registry = commands::build_registry();
  int sends = 0;
  // The handler may answer on another thread; the future blocks the test until the answer callback
  // fires.
  auto call = [&](Json args) {
    std::promise<commands::Answer> answer;
    auto future = answer.get_future();
    registry.invoke_handler(
        context, commands::Call{"run", std::move(args), "popup",
                                [&](commands::Answer a) { answer.set_value(std::move(a)); },
                                [&](const Json&) -> Result<commands::ChannelSink> {
                                  return commands::ChannelSink{[&](OrderedJson) {
                                    ++sends;
                                    return false;  // the page is gone
                                  }};
                                }});
    return future.get();
  };
  auto answer = call({{"request", {{"skill", "corriger"}, {"text", "un deux"}}}, {"onEvent", 7}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_TRUE(answer->is_null());
  // Four sends: one engine event, two deltas and done. The sink's false return did not stop the
  // run.
  EXPECT_EQ(sends, 4);
  ASSERT_TRUE(today());
  EXPECT_EQ((*today())["texts"], (Json{{"corriger", 1}}));

  // A request that does not read is the call's argument error; nothing runs.
  auto bad = call({{"request", {{"skill", "corriger"}, {"history", nullptr}}}, {"onEvent", 7}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Argument « request » invalide pour la commande run : "))
      << bad.error();
  // The send count is unchanged: a request that fails to parse starts no run and opens no channel
  // traffic.
  EXPECT_EQ(sends, 4);
}

// Both commands wait on a stalled cloud. Shutting down their runtime must end the call with an
// answer rather than leave it pending.
TEST_F(RunTest, QuittingEndsARunOrADraftInProgress) {
  struct Case {
    const char* command;
    Json args;
  };
  const Case cases[] = {
      {"run", {{"request", {{"skill", "corriger"}, {"text", "un deux"}}}, {"onEvent", 1}}},
      {"draft_skill", {{"description", "Relance un service qui n'a pas répondu"}}},
  };
  configure(settings::EngineMode::Remote, cloud_.base_url());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    fakes::ChatServer stalled;
    stalled.script({{.stall = true}});  // the answer never comes
    ASSERT_TRUE(settings_.update_settings([&](settings::Settings& s) { s.remote_url = stalled.base_url(); }));
    // A separate runtime per case, so shutting it down leaves the fixture's runtime_ running.
    platform::Runtime quitting{2};
    testing::CommandBed bed;
    commands::Context context{.settings = settings_, .runtime = quitting, .engine = engine_,
                              .stats = stats_, .skills = skills_, .autostart = bed.autostart};
    commands::Registry registry = commands::build_registry();
    std::promise<commands::Answer> answer;
    registry.invoke_handler(
        context, commands::Call{c.command, c.args, "main", [&](commands::Answer a) { answer.set_value(std::move(a)); },
                                [](const Json&) -> Result<commands::ChannelSink> {
                                  return commands::ChannelSink{[](OrderedJson) { return true; }};
                                }});
    while (stalled.requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The shutdown stops the task and waits for it: a task deaf to its stop would hold it
    // until the stalled service goes.
    quitting.shutdown();
    auto future = answer.get_future();
    // A zero wait checks that the answer was already given by the time shutdown returned.
    ASSERT_EQ(future.wait_for(std::chrono::seconds(0)), std::future_status::ready) << "the call was not answered";
    auto got = future.get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "Réponse interrompue : requête annulée");
  }
  // Neither interrupted call recorded anything, so stats.json holds no day.
  EXPECT_FALSE(today()) << "an ended run counts as a use";
}

}  // namespace
}  // namespace sorvel::skills
