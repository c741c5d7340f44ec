// The pure pieces of chat completions and of the engine choice: request bodies, the reading of
// one event, the incremental stream reader, and the choice table.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "llm/chat.hpp"
#include "llm/choice.hpp"
#include "settings/settings.hpp"
#include "support/engine_settings.hpp"

namespace sorvel::llm {
namespace {

// kMessages holds non-ASCII guillemets; the golden bodies expect them written as they are, not
// escaped.
const std::vector<Message> kMessages = {{"system", "Corrige."}, {"user", "Bonjour « toi »"}};

TEST(ChatBody, GoldenBodiesForTheCloudAndTheLocalServer) {
  // The arguments are: cloud or local, messages, temperature, max tokens, and streamed. The cloud
  // body carries reasoning_effort, while the local one carries template arguments with thinking
  // off.
  EXPECT_EQ(build_chat_body(true, kMessages, 0.3f, 517, true),
            R"({"max_tokens":517,"messages":[{"content":"Corrige.","role":"system"},)"
            R"({"content":"Bonjour « toi »","role":"user"}],"reasoning_effort":"none",)"
            R"("stream":true,"temperature":0.30000001192092896})");
  EXPECT_EQ(build_chat_body(false, kMessages, 0.0f, 1, false),
            R"({"chat_template_kwargs":{"enable_thinking":false},"max_tokens":1,)"
            R"("messages":[{"content":"Corrige.","role":"system"},)"
            R"({"content":"Bonjour « toi »","role":"user"}],"stream":false,"temperature":0.0})");
  // A NaN temperature cannot be written as a JSON number, so it comes out as null.
  const std::string nan_body =
      build_chat_body(true, {}, std::numeric_limits<float>::quiet_NaN(), 512, true);
  EXPECT_NE(nan_body.find(R"("temperature":null)"), std::string::npos) << nan_body;
}

TEST(DeltaContent, OnlyANonEmptyStringContentOfTheFirstChoiceIsAPiece) {
  struct Case {
    const char* payload;
    std::optional<std::string> piece;
  };
  // Only the first choice counts, and whitespace around the payload is allowed. A null, empty or
  // non-string content gives no piece. So do a missing delta, no choices, text that is not JSON,
  // and JSON followed by extra text.
  const Case cases[] = {
      {R"({"choices":[{"delta":{"content":"Bon"}}]})", "Bon"},
      {R"(  {"choices":[{"delta":{"content":"é"}},{"delta":{"content":"x"}}]}  )", "é"},
      {R"({"choices":[{"delta":{"content":null}}]})", std::nullopt},
      {R"({"choices":[{"delta":{"content":""}}]})", std::nullopt},
      {R"({"choices":[]})", std::nullopt},
      {R"({"choices":[{"delta":{"role":"assistant"}}]})", std::nullopt},
      {R"({"object":"chat.completion.chunk"})", std::nullopt},
      {R"({"choices":[{"delta":{"content":7}}]})", std::nullopt},
      {"pas du JSON", std::nullopt},
      {R"({"choices":[{"delta":{"content":"a"}}]} trailing)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(delta_content(c.payload), c.piece) << c.payload;
}

// event() builds a "data:" line without its line feed. The text is pasted in unescaped, so callers
// pass text that needs no JSON escaping.
std::string event(std::string_view text) {
  return std::string(R"(data: {"choices":[{"delta":{"content":")") + std::string(text) +
         R"("}}]})";
}

struct Fed {
  std::vector<std::string> pieces;
  StreamReader::State state = StreamReader::State::Reading;
  std::string error;
};

// Feeds the chunks one after the other, recording after each chunk how many pieces were out.
Fed feed(const std::vector<std::string>& chunks, std::vector<std::size_t>* after_each = nullptr) {
  // state is the one returned by the last feed, and error is read once all chunks are in.
  Fed fed;
  StreamReader reader([&](std::string_view piece) { fed.pieces.emplace_back(piece); });
  for (const auto& chunk : chunks) {
    fed.state = reader.feed(chunk);
    if (after_each) after_each->push_back(fed.pieces.size());
  }
  fed.error = reader.error();
  return fed;
}

