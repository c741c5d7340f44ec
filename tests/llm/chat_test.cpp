// Streamed chat completions over loopback: the scripted cloud service, and the fake local
// server behind the engine.

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/runtime.hpp"
#include "fakes/chat_server.hpp"
#include "llm/chat.hpp"
#include "llm/download.hpp"
#include "llm/engine.hpp"
#include "llm/local_server_fixture.hpp"
#include "settings/settings.hpp"
#include "support/closed_port.hpp"

namespace sorvel::llm {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::ChatReply;
using fakes::ChatServer;
using fakes::stream_of;
using Kind = ChatError::Kind;

// kMessages, shared by the tests, holds a system message then a user message. The golden bodies
// expect them in this order.
const std::vector<Message> kMessages = {{"system", "Corrige."}, {"user", "Bonjour"}};

// A port on which nothing listens.
std::string closed_base_url() {
  // testing::closed_port() supplies a local port with nothing behind it, so a connection is
  // refused at once rather than timing out.
  return "http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/v1";
}

// Streamed collects the pieces in the order they were handed on, together with the call's final
// outcome.
struct Streamed {
  std::vector<std::string> pieces;
  std::expected<void, ChatError> outcome;
};

// stream() uses temperature 0.3 and max_tokens 517, which the golden body in the first test spells
// out.
Streamed stream(const Endpoint& endpoint) {
  Streamed s;
  s.outcome = stream_chat(endpoint, kMessages, 0.3f, 517,
                          [&](std::string_view piece) { s.pieces.emplace_back(piece); });
  return s;
}

// The endpoint's true flag marks it as the cloud one, which selects the cloud body and its error
// wording.
struct ChatTest : ::testing::Test {
  ChatServer cloud;
  Endpoint endpoint{cloud.base_url(), "jeton-nuage", true};
};

TEST_F(ChatTest, TheCloudRequestCarriesItsBearerAndTheGoldenBody) {
  cloud.script({{.chunks = stream_of({"Bon", "jour"})}});
  Streamed s = stream(endpoint);
  ASSERT_TRUE(s.outcome);
  EXPECT_EQ(s.pieces, (std::vector<std::string>{"Bon", "jour"}));
  auto requests = cloud.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].authorization, "Bearer jeton-nuage");
  EXPECT_EQ(requests[0].content_type, "application/json");
  // The keys come out sorted. The cloud body carries reasoning_effort "none" and no template
  // arguments. The float 0.3 widened to a double prints as 0.30000001192092896.
  EXPECT_EQ(requests[0].body,
            R"({"max_tokens":517,"messages":[{"content":"Corrige.","role":"system"},)"
            R"({"content":"Bonjour","role":"user"}],"reasoning_effort":"none","stream":true,)"
            R"("temperature":0.30000001192092896})");
}

