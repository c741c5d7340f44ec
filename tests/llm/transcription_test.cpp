// Speech-segment transcription: the WAV encoder, the local request body, and both routes
// against the scripted service on loopback.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <string>
#include <vector>

#include "fakes/chat_server.hpp"
#include "llm/engine.hpp"
#include "llm/transcription.hpp"
#include "settings/settings.hpp"
#include "support/closed_port.hpp"

namespace sorvel::llm {
namespace {

using fakes::ChatReply;
using Kind = ChatError::Kind;

// EVP_DecodeBlock turns each 4-character group into 3 bytes, padding included, so one byte is cut
// per trailing '='. For example, "TQ==" gives 3 bytes, then 1. The input must have no whitespace
// and a length that is a multiple of 4.
std::string decode_base64(const std::string& text) {
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  out.resize(static_cast<std::size_t>(n) - (text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0));
  return out;
}

TEST(Transcription, GoldenWav) {
  // Samples are scaled by 32767 and cut toward zero, so 0.5 gives 16383 and -0.5 gives -16383.
  // Values beyond ±1 stop at ±32767, and NaN becomes 0.
  const std::vector<float> samples = {0.5f, -1.5f, 1.5f, NAN, -0.5f, 0.0f};
  std::string wav = encode_wav(samples);
  const unsigned char expected[] = {
      'R', 'I', 'F', 'F', 48, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0,
      0x80, 0x3e, 0, 0, 0x00, 0x7d, 0, 0, 2, 0, 16, 0, 'd', 'a', 't', 'a', 12, 0, 0, 0,
      0xff, 0x3f,  // 16383
      0x01, 0x80,  // -32767
      0xff, 0x7f,  // 32767
      0x00, 0x00,  // NaN
      0x01, 0xc0,  // -16383
      0x00, 0x00};
  EXPECT_EQ(wav, std::string(reinterpret_cast<const char*>(expected), sizeof expected));
  // An empty input still gives the full 44-byte header, with its size fields set for no samples.
  std::string empty = encode_wav({});
  ASSERT_EQ(empty.size(), 44u);
  EXPECT_EQ(empty.substr(4, 4), std::string("\x24\0\0\0", 4));
  EXPECT_EQ(empty.substr(40, 4), std::string("\0\0\0\0", 4));
}

TEST(Transcription, MaxTokensAndBase64) {
  struct Case {
    std::size_t samples;
    std::uint32_t tokens;
  };
  // The cases fit 32 tokens plus one per 1600 samples, rounded down: 15999 samples give 41 and
  // 16000 give 42.
  for (const Case& c : std::vector<Case>{{0, 32}, {15999, 41}, {16000, 42}, {51200, 64}, {240000, 182}}) {
    SCOPED_TRACE(c.samples);
    EXPECT_EQ(transcription_max_tokens(c.samples), c.tokens);
  }
  // Being one or two input bytes short of a 3-byte group leaves one or two '=' characters.
  EXPECT_EQ(base64("Man"), "TWFu");
  EXPECT_EQ(base64("Ma"), "TWE=");
  EXPECT_EQ(base64("M"), "TQ==");
  EXPECT_EQ(base64(""), "");
  std::string wav = encode_wav(std::vector<float>(1001, 0.25f));
  EXPECT_EQ(decode_base64(base64(wav)), wav);
}

TEST(Transcription, LocalBodyIsCompactWithSortedKeys) {
  const std::vector<float> one = {0.0f};
  // The body is compact JSON with keys sorted at every level, so any change in spacing or key
  // order breaks the match. A single sample asks for 32 tokens.
  std::string body = local_transcription_body(one);
  EXPECT_EQ(body, R"({"chat_template_kwargs":{"enable_thinking":false},"max_tokens":32,"messages":[{"content":[{"input_audio":{"data":")" +
                      base64(encode_wav(one)) +
                      R"(","format":"wav"},"type":"input_audio"},{"text":"Transcribe the following speech segment in French into French text. Only output the transcription, with no newlines. When transcribing numbers, write the digits.","type":"text"}],"role":"user"}],"stream":true,"temperature":0.0})");
}

// One scripted server serves both endpoints, which differ only by key and flag. The sink keeps
// each delta in order.
struct TranscriptionRoutes : ::testing::Test {
  fakes::ChatServer server;
  Endpoint cloud{server.base_url(), "jeton-nuage", true};
  Endpoint local{server.base_url(), "cle-locale", false};
  std::vector<float> samples = std::vector<float>(320, 0.1f);
  std::vector<std::string> texts;
  TextSink sink = [this](std::string_view t) { texts.emplace_back(t); };
};

