// The pure pieces of a run: its temperature and token limit, and the word count of the usage
// record.
#include <gtest/gtest.h>

#include "skills/run.hpp"

namespace sorvel::skills {
namespace {

TEST(RunParams, TokenLimitCountsCharactersOfTheTextAsReceived) {
  struct Case {
    std::optional<std::string> text;
    std::uint32_t max_tokens;
  };
  const Case cases[] = {
      {std::nullopt, 512},       {"", 512},          {"0123456789", 517},
      {"01234567890", 517},      {"ééééé", 514},     {"  a  ", 514},
  };
  for (const auto& c : cases) {
    Request r;
    r.text = c.text;
    EXPECT_EQ(run_params(r, std::nullopt).max_tokens, c.max_tokens) << c.text.value_or("<none>");
  }
}

TEST(RunParams, OnlyAListedSkillThatShowsADiffRunsAtZero) {
  Skill diff;
  diff.show_diff = true;
  EXPECT_EQ(run_params({}, diff).temperature, 0.0f);
  EXPECT_EQ(run_params({}, Skill{}).temperature, 0.3f);
  EXPECT_EQ(run_params({}, std::nullopt).temperature, 0.3f);
}

TEST(CountWords, MaximalRunsOfNonWhiteSpace) {
  struct Case {
    std::optional<std::string_view> text;
    std::uint64_t words;
  };
  const Case cases[] = {
      {std::nullopt, 0},
      {"", 0},
      {" \t\n ", 0},
      {"un", 1},
      {"  l'été, déjà !  ", 3},
      {"a\u00A0b\u2003c", 3},  // no-break and em spaces are white space
      {"mot\u200Bcollé", 1},   // a zero-width space is not
  };
  for (const auto& c : cases) EXPECT_EQ(count_words(c.text), c.words) << c.text.value_or("<none>");
}

}  // namespace
}  // namespace sorvel::skills