TEST_F(ChatTest, APieceIsHandedOnBeforeTheRestOfTheReplyArrives) {
  // pause_after 1 makes the server hold the rest after the first chunk until release() is called.
  cloud.script({{.chunks = stream_of({"Bon", "jour"}), .pause_after = 1}});
  std::promise<void> first;
  std::vector<std::string> pieces;
  std::thread reader([&] {
    auto outcome = stream_chat(endpoint, kMessages, 0.0f, 16, [&](std::string_view piece) {
      pieces.emplace_back(piece);
      // The promise is set only on the first piece; setting it a second time would throw.
      if (pieces.size() == 1) first.set_value();
    });
    EXPECT_TRUE(outcome);
  });
  // The server holds the rest back until the first piece has been seen.
  EXPECT_EQ(first.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  cloud.release();
  reader.join();
  EXPECT_EQ(pieces, (std::vector<std::string>{"Bon", "jour"}));
}

TEST_F(ChatTest, StreamsThatEndWithoutDoneOrWithoutAnyLine) {
  // The body ends without "[DONE]", its last line without a line feed: that line is dropped.
  cloud.script({{.chunks = {fakes::delta_event("a"), R"(data: {"choices":[{"delta":{"content":"b"}}]})"}},
                {.body = R"({"choices":[{"message":{"content":"entier"}}]})"}});
  Streamed s = stream(endpoint);
  ASSERT_TRUE(s.outcome);
  EXPECT_EQ(s.pieces, std::vector<std::string>{"a"});
  s = stream(endpoint);
  ASSERT_TRUE(s.outcome);
  EXPECT_TRUE(s.pieces.empty());
}

TEST_F(ChatTest, UnavailableBeforeAnyReplyHeadFailedAfterIt) {
  struct Case {
    const char* name;
    Endpoint endpoint;
    ChatReply reply;
    Kind kind;
    std::string text_start;
    std::vector<std::string> pieces;
  };
  const std::string closed = closed_base_url();
  // Errors are Unavailable when no reply head arrived: a refused connection or an address that
  // cannot be used. They are Failed once a head or a piece has come. Error statuses are phrased
  // from a JSON message when there is one, or from the standard reason phrase otherwise. The 4 <<
  // 20 = 4194304-byte error page is not echoed.
  const Case cases[] = {
      {"cloud refused connection", {closed, "k", true}, {}, Kind::Unavailable,
       "Le serveur sorvel est injoignable (connexion Internet ?).", {}},
      {"cloud address that is no address", {"pas une adresse", "k", true}, {}, Kind::Unavailable,
       "Le serveur sorvel est injoignable (connexion Internet ?).", {}},
      {"local refused connection", {closed, "k", false}, {}, Kind::Unavailable,
       "L'IA locale ne répond pas : ", {}},
      {"cut after a piece", endpoint, {.chunks = {fakes::delta_event("Bon")}, .cut = true},
       Kind::Failed, "Réponse interrompue : ", {"Bon"}},
      {"error event mid-stream", endpoint,
       {.chunks = {fakes::delta_event("Bon"),
                   "data: {\"error\":{\"code\":500,\"message\":\"Le modèle a déraillé\"}}\n\n",
                   fakes::delta_event("jour")}},
       Kind::Failed, "Réponse interrompue : le modèle a signalé une erreur (Le modèle a déraillé).",
       {"Bon"}},
      {"error status with a JSON message", endpoint,
       {.status = 401, .body = R"({"error":{"message":"Jeton invalide <b>x</b>","type":"auth"}})"},
       Kind::Failed, "Jeton invalide <b>x</b>", {}},
      {"429 that is not JSON", endpoint, {.status = 429, .body = "trop"}, Kind::Failed,
       "Le modèle a refusé la requête (429 Too Many Requests).", {}},
      {"status without a standard phrase", endpoint, {.status = 599, .body = "{}"}, Kind::Failed,
       "Le modèle a refusé la requête (599 <unknown status code>).", {}},
      {"a huge error page", endpoint, {.status = 500, .body = std::string(4 << 20, 'x')},
       Kind::Failed, "Le modèle a refusé la requête (500 Internal Server Error).", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cloud.script({c.reply});
    Streamed s = stream(c.endpoint);
    ASSERT_FALSE(s.outcome);
    EXPECT_EQ(s.outcome.error().kind, c.kind);
    EXPECT_TRUE(s.outcome.error().text.starts_with(c.text_start)) << s.outcome.error().text;
    // A prefix ending in ": " promises a cause after it, so the full text must be longer than the
    // prefix.
    if (c.text_start.ends_with(": ")) {
      EXPECT_GT(s.outcome.error().text.size(), c.text_start.size());
    }
    EXPECT_EQ(s.pieces, c.pieces);
  }
}

// --- The engine's routing ---

struct CompleteTest : FakeServerDir {
  Engine engine;
  platform::Runtime runtime{1};
  ChatServer cloud;
  settings::Settings settings;
  std::vector<std::string> events;

  // The address ends in "/ " and the token is wrapped in spaces; the first CompleteTest checks
  // that both arrive trimmed.
  CompleteTest() {
    dir.use_as_xdg_home();
    settings.remote_url = cloud.base_url() + "/ ";
    settings.remote_token = " jeton-nuage ";
  }
  // The runtime is shut down when the test ends.
  ~CompleteTest() override { runtime.shutdown(); }

  // Each RunEvent is recorded as its serialized JSON, so tests compare the exact events, in order.
  std::expected<std::string, ChatError> complete(bool cloud_engine) {
    return engine.complete(runtime, settings, cloud_engine, kMessages, 0.0f, 600,
                           [&](const RunEvent& e) { events.push_back(dump_json(e.serialize())); });
  }
  // Spawns the fake server on a model path inside the folder, waits until it answers its health
  // check, then hands it to the engine as the running local server. The ASSERTs end only this
  // helper when they fail.
  void start_fake(const std::string& script) {
    testing::write_file(server_dir / "fake-llama.json", script);
    auto server = LocalServer::spawn(server_dir, dir / "model.gguf", std::nullopt, log);
    ASSERT_TRUE(server) << server.error();
    ASSERT_TRUE(wait_healthy(*server));
    engine.hand_over(std::move(*server), false);
  }
  // Same reading as chat_requests in the bring-up tests: complete lines only, chat completion
  // requests only.
  std::vector<Json> local_requests() {
    std::vector<Json> out;
    std::string text = testing::read_file(server_dir / "fake-llama-requests.jsonl");
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
      auto r = parse_json(text.substr(at, nl - at));
      if (r && (*r)["path"] == "/v1/chat/completions") out.push_back(*r);
    }
    return out;
  }
};

TEST_F(CompleteTest, CloudAnswerWithItsEngineFirstAndEveryPieceAsAnEvent) {
  cloud.script({{.chunks = stream_of({"Bon", "jour"})}});
  auto answer = complete(true);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(*answer, "Bonjour");
  // The engine event comes first, before any piece, then one delta event per piece.
  EXPECT_EQ(events, (std::vector<std::string>{R"({"type":"engine","kind":"remote"})",
                                              R"({"type":"delta","text":"Bon"})",
                                              R"({"type":"delta","text":"jour"})"}));
  // The address trimmed of its spaces and trailing "/", the token trimmed.
  EXPECT_EQ(cloud.requests().at(0).authorization, "Bearer jeton-nuage");
}

TEST_F(CompleteTest, LocalAnswerGoesToTheRunningServerWithItsKeyAndTheGoldenBody) {
  start_fake(R"({"replies":[{"chunks":[)"
             R"("data: {\"choices\":[{\"delta\":{\"content\":\"Sa\"}}]}\n\n",)"
             R"("data: {\"choices\":[{\"delta\":{\"content\":\"lut\"}}]}\n\n","data: [DONE]\n\n"]}]})");
  const std::string key = engine.local_endpoint()->api_key;
  auto answer = complete(false);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(*answer, "Salut");
  EXPECT_EQ(events.front(), R"({"type":"engine","kind":"local"})");
  auto requests = local_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["authorization"], "Bearer " + key);
  // The local body has template arguments turning thinking off and no reasoning_effort, and it is
  // streamed with the requested 600 tokens.
  EXPECT_EQ(requests[0]["body"],
            R"({"chat_template_kwargs":{"enable_thinking":false},"max_tokens":600,)"
            R"("messages":[{"content":"Corrige.","role":"system"},{"content":"Bonjour","role":"user"}],)"
            R"("stream":true,"temperature":0.0})");
  engine.stop();
}