// The cloud gets the raw WAV, not base64, on the transcription path with language=fr. The whole
// text reaches the sink as one delta.
TEST_F(TranscriptionRoutes, TheCloudGetsTheWavAndAnswersItsText) {
  server.script({{.body = R"({"text":"Bonjour à tous."})"}});
  auto text = transcribe_cloud(cloud, samples, sink);
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_EQ(*text, "Bonjour à tous.");
  EXPECT_EQ(texts, std::vector<std::string>{"Bonjour à tous."});
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/audio/transcriptions?language=fr");
  EXPECT_EQ(requests[0].authorization, "Bearer jeton-nuage");
  EXPECT_EQ(requests[0].content_type, "audio/wav");
  EXPECT_EQ(requests[0].body, encode_wav(samples));
}

TEST_F(TranscriptionRoutes, CloudAnswers) {
  struct Case {
    ChatReply reply;
    std::optional<std::string> text;
    Kind kind;
    std::string error;
  };
  // A successful body without a text field, even a JSON array, gives empty text. An HTTP error
  // uses the service's error.message when present and the status line otherwise, and an unreadable
  // body fails. Failures send nothing to the sink.
  const std::vector<Case> cases = {
      {{.body = R"({"text":""})"}, "", {}, ""},
      {{.body = R"({"duree":2})"}, "", {}, ""},
      {{.body = R"(["texte"])"}, "", {}, ""},
      {{.status = 500, .body = "panne"}, std::nullopt, Kind::Failed, "Le serveur a refusé l'audio (500 Internal Server Error)."},
      {{.status = 400, .body = R"({"error":{"message":"Audio trop long."}})"}, std::nullopt, Kind::Failed, "Audio trop long."},
      {{.body = "pas du json"}, std::nullopt, Kind::Failed, "Réponse illisible : "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    texts.clear();
    server.script({c.reply});
    auto text = transcribe_cloud(cloud, samples, sink);
    if (c.text) {
      ASSERT_TRUE(text);
      EXPECT_EQ(*text, *c.text);
      EXPECT_EQ(texts, std::vector<std::string>{*c.text});  // one delta, even empty
    } else {
      ASSERT_FALSE(text);
      EXPECT_EQ(text.error().kind, c.kind);
      EXPECT_TRUE(text.error().text.starts_with(c.error)) << text.error().text;
      EXPECT_TRUE(texts.empty());
    }
  }
}

TEST_F(TranscriptionRoutes, AnUnreachableCloudIsUnavailable) {
  // closed_port gives a loopback port that nobody listens on, so connecting fails and the error is
  // Unavailable, not Failed.
  Endpoint nowhere{"http://127.0.0.1:" + std::to_string(testing::closed_port()) + "/v1", "jeton", true};
  auto text = transcribe_cloud(nowhere, samples, sink);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), (ChatError{Kind::Unavailable, "Le serveur sorvel est injoignable (connexion Internet ?)."}));
}

// Each streamed chunk reaches the sink as its own delta, and the result is their concatenation.
// The body is parsed back to check the base64 WAV and the 32 tokens for 320 samples.
TEST_F(TranscriptionRoutes, TheLocalServerStreamsTheTranscription) {
  server.script({{.chunks = fakes::stream_of({"Bon", "jour ", "à tous."})}});
  auto text = transcribe_local(local, samples, sink);
  ASSERT_TRUE(text) << text.error().text;
  EXPECT_EQ(*text, "Bonjour à tous.");
  EXPECT_EQ(texts, (std::vector<std::string>{"Bon", "jour ", "à tous."}));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/chat/completions");
  EXPECT_EQ(requests[0].authorization, "Bearer cle-locale");
  Json body = parse_json(requests[0].body).value();
  EXPECT_EQ(decode_base64(body["messages"][0]["content"][0]["input_audio"]["data"].get<std::string>()),
            encode_wav(samples));
  EXPECT_EQ(body["max_tokens"], 32);
}

TEST_F(TranscriptionRoutes, WithoutALocalServerTheSegmentIsUnavailable) {
  Engine engine;
  settings::Settings settings;
  // A default Engine and Settings give no ready local server.
  auto text = transcribe_segment(engine, settings, samples, false, sink);
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), (ChatError{Kind::Unavailable, "L'IA locale n'est pas prête."}));
}

}  // namespace
}  // namespace sorvel::llm
