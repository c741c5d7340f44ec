// Formatting of a dictated text line by line, against the scripted chat service on loopback.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.hpp"
#include "dictation/format.hpp"
#include "fakes/chat_server.hpp"

namespace sorvel::dictation {
namespace {

using fakes::ChatReply;
using fakes::stream_of;

// The endpoint always gives the loopback server's address and the token "jeton", so each line of
// the input reaches the scripted replies in order.
struct FormatParagraphs : ::testing::Test {
  fakes::ChatServer cloud;
  std::vector<std::string> events;
  Emitter emit = [this](std::string_view, std::string_view, const OrderedJson& payload) {
    events.push_back(dump_json(payload));
  };
  EndpointSource endpoint = [this]() -> std::expected<Endpoint, llm::ChatError> {
    return Endpoint{cloud.base_url(), "jeton", true};
  };

  // The user message of each request, in order.
  std::vector<std::string> lines_sent() {
    // Each request must also carry the formatting prompt as its system message and a temperature
    // of 0.
    std::vector<std::string> sent;
    for (const auto& request : cloud.requests()) {
      Json body = parse_json(request.body).value();
      sent.push_back(body["messages"][1]["content"].get<std::string>());
      EXPECT_EQ(body["messages"][0]["content"].get<std::string>(), FORMAT_PROMPT);
      EXPECT_EQ(body["temperature"].get<double>(), 0.0);
    }
    return sent;
  }
};

// The blank line " " is not sent and comes back empty. The reply for "merci  " fails the word
// test, so that line keeps its dictated words with its spaces trimmed. Only one event is sent:
// "formatting", with the whole input.
TEST_F(FormatParagraphs, EachNonBlankLineIsSentAloneAndKeptWhenItsWordsMatch) {
  cloud.script({
      {.chunks = stream_of({"<texte>\nBonjour à tous, ", "je voulais vous dire.\n</texte>"})},
      {.chunks = stream_of({"Voici ma réponse : tout va bien, merci beaucoup !"})},
  });
  Formatted out = format_paragraphs(emit, "euh bonjour à tous je voulais vous dire\n \nmerci  \n",
                                    endpoint, stream_chat_sender());
  EXPECT_EQ(out.text, "Bonjour à tous, je voulais vous dire.\n\nmerci\n");
  EXPECT_FALSE(out.formatted);  // the second answer changed too many words
  // Lines are sent as dictated, trailing spaces included, each wrapped in <texte> tags.
  EXPECT_EQ(lines_sent(), (std::vector<std::string>{
                              "<texte>\neuh bonjour à tous je voulais vous dire\n</texte>",
                              "<texte>\nmerci  \n</texte>"}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], R"({"type":"formatting","text":"euh bonjour à tous je voulais vous dire\n \nmerci  \n"})");
}

// When every line passes the word test, the result is marked formatted.
TEST_F(FormatParagraphs, EveryLineAcceptedIsFormatted) {
  cloud.script({{.chunks = stream_of({"Un, deux."})}, {.chunks = stream_of({"Trois ?"})}});
  Formatted out = format_paragraphs(emit, "un deux\ntrois", endpoint, stream_chat_sender());
  EXPECT_EQ(out.text, "Un, deux.\nTrois ?");
  EXPECT_TRUE(out.formatted);
}

// A failed request, even after part of an answer, keeps the line; the next line is still sent.
TEST_F(FormatParagraphs, AFailedLineKeepsItsDictatedFormAndTheOthersGoOn) {
  // The first reply is cut after a partial answer, the second is a 500 error, and the third
  // succeeds; each failed line keeps its trimmed dictated text, and there is no retry.
  cloud.script({{.chunks = {fakes::delta_event("Un,")}, .cut = true},
                {.status = 500, .body = R"({"error":{"message":"non"}})"},
                {.chunks = stream_of({"Trois."})}});
  Formatted out = format_paragraphs(emit, "  un  \ndeux\ntrois", endpoint, stream_chat_sender());
  EXPECT_EQ(out.text, "un\ndeux\nTrois.");
  EXPECT_FALSE(out.formatted);
  // Three requests for three lines shows no request is sent again after a failure.
  EXPECT_EQ(cloud.requests().size(), 3u);
}

TEST_F(FormatParagraphs, AnEndpointThatIsGoneRejectsOnlyItsLine) {
  int asked = 0;
  // Fails only on its first call, so the endpoint is asked again for each line and the first line
  // is never sent.
  EndpointSource flaky = [&]() -> std::expected<Endpoint, llm::ChatError> {
    if (asked++ == 0) {
      return std::unexpected(llm::ChatError{llm::ChatError::Kind::Unavailable, "L'IA locale n'est pas encore prête."});
    }
    return Endpoint{cloud.base_url(), "jeton", true};
  };
  cloud.script({{.chunks = stream_of({"Deux."})}});
  Formatted out = format_paragraphs(emit, "un\ndeux", flaky, stream_chat_sender());
  EXPECT_EQ(out.text, "un\nDeux.");
  EXPECT_FALSE(out.formatted);
  EXPECT_EQ(lines_sent(), std::vector<std::string>{"<texte>\ndeux\n</texte>"});
}

// Blank lines are kept as empty lines and nothing is sent; with no line refused, the result still
// counts as formatted.
TEST_F(FormatParagraphs, OnlyBlankLinesSendNothing) {
  Formatted out = format_paragraphs(emit, "\n \n", endpoint, stream_chat_sender());
  EXPECT_EQ(out.text, "\n\n");
  EXPECT_TRUE(out.formatted);
  EXPECT_TRUE(cloud.requests().empty());
}

}  // namespace
}  // namespace sorvel::dictation