TEST_F(CompleteTest, StreamedTellsWhetherTextHadArrivedBeforeTheFailure) {
  // The local model is not installed: unavailable, and the page still learnt the engine.
  auto missing = complete(false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            (ChatError{Kind::Unavailable,
                       "L'IA locale n'est pas installée : télécharge-la depuis les réglages de sorvel.",
                       false}));
  EXPECT_EQ(events, std::vector<std::string>{R"({"type":"engine","kind":"local"})"});

  // A refused cloud connection fails before any text, so streamed is false.
  settings.remote_url = closed_base_url();
  auto refused = complete(true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Unavailable);
  EXPECT_FALSE(refused.error().streamed);

  settings.remote_url = cloud.base_url();
  // A stream cut after one piece is Failed with streamed true, and the message names the host the
  // connection was with.
  cloud.script({{.chunks = {fakes::delta_event("Bon")}, .cut = true}});
  auto cut = complete(true);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, Kind::Failed);
  EXPECT_TRUE(cut.error().streamed);
  EXPECT_EQ(cut.error().text, "Réponse interrompue : la connexion avec 127.0.0.1 a été coupée");
}

TEST_F(CompleteTest, AStreamFarPastWhatTheRequestAllowsIsCut) {
  // Four tokens allowed; the stream goes on for 300 pieces of 1 KiB.
  const std::string piece(1024, 'x');
  // 300 pieces of 1024 bytes each, 307200 bytes in all, against a request allowing 4 tokens.
  std::vector<std::string> chunks(300, fakes::delta_event(piece));
  chunks.push_back("data: [DONE]\n\n");
  cloud.script({{.chunks = chunks}});
  // The same chunks are scripted for the local fake, so both routes see the same oversized stream.
  Json local_script = {{"replies", Json::array({{{"chunks", chunks}}})}};
  start_fake(dump_json(local_script));
  for (bool on_cloud : {true, false}) {
    SCOPED_TRACE(on_cloud ? "cloud" : "local");
    std::size_t received = 0;
    auto answer = engine.complete(runtime, settings, on_cloud, kMessages, 0.0f, 4,
                                  [&](const RunEvent& e) {
                                    if (auto* d = std::get_if<RunEvent::Delta>(&e.value)) {
                                      received += d->text.size();
                                    }
                                  });
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), (ChatError{Kind::Failed, "Réponse trop longue : arrêtée.", true}));
    EXPECT_GT(received, 0u);
    // Some text got through before the cut, but no more than stream_byte_bound(4) bytes.
    EXPECT_LE(received, stream_byte_bound(4));
  }
  engine.stop();
}

