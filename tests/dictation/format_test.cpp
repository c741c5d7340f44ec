// The formatting prompt, the candidate extraction and the word test.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "dictation/format.hpp"

namespace sorvel::dictation {
namespace {

// Sixteen newlines with no newline at the end make seventeen lines totaling 1443 bytes.
TEST(DictationFormat, PromptIsSeventeenLinesOf1443Bytes) {
  EXPECT_EQ(FORMAT_PROMPT.size(), 1443u);
  EXPECT_EQ(std::count(FORMAT_PROMPT.begin(), FORMAT_PROMPT.end(), '\n'), 16);
  EXPECT_FALSE(FORMAT_PROMPT.ends_with('\n'));
  EXPECT_TRUE(FORMAT_PROMPT.ends_with("Renvoie uniquement le texte remis en forme, sans commentaire."));
}

// A request has a system prompt and the line wrapped in <texte> tags as the user message, with a
// temperature of 0.
TEST(DictationFormat, RequestOfOneLine) {
  FormatRequest request = format_request("bonjour à tous");
  ASSERT_EQ(request.messages.size(), 2u);
  EXPECT_EQ(request.messages[0].role, "system");
  EXPECT_EQ(request.messages[0].content, FORMAT_PROMPT);
  EXPECT_EQ(request.messages[1].role, "user");
  EXPECT_EQ(request.messages[1].content, "<texte>\nbonjour à tous\n</texte>");
  EXPECT_EQ(request.temperature, 0.0f);
  // Code points, not bytes: 100 "é" are 200 bytes.
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "é";
  // The token limit counts code points: for 1, 3 and 100 code points it is 64, 65 and 114,
  // although 100 "é" take 200 bytes.
  EXPECT_EQ(format_request(hundred).max_tokens, 114u);
  EXPECT_EQ(format_request("a").max_tokens, 64u);
  EXPECT_EQ(format_request("abc").max_tokens, 65u);
}

// Leading and trailing <texte> tags are stripped, repeated ones included, only when they open or
// close the answer; each line is trimmed, CRLF becomes LF, and a blank answer gives an empty
// candidate.
TEST(DictationFormat, CandidateExtraction) {
  struct Case {
    std::string answer, candidate;
  };
  const std::vector<Case> cases = {
      {"<texte>\nBonjour à tous, je voulais vous dire.\n</texte>", "Bonjour à tous, je voulais vous dire."},
      {"  <texte><texte>Bonjour</texte></texte>  ", "Bonjour"},
      {"Voici le texte : <texte>Bonjour</texte>", "Voici le texte : <texte>Bonjour"},
      {"<texte>Un\r\n  deux  \r\ntrois</texte> fin", "Un\ndeux\ntrois</texte> fin"},
      {"\n\n  \n", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(extract_formatted_text(c.answer), c.candidate);
  }
}

// Words are lower-cased and split on apostrophes, commas, hyphens and spaces, and punctuation
// alone makes no word. Accents are kept, so "ete" differs from "été", while a Roman numeral and a
// superscript digit count as words.
TEST(DictationFormat, Words) {
  EXPECT_EQ(split_words("L'IA, c'est 3,5 fois mieux !"),
            (std::vector<std::string>{"l", "ia", "c", "est", "3", "5", "fois", "mieux"}));
  EXPECT_EQ(split_words("ÉTÉ-été ete Ⅻ ²"), (std::vector<std::string>{"été", "été", "ete", "ⅻ", "²"}));
  EXPECT_TRUE(split_words(" … ? ").empty());
}

// The cases below pin the limits: on ten words, one word added is accepted and two are refused; on
// four words, keeping three in order is accepted, while keeping two, or all four in reverse order,
// is refused. Case and punctuation do not count, accents do, and text before a tag makes too many
// extra words.
TEST(DictationFormat, WordTest) {
  struct Case {
    std::string line, candidate;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"euh bonjour à tous je voulais vous dire", "Bonjour à tous, je voulais vous dire.", true},
      // Ten words, then one and two added.
      {"un deux trois quatre cinq six sept huit neuf dix",
       "un deux trois quatre cinq six sept huit neuf dix onze", true},
      {"un deux trois quatre cinq six sept huit neuf dix",
       "un deux trois quatre cinq six sept huit neuf dix onze douze", false},
      // Four words, three kept in order, then two.
      {"un deux trois quatre", "un deux trois", true},
      {"un deux trois quatre", "un trois", false},
      {"un deux trois quatre", "quatre trois deux un", false},
      {"Bonjour, À TOUS !", "bonjour à tous", true},
      {"à", "a", false},
      {"…", "", true},
      {"euh euh", "", false},
      // The answer's fillers count as its words, and the line has none left to match them.
      {"euh euh", "euh", false},
      {"bonjour", "Voici le texte : <texte>Bonjour", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + " | " + c.candidate);
    EXPECT_EQ(accept_formatting(c.line, c.candidate), c.accepted);
  }
}

}  // namespace
}  // namespace sorvel::dictation
