// Skill texts, the built-in skills, identifier order, bar groups and the bar layout migration.
#include <gtest/gtest.h>

#include "settings/settings.hpp"
#include "skills/bar_layout.hpp"
#include "skills/catalogue.hpp"

namespace sorvel::skills {
namespace {

// The skill that the minimal header below parses to; every other field keeps its default value.
Skill base_skill() {
  Skill s;
  s.id = "x";
  s.title = "T";
  s.prompt = "Corps";
  return s;
}

struct ParseCase {
  const char* name;
  std::string text;
  std::optional<Skill> expected;
};

// A header between two lines of exactly "---" holds "key: value" entries with one space after the
// colon. The first line for a key wins, values and body are trimmed, and unknown lines are
// skipped. A header without a matching name or title line, or with no closing line, yields
// nullopt.
TEST(SkillText, HeaderRules) {
  auto with = [](auto change) {
    Skill s = base_skill();
    change(s);
    return std::optional<Skill>(s);
  };
  const std::vector<ParseCase> cases = {
      {"minimal", "---\nname: x\ntitle: T\n---\nCorps", base_skill()},
      {"body trimmed", "---\nname: x\ntitle: T\n---\n\n \u00a0Corps \n\n", base_skill()},
      {"empty title value", "---\nname: x\ntitle: \n---\nCorps", with([](Skill& s) { s.title = ""; })},
      {"empty name value", "---\nname: \ntitle: T\n---\nCorps", with([](Skill& s) { s.id = ""; })},
      {"value trimmed", "---\nname: x\ntitle:   T \t\n---\nCorps", base_skill()},
      {"first line wins", "---\nname: x\ntitle: T\ntitle: U\n---\nCorps", base_skill()},
      {"unknown lines ignored", "---\nauthor: moi\nname: x\nnotes sans deux-points\ntitle: T\n---\nCorps",
       base_skill()},
      {"header CR dropped", "---\nname: x\r\ntitle: T\r\n---\nCorps", base_skill()},
      {"all flags", "---\nname: x\ntitle: T\ndescription: D\ninput: selection\nask: Q ?\n"
                    "show_diff: true\noutput: new\nprefer_remote: true\ndetect_register: true\n---\nCorps",
       with([](Skill& s) {
         s.description = "D";
         // "input: selection" sets needs_text and "output: new" sets new_text; the other flags
         // need the exact lowercase "true".
         s.needs_text = s.show_diff = s.new_text = s.prefer_remote = s.detect_register = true;
         s.ask = "Q ?";
       })},
      {"flag with spaces", "---\nname: x\ntitle: T\nshow_diff:   true  \n---\nCorps",
       with([](Skill& s) { s.show_diff = true; })},
      {"flags are case-sensitive", "---\nname: x\ntitle: T\nshow_diff: True\ninput: Selection\noutput: New\n---\nCorps",
       base_skill()},
      {"empty ask is a question", "---\nname: x\ntitle: T\nask: \n---\nCorps", with([](Skill& s) { s.ask = ""; })},
      {"no space after colon", "---\nname: x\ntitle:\n---\nCorps", std::nullopt},
      {"no space after colon, value", "---\nname: x\ntitle:T\n---\nCorps", std::nullopt},
      {"space before colon", "---\nname: x\ntitle : T\n---\nCorps", std::nullopt},
      {"longer key", "---\nname: x\ntitles: T\n---\nCorps", std::nullopt},
      {"no name", "---\ntitle: T\n---\nCorps", std::nullopt},
      {"no closing line", "---\nname: x\ntitle: T\nCorps", std::nullopt},
      {"CR LF line ends", "---\r\nname: x\r\ntitle: T\r\n---\r\nCorps", std::nullopt},
      {"text before the header", "\n---\nname: x\ntitle: T\n---\nCorps", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_skill_text(c.text), c.expected);
  }
}

// Only a line that starts with the key followed by ": " matches, and the first such line's value
// is returned.
TEST(SkillText, HeaderValueReadsTheFirstMatchingLine) {
  EXPECT_EQ(header_value("a: 1\nb: 2\nb: 3", "b"), "2");
  EXPECT_EQ(header_value("ab: 1", "a"), std::nullopt);
  EXPECT_EQ(header_value("a:1", "a"), std::nullopt);
  EXPECT_EQ(header_value("", "a"), std::nullopt);
}

struct BuiltinRow {
  const char* id;
  const char* title;
  const char* description;
  std::optional<std::string> ask;
  bool show_diff, new_text, prefer_remote, detect_register;
  std::size_t prompt_bytes;
  int group;
};

// builtin_skills gives eight skills in this order. Each needs text, is not custom and has no icon;
// prompt_bytes pins each prompt's length, so any change to a prompt text shows here.
TEST(BuiltinSkills, TheEightInOrderWithTheirFlags) {
  const std::vector<BuiltinRow> rows = {
      {"corriger", "Corriger", "Orthographe, grammaire et ponctuation, sans rien reformuler.",
       std::nullopt, true, false, false, false, 1114, 0},
      {"clarifier", "Reformuler", "Même message, plus simple et plus facile à lire.",
       std::nullopt, false, false, false, false, 759, 0},
      {"diplomate", "Plus diplomate", "Même demande, sur un ton courtois et professionnel.",
       std::nullopt, false, false, false, false, 927, 0},
      {"raccourcir", "Raccourcir", "Environ deux fois plus court, l'essentiel conservé.",
       std::nullopt, false, false, false, false, 655, 0},
      {"repondre", "Répondre à cet email", "Rédige la réponse, selon ta consigne.",
       "Que veux-tu répondre ? (facultatif)", false, true, true, true, 1770, 1},
      {"resumer", "Résumer", "Les points clés en quelques puces.", std::nullopt, false, true,
       false, false, 517, 2},
      {"notes-email", "Transformer des notes en email",
       "Des notes en vrac deviennent un email clair et poli.",
       "À qui, et sur quel ton ? (facultatif)", false, false, true, false, 1329, 0},
      {"commenter", "Commenter ce post", "Un commentaire naturel pour LinkedIn ou Instagram.",
       "Une idée à faire passer ? (facultatif)", false, true, false, false, 1058, 1},
  };
  SkillList skills = builtin_skills();
  ASSERT_EQ(skills.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Skill& s = skills[i];
    const BuiltinRow& r = rows[i];
    SCOPED_TRACE(r.id);
    EXPECT_EQ(s.id, r.id);
    EXPECT_EQ(s.title, r.title);
    EXPECT_EQ(s.description, r.description);
    EXPECT_EQ(s.ask, r.ask);
    EXPECT_TRUE(s.needs_text);
    EXPECT_EQ(s.show_diff, r.show_diff);
    EXPECT_EQ(s.new_text, r.new_text);
    EXPECT_EQ(s.prefer_remote, r.prefer_remote);
    EXPECT_EQ(s.detect_register, r.detect_register);
    EXPECT_FALSE(s.custom);
    EXPECT_EQ(s.icon, std::nullopt);
    EXPECT_EQ(s.prompt.size(), r.prompt_bytes);
    // Only repondre's prompt starts differently; every other prompt starts with "Tu ".
    EXPECT_TRUE(s.prompt.starts_with(s.id == "repondre" ? "L'utilisateur a reçu" : "Tu "));
    EXPECT_NE(s.prompt.find("<texte> et </texte>"), std::string::npos);
    // Each built-in's group is checked against the full list, matching the BarGroup cases.
    EXPECT_EQ(bar_group(skills, s.id), r.group);
  }
}

// sort_skills_by_id compares ids byte by byte, so "B" comes before lowercase and the multi-byte
// "é" after "z". Equal ids keep their input order: a2 stays before a7.
TEST(SkillOrder, ByteOrderOfIdentifiersAndStable) {
  auto skill = [](std::string id, std::string title) {
    Skill s;
    s.id = std::move(id);
    s.title = std::move(title);
    return s;
  };
  SkillList skills = {skill("b", "1"), skill("a", "2"), skill("B", "3"), skill("é", "4"),
                      skill("z", "5"), skill("ab", "6"), skill("a", "7")};
  sort_skills_by_id(skills);
  std::vector<std::string> order;
  for (const auto& s : skills) order.push_back(s.id + s.title);
  EXPECT_EQ(order, (std::vector<std::string>{"B3", "a2", "a7", "ab6", "b1", "z5", "é4"}));
}

// Known ids have fixed groups: the rewrites and notes-email give 0, repondre and commenter give 1,
// and resumer gives 2. Any other listed skill gives 1 with new_text and 0 without, and an absent
// or empty id gives 1.
TEST(BarGroup, ForEachKindOfIdentifier) {
  SkillList skills = builtin_skills();
  Skill writes;
  writes.id = "ecrit";
  writes.new_text = true;
  Skill rewrites;
  rewrites.id = "reecrit";
  skills.push_back(writes);
  skills.push_back(rewrites);
  const std::vector<std::pair<std::string, int>> cases = {
      {"corriger", 0}, {"clarifier", 0}, {"diplomate", 0}, {"raccourcir", 0}, {"resumer", 2},
      {"repondre", 1}, {"commenter", 1}, {"notes-email", 0}, {"ecrit", 1},    {"reecrit", 0},
      {"inconnue", 1}, {"", 1}};
  for (const auto& [id, group] : cases) EXPECT_EQ(bar_group(skills, id), group) << id;
  // The four rewrites are group 0 whatever the list says.
  EXPECT_EQ(bar_group({}, "raccourcir"), 0);
  // resumer keeps group 2 even when the list is empty.
  EXPECT_EQ(bar_group({}, "resumer"), 2);
}

// Migration runs while bar_separators is false and the layout has no "|". It puts "|" between
// neighbours of different groups: for corriger 0, raccourcir 0, repondre 1, resumer 2, separators
// go before repondre and before resumer. Every case ends with bar_separators true.
TEST(BarLayout, OneTimeSeparators) {
  using Bar = std::optional<std::vector<std::string>>;
  struct Case {
    const char* name;
    Bar before;
    bool migrated;
    Bar after;
  };
  const std::vector<Case> cases = {
      {"groups 0 0 1 2", Bar({"corriger", "raccourcir", "repondre", "resumer"}), false,
       Bar({"corriger", "raccourcir", "|", "repondre", "|", "resumer"})},
      {"unknown between rewrites", Bar({"corriger", "inconnue", "diplomate"}), false,
       Bar({"corriger", "|", "inconnue", "|", "diplomate"})},
      {"empty", Bar(std::vector<std::string>{}), false, Bar(std::vector<std::string>{})},
      {"unset", std::nullopt, false, std::nullopt},
      {"already separated", Bar({"corriger", "|", "resumer", "repondre"}), false,
       Bar({"corriger", "|", "resumer", "repondre"})},
      {"marker already set", Bar({"corriger", "resumer"}), true, Bar({"corriger", "resumer"})},
  };
  SkillList skills = builtin_skills();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings::Settings settings;
    settings.bar_skills = c.before;
    settings.bar_separators = c.migrated;
    // Copied from the input, so only bar_skills and bar_separators may differ after migration.
    settings::Settings expected = settings;
    expected.bar_skills = c.after;
    expected.bar_separators = true;
    migrate_bar_separators(settings, skills);
    EXPECT_EQ(settings, expected);
  }
}

}  // namespace
}  // namespace sorvel::skills