// The pid of the fake server that the engine holds.
pid_t held_fake(const fs::path& server_dir) {
  // value() throws if the record is missing or does not parse, which fails the test.
  return parse_json(testing::read_file(server_dir / "fake-llama-record.json")).value()["pid"].get<pid_t>();
}

TEST_F(CompleteTest, AServerThatStopsAnsweringEndsTheRunAndIsStoppedAsAfterACrash) {
  std::atomic<int> exits{0};
  engine.set_server_exit_listener([&] { ++exits; });
  // A silence longer than 300 ms, combined with a failed health check, counts as a hang.
  engine.set_hang_bound(300ms);
  // The answer's head, then nothing: the server is stopped once the request has reached it.
  start_fake(R"({"replies":[{"stall":true}]})");
  const pid_t pid = held_fake(server_dir);
  std::jthread stopper([&](std::stop_token stop) {
    while (!stop.stop_requested() && local_requests().empty()) std::this_thread::sleep_for(5ms);
    ::kill(pid, SIGSTOP);
  });
  auto answer = complete(false);
  stopper.join();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), (ChatError{Kind::Unavailable, "L'IA locale ne répond plus.", false}));
  EXPECT_EQ(engine.status(), (EngineStatus{EngineStatus::Error{"L'IA locale ne répond plus."}}));
  EXPECT_FALSE(engine.local_endpoint());
  // The hang is handled like a crash: the exit listener fires exactly once, the status turns to
  // error, and the frozen process is removed.
  EXPECT_EQ(exits, 1);
  EXPECT_NE(::kill(pid, 0), 0) << "the hung server still runs";
}

TEST_F(CompleteTest, ASilentStreamIsAwaitedWhileTheServerAnswersItsHealthCheck) {
  // Silence of 1500 ms spans more than seven 200 ms hang bounds. The run still completes because
  // the server keeps answering its health check.
  engine.set_hang_bound(200ms);
  // Silent for several hang bounds before its first piece, as a long prompt on a slow machine.
  start_fake(R"({"replies":[{"pause_ms":1500}]})");
  auto answer = complete(false);
  ASSERT_TRUE(answer) << answer.error().text;
  EXPECT_EQ(*answer, "Bonjour");
  EXPECT_TRUE(engine.status().is<EngineStatus::Ready>());
  engine.stop();
}

}  // namespace
}  // namespace sorvel::llm