TEST(StreamReader, EachPieceLeavesAsSoonAsItsLineIsComplete) {
  // A "data:" line split across chunks is handled once, when its line feed arrives.
  const std::string line = event("Bonjour") + "\n";
  std::vector<std::size_t> out;
  // The first line is split after 9 bytes, after 29, and before its line feed, so counts stay 0,
  // 0, then become 1. The lone "\n" is an empty line that adds nothing, and the last chunk adds
  // the second piece: 0, 0, 1, 1, 2.
  Fed fed = feed({line.substr(0, 9), line.substr(9, 20), line.substr(29), "\n", event(" toi") + "\n"},
                 &out);
  EXPECT_EQ(fed.pieces, (std::vector<std::string>{"Bonjour", " toi"}));
  EXPECT_EQ(out, (std::vector<std::size_t>{0, 0, 1, 1, 2}));
  EXPECT_EQ(fed.state, StreamReader::State::Reading);

  // An accented letter whose two bytes come in two chunks arrives whole.
  const std::string accented = event("\xC3\xA9t\xC3\xA9") + "\n";
  // The split falls right after the first byte of the two-byte letter, so the first chunk ends
  // mid-character.
  const auto split = accented.find('\xC3') + 1;
  fed = feed({accented.substr(0, split), accented.substr(split)});
  EXPECT_EQ(fed.pieces, (std::vector<std::string>{"été"}));
}

TEST(StreamReader, LineFormsThatReadTheSame) {
  // CRLF endings, no space after the colon, and blanks around the line and the payload all read
  // the same.
  const std::vector<std::string> same = {
      R"(data: {"choices":[{"delta":{"content":"a"}}]})" "\r\n",
      R"(data:{"choices":[{"delta":{"content":"a"}}]})" "\n",
      "   " R"(data:   {"choices":[{"delta":{"content":"a"}}]})" " \t\n",
  };
  for (const auto& line : same) EXPECT_EQ(feed({line}).pieces, std::vector<std::string>{"a"}) << line;

  // Skipped without stopping the stream: another prefix or case, comments, events without a
  // piece, payloads that are not JSON.
  Fed fed = feed({"DATA: " + event("x").substr(6) + "\n", "Data:" + event("x").substr(5) + "\n",
                  ": commentaire\n", "event: message\n", "id: 4\n", "\n", "data: {pas json\n",
                  R"(data: {"choices":[{"delta":{"content":null}}]})" "\n", "data:\n",
                  event("ok") + "\n"});
  EXPECT_EQ(fed.pieces, std::vector<std::string>{"ok"});
  EXPECT_EQ(fed.state, StreamReader::State::Reading);
}

TEST(StreamReader, DoneEndsAtOnceAndAnUnfinishedLastLineIsDropped) {
  // [DONE] ends the stream at once: the event after it in the same chunk, and the next chunk, hand
  // on nothing.
  Fed fed = feed({event("a") + "\n\ndata: [DONE]\n" + event("après") + "\n", event("encore") + "\n"});
  EXPECT_EQ(fed.pieces, std::vector<std::string>{"a"});
  EXPECT_EQ(fed.state, StreamReader::State::Done);

  // A last line without a line feed is never handed on, and the state stays Reading.
  fed = feed({event("a") + "\n", event("sans fin de ligne")});
  EXPECT_EQ(fed.pieces, std::vector<std::string>{"a"});
  EXPECT_EQ(fed.state, StreamReader::State::Reading);
}

TEST(StreamReader, InvalidBytesBecomeReplacementCharacters) {
  // The lone 0xFF byte is not valid UTF-8, so the payload is no longer JSON. It is still handed
  // on, with that byte replaced by EF BF BD.
  Fed fed = feed({event("a\xFF" "b") + "\n"});
  // The payload is no longer the JSON it was: it reads as text with U+FFFD, still a piece.
  EXPECT_EQ(fed.pieces, std::vector<std::string>{"a\xEF\xBF\xBD" "b"});
}

TEST(StreamReader, AnErrorEventEndsTheStreamWithAFrenchCauseThenTheServersWords) {
  const std::string cause = "Réponse interrompue : le modèle a signalé une erreur";
  struct Case {
    const char* event;
    std::string error;
  };
  // The server's words are appended in parentheses, taken from error.message or from a string
  // error. An error object without a message, or a non-null error of another type, gives the bare
  // cause followed by a period. In that case any content in the same event is dropped.
  const Case cases[] = {
      {R"({"error":{"code":500,"message":"The model produced output that does not match the expected peg-gemma4 format","type":"server_error"}})",
       cause + " (The model produced output that does not match the expected peg-gemma4 format)."},
      {R"({"error":"context window exceeded"})", cause + " (context window exceeded)."},
      {R"({"error":{"code":500}})", cause + "."},
      {R"({"error":7,"choices":[{"delta":{"content":"x"}}]})", cause + "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.event);
    Fed fed = feed({event("Bon") + "\n", std::string("data: ") + c.event + "\n", event("jour") + "\n"});
    EXPECT_EQ(fed.pieces, std::vector<std::string>{"Bon"});
    EXPECT_EQ(fed.state, StreamReader::State::Failed);
    EXPECT_EQ(fed.error, c.error);
  }
  // A null "error" member is no error.
  Fed fed = feed({R"(data: {"error":null,"choices":[{"delta":{"content":"a"}}]})" "\n"});
  EXPECT_EQ(fed.pieces, std::vector<std::string>{"a"});
  EXPECT_EQ(fed.state, StreamReader::State::Reading);
}

TEST(StreamReader, AnUnfinishedLineIsHeldOnlyUpToItsBound) {
  std::vector<std::string> pieces;
  // A bound of 64 bytes for a line still waiting for its line feed.
  StreamReader reader([&](std::string_view p) { pieces.emplace_back(p); }, /*max_line=*/64);
  EXPECT_EQ(reader.feed(event("court") + "\n"), StreamReader::State::Reading);
  EXPECT_EQ(reader.feed(std::string(40, 'x')), StreamReader::State::Reading);
  // 40 bytes are held, but 80 pass the 64-byte bound, so the stream fails even though the line
  // never ended.
  EXPECT_EQ(reader.feed(std::string(40, 'x')), StreamReader::State::Failed);
  EXPECT_EQ(reader.error(), "Réponse interrompue : ligne de réponse trop longue");
  EXPECT_EQ(pieces, std::vector<std::string>{"court"});
}

TEST(StreamReader, ALinePastItsBoundFailsWhereverTheBodyIsCut) {
  constexpr std::size_t kBound = 64;
  // fits is exactly 64 bytes and past is 65, both without the line feed, so the bound counts the
  // line without its feed.
  const std::string fits = event(std::string(kBound - event("").size(), 'a'));
  const std::string past = event(std::string(kBound + 1 - event("").size(), 'b'));
  ASSERT_EQ(fits.size(), kBound);
  struct Case {
    std::string body;
    StreamReader::State state;
    std::vector<std::string> pieces;
  };
  // A line over the bound fails the stream even when a complete [DONE] follows it. Pieces before
  // it still come out.
  const Case cases[] = {
      {event("court") + "\n" + fits + "\n", StreamReader::State::Reading,
       {"court", std::string(kBound - event("").size(), 'a')}},
      {event("court") + "\n" + past + "\n" + event("après") + "\n", StreamReader::State::Failed, {"court"}},
      {event("court") + "\n" + past + "\n" + "data: [DONE]\n", StreamReader::State::Failed, {"court"}},
  };
  for (const auto& c : cases) {
    // The whole body in one piece, then cut at every byte.
    for (std::size_t step : {c.body.size(), std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(step);
      std::vector<std::string> pieces;
      StreamReader reader([&](std::string_view p) { pieces.emplace_back(p); }, kBound);
      // Each feed's result is ignored; the state is read once the whole body has been fed.
      for (std::size_t at = 0; at < c.body.size(); at += step) (void)reader.feed(c.body.substr(at, step));
      EXPECT_EQ(reader.state(), c.state);
      EXPECT_EQ(pieces, c.pieces);
    }
  }
}

// --- Engine choice ---

using testing::engine_settings;

constexpr const char* kMain = "gemma-4-E2B_q4_0-it.gguf";
// In the refusal, the memory figure is rounded to whole gigabytes, half to even: 6.9 gives 7,
// while 6.4 and 6.5 give 6.
const std::string kRefusalA6 =
    "Ce poste n'a que 6 Go de mémoire, trop peu pour l'IA locale, et l'IA cloud n'est pas "
    "configurée.";
const std::string kRefusalA7 =
    "Ce poste n'a que 7 Go de mémoire, trop peu pour l'IA locale, et l'IA cloud n'est pas "
    "configurée.";
std::string refusal_b(int gb) {
  return "Ce poste n'a que " + std::to_string(gb) +
         " Go de mémoire : l'IA locale le bloquerait. Choisis l'IA cloud dans les réglages.";
}
const std::string kRefusalC = "L'IA cloud n'est pas configurée (réglages).";

TEST(ChooseEngine, TheTableInOrder) {
  using M = settings::EngineMode;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    settings::Settings settings;
    bool prefer_remote;
    double memory;
    Result<bool> expected;  // true: cloud
  };
  // With cloud in auto mode: below 12.0 GiB the cloud is chosen. At 12.0 the choice is local
  // unless remote is preferred. A measured speed below 8.0 for the main model's file also sends
  // work to the cloud, while a speed for another file or a NaN is ignored. Without cloud, 7.0 GiB
  // runs locally and less is refused. Local mode refuses 4 and 6.6 with the cloud wording. Remote
  // mode needs the cloud to be configured.
  const Case cases[] = {
      {"auto, cloud, 11.9", engine_settings(M::Auto, true), false, 11.9, true},
      {"auto, cloud, 12.0", engine_settings(M::Auto, true), false, 12.0, false},
      {"auto, cloud, 12.0, prefers remote", engine_settings(M::Auto, true), true, 12.0, true},
      {"auto, cloud, slow main model", engine_settings(M::Auto, true, settings::LocalSpeed{7.9, kMain}), false, 16, true},
      {"auto, cloud, 8.0 is not slow", engine_settings(M::Auto, true, settings::LocalSpeed{8.0, kMain}), false, 16, false},
      {"auto, cloud, slow other file", engine_settings(M::Auto, true, settings::LocalSpeed{2, "ancien.gguf"}), false, 16, false},
      {"auto, cloud, NaN speed", engine_settings(M::Auto, true, settings::LocalSpeed{nan, kMain}), false, 16, false},
      {"auto, no cloud, 7.0", engine_settings(M::Auto, false), true, 7.0, false},
      {"auto, no cloud, 6.9", engine_settings(M::Auto, false), false, 6.9, fail(kRefusalA7)},
      {"auto, no cloud, 6.4", engine_settings(M::Auto, false), false, 6.4, fail(kRefusalA6)},
      {"auto, no cloud, 6.5 rounds to even", engine_settings(M::Auto, false), false, 6.5, fail(kRefusalA6)},
      {"local, 7.0", engine_settings(M::Local, false), true, 7.0, false},
      {"local, cloud, 4 GiB", engine_settings(M::Local, true), false, 4, fail(refusal_b(4))},
      {"local, 6.6", engine_settings(M::Local, false), false, 6.6, fail(refusal_b(7))},
      {"remote, cloud, 4 GiB", engine_settings(M::Remote, true), false, 4, true},
      {"remote, no cloud", engine_settings(M::Remote, false), false, 16, fail(kRefusalC)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_engine(c.settings, c.prefer_remote, c.memory), c.expected) << c.name;
  }
}

TEST(ChooseEngine, BlankCloudSettingsAreNotConfigured) {
  // A URL made only of blanks, or a token made only of blanks including the ideographic space
  // U+3000, leaves the cloud not configured, so remote mode is refused.
  for (auto [url, token] : {std::pair{" \t", "jeton"}, {"https://nuage.example/v1", "\u3000 "}}) {
    settings::Settings s = engine_settings(settings::EngineMode::Remote, true);
    s.remote_url = url;
    s.remote_token = token;
    EXPECT_FALSE(cloud_configured(s));
    EXPECT_EQ(choose_engine(s, false, 16), fail(kRefusalC));
  }
}

}  // namespace
}  // namespace sorvel::llm
