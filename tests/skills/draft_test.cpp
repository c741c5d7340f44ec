// Drafts: reading, writing, validation, identifiers and the prompt of a user skill.
#include <gtest/gtest.h>

#include "skills/draft.hpp"
#include "skills/icons.hpp"

namespace sorvel::skills {
namespace {

// Checks the whole life of a Draft. validate_draft trims and cuts its texts, drops blank rules and
// fills eight icons, and reports its errors one at a time with the title first. skill_slug turns
// titles into identifiers. deserialize_draft and parse_draft_json read JSON strictly, while
// write_skill_file and serialize_draft write byte-exact text. skill_from_draft builds the skill
// and its prompt. Most cases start from sample(), change one field through a lambda and compare
// against sample() changed the expected way, so each case states only its own difference.
Draft sample() {
  Draft d;
  d.title = "Relancer un client";
  d.description = "Relance polie pour une facture impayée";
  d.icon = "send";
  d.icons = {"send"};
  d.needs_text = true;
  d.new_text = false;
  d.ask = "Quel ton ?";
  d.rules = {"Rester court", "Vouvoyer"};
  return d;
}

// Concatenates piece n times, giving an empty string for n of zero; with a two-byte piece such as
// "é" the result holds n code points but 2n bytes, which lets the cases below show that cuts count
// code points rather than bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The expected draft also goes through choose_icons, so both sides get the same icon choice and
// the comparison depends only on how the texts and rules were cleaned.
TEST(ValidateDraft, TrimsCutsAndRefuses) {
  struct Case {
    const char* name;
    std::function<void(Draft&)> input;
    std::function<void(Draft&)> expected;  // applied to the validated sample
  };
  // The limits these cases pin are a title of 40 code points, a description of 140, an ask of 80,
  // a rule of 200 and at most twelve rules. A cut can leave a trailing space, because trimming
  // runs once, before cutting.
  const std::vector<Case> cases = {
      {"title of 45 characters cut to 40", [](Draft& d) { d.title = repeat("é", 45); },
       [](Draft& d) { d.title = repeat("é", 40); }},
      {"texts trimmed", [](Draft& d) {
         // The leading U+00A0 no-break space and the trailing newline are removed too, so trimming
         // is not limited to the ASCII space.
         d.title = "\u00a0 Titre \n";
         d.description = "  Une phrase.  ";
       },
       [](Draft& d) {
         d.title = "Titre";
         d.description = "Une phrase.";
       }},
      {"description cut at 140 code points", [](Draft& d) { d.description = repeat("ç", 150); },
       [](Draft& d) { d.description = repeat("ç", 140); }},
      {"no second trim after a cut", [](Draft& d) { d.title = repeat("x", 39) + " y"; },
       [](Draft& d) { d.title = repeat("x", 39) + " "; }},
      {"ask of spaces becomes null", [](Draft& d) { d.ask = "   "; }, [](Draft& d) { d.ask.reset(); }},
      {"ask of 100 characters cut to 80", [](Draft& d) { d.ask = repeat("a", 100); },
       [](Draft& d) { d.ask = repeat("a", 80); }},
      {"rules: empty dropped, twelve kept",
       [](Draft& d) {
         // Two blank rules plus "a" and r1 to r14 make seventeen entries. The blanks are dropped
         // first, which leaves fifteen, and the cap then keeps "a" and r1 to r11. Dropping
         // therefore happens before counting.
         d.rules = {"", "  ", "a"};
         for (int i = 1; i <= 14; ++i) d.rules.push_back("r" + std::to_string(i));
       },
       [](Draft& d) {
         d.rules = {"a"};
         for (int i = 1; i <= 11; ++i) d.rules.push_back("r" + std::to_string(i));
       }},
      {"rule cut at 200", [](Draft& d) { d.rules = {" " + repeat("€", 210)}; },
       [](Draft& d) { d.rules = {repeat("€", 200)}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh copies of sample() for input and expected keep one case's edits from reaching the
    // next.
    Draft input = sample();
    c.input(input);
    auto valid = validate_draft(input);
    // On failure the error text of the Result is streamed into the assertion message.
    ASSERT_TRUE(valid) << valid.error();
    Draft expected = sample();
    c.expected(expected);
    expected = choose_icons(expected);
    // Validation always leaves exactly eight icons, with the chosen icon equal to the first of
    // them.
    EXPECT_EQ(valid->icons.size(), 8u);
    EXPECT_EQ(valid->icon, valid->icons.front());
    EXPECT_EQ(*valid, expected);
  }
}

// When both the title and the rules are missing, only the title message comes back, which shows
// the title is checked before the rules.
TEST(ValidateDraft, ErrorsInOrder) {
  Draft no_title = sample();
  no_title.title = "   ";
  EXPECT_EQ(validate_draft(no_title).error(), "Donne un nom à ta skill.");
  Draft no_rule = sample();
  // Rules made only of blanks count as no rule at all, even though the list holds two entries.
  no_rule.rules = {" ", ""};
  EXPECT_EQ(validate_draft(no_rule).error(), "Ta skill a besoin d'au moins une règle.");
  no_rule.title = "";
  EXPECT_EQ(validate_draft(no_rule).error(), "Donne un nom à ta skill.");
}

// The cases show this behaviour. Accented letters such as à, é, î, ô, û and ç fold to ASCII, while
// Œ, Ñ, ú and Cyrillic are dropped. Each run of other characters becomes one hyphen, with none
// left at either end. A title with no usable letter gives "skill". The slug is cut to 40
// characters, and a hyphen left at the cut stays.
TEST(SkillSlug, FromTitles) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Répondre à un client", "repondre-a-un-client"},
      {"Été 2024 !", "ete-2024"},
      {"Œuvre d'art", "uvre-d-art"},
      {"!!!", "skill"},
      {"", "skill"},
      {"ÀÉÎÔÛ Ç", "aeiou-c"},
      {"Ñandú", "and"},
      {"Добрый день", "skill"},
      {"a -- b", "a-b"},
      {repeat("a", 39) + " b", repeat("a", 39) + "-"},
      {repeat("b", 50), repeat("b", 40)},
  };
  for (const auto& [title, slug] : cases) EXPECT_EQ(skill_slug(title), slug) << title;
}

TEST(DraftJson, Reading) {
  // Every key is present plus the unknown "autre", which must be ignored; each case below edits a
  // copy of this object.
  const Json full = {{"title", "T"},           {"description", "D"}, {"icon", "send"},
                     {"icons", {"send", "x"}}, {"needsText", true},  {"newText", false},
                     {"ask", "Q"},             {"rules", {"r"}},     {"autre", 1}};
  auto read = deserialize_draft(full);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->icons, (std::vector<std::string>{"send", "x"}));
  EXPECT_EQ(read->ask, "Q");

  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    // The expected part is matched as a substring because the error text names the key in « »
    // quotes, or names the struct when the value is not an object at all.
    std::optional<std::string> error_part;  // nothing: reads
  };
  // icons and ask may be missing, and ask may be null, but icons may not be null. A required key
  // that is missing, or any value of the wrong type, is refused.
  const std::vector<Case> cases = {
      {"icons missing", [](Json& j) { j.erase("icons"); }, std::nullopt},
      {"ask missing", [](Json& j) { j.erase("ask"); }, std::nullopt},
      {"ask null", [](Json& j) { j["ask"] = nullptr; }, std::nullopt},
      {"title missing", [](Json& j) { j.erase("title"); }, "« title »"},
      {"rules missing", [](Json& j) { j.erase("rules"); }, "« rules »"},
      {"needsText missing", [](Json& j) { j.erase("needsText"); }, "« needsText »"},
      {"needsText a string", [](Json& j) { j["needsText"] = "true"; }, "« needsText »"},
      {"ask a number", [](Json& j) { j["ask"] = 3; }, "« ask »"},
      {"icons null", [](Json& j) { j["icons"] = nullptr; }, "« icons »"},
      {"rule not a string", [](Json& j) { j["rules"] = {1}; }, "« rules »"},
      {"not an object", [](Json& j) { j = Json::array(); }, "struct Draft"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json j = full;
    c.change(j);
    auto r = deserialize_draft(j);
    if (!c.error_part) {
      EXPECT_TRUE(r) << r.error();
    } else {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().find(*c.error_part), std::string::npos) << r.error();
    }
  }
  // With icons absent the read draft has an empty icon list, so reading does not run the icon
  // choice that validation runs.
  EXPECT_EQ(deserialize_draft(Json{{"title", "T"}, {"description", "D"}, {"icon", ""},
                                   {"needsText", false}, {"newText", false}, {"rules", Json::array()}})
                ->icons,
            std::vector<std::string>{});
}

// A text holding one object followed only by whitespace is accepted. A second value after it, a
// repeated key, or a top-level value that is not an object makes parsing fail.
TEST(DraftJson, WholeTextsAreStrict) {
  const std::string good =
      R"({"title":"T","description":"","icon":"","needsText":false,"newText":false,"rules":[]})";
  EXPECT_TRUE(parse_draft_json(good + " \n"));
  EXPECT_FALSE(parse_draft_json(good + " {}"));
  EXPECT_FALSE(parse_draft_json(R"({"title":"T","title":"U","description":"","icon":"",)"
                                R"("needsText":false,"newText":false,"rules":[]})"));
  EXPECT_FALSE(parse_draft_json("\"T\""));
}

// The file text uses two-space indents, one array element per line and no final newline. Quotes,
// backslashes and newlines are escaped, a missing ask is written as null, and parsing the text
// gives back an equal draft.
TEST(DraftJson, FileTextIsByteExactAndReadsBack) {
  Draft d = sample();
  d.title = "Dire \"non\" \\ poliment\n";
  d.icons = {"send", "chat"};
  d.ask.reset();
  const std::string expected =
      "{\n"
      "  \"title\": \"Dire \\\"non\\\" \\\\ poliment\\n\",\n"
      "  \"description\": \"Relance polie pour une facture impayée\",\n"
      "  \"icon\": \"send\",\n"
      "  \"icons\": [\n"
      "    \"send\",\n"
      "    \"chat\"\n"
      "  ],\n"
      "  \"needsText\": true,\n"
      "  \"newText\": false,\n"
      "  \"ask\": null,\n"
      "  \"rules\": [\n"
      "    \"Rester court\",\n"
      "    \"Vouvoyer\"\n"
      "  ]\n"
      "}";
  EXPECT_EQ(write_skill_file(d), expected);
  EXPECT_EQ(parse_draft_json(expected), d);

  d.icons.clear();
  d.ask = "\x01";
  std::string text = write_skill_file(d);
  EXPECT_NE(text.find("\"icons\": [],\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\"ask\": \"\\u0001\",\n"), std::string::npos) << text;
  EXPECT_EQ(parse_draft_json(text), d);

  // The compact form keeps the same key order with no spaces and leaves non-ASCII letters such as
  // é unescaped.
  EXPECT_EQ(dump_json(serialize_draft(sample())),
            R"({"title":"Relancer un client","description":"Relance polie pour une facture impayée",)"
            R"("icon":"send","icons":["send"],"needsText":true,"newText":false,"ask":"Quel ton ?",)"
            R"("rules":["Rester court","Vouvoyer"]})");
}

TEST(SkillFromDraft, PromptAndFields) {
  Draft d = sample();
  Skill s = skill_from_draft("relancer-un-client", d);
  // For a draft that rewrites a selection, the prompt is built in four blocks separated by blank
  // lines. The task line joins the title and the description, then come the rewrite instruction
  // naming the <texte> tags, the user rules as dash items, and the fixed strict rules.
  EXPECT_EQ(s.prompt,
            "Tu es sorvel, un assistant d'écriture. Ta tâche : Relancer un client. Relance polie "
            "pour une facture impayée\n"
            "\n"
            "Le texte sélectionné par l'utilisateur est donné entre les balises <texte> et "
            "</texte>. Réécris le texte en entier selon ces règles.\n"
            "\n"
            "Règles de l'utilisateur :\n"
            "- Rester court\n"
            "- Vouvoyer\n"
            "\n"
            "Règles strictes :\n"
            "- Réponds uniquement avec le texte demandé, sans introduction (« Voici… »), sans "
            "commentaire, sans Markdown.\n"
            "- N'invente aucun fait, aucun chiffre, aucune date, aucun nom : s'il en manque un, "
            "écris [à compléter].\n"
            "- Garde la langue du texte et son registre (tutoiement ou vouvoiement), sauf règle "
            "contraire.");
  EXPECT_EQ(s.id, "relancer-un-client");
  EXPECT_EQ(s.title, d.title);
  EXPECT_EQ(s.ask, d.ask);
  EXPECT_EQ(s.icon, "send");
  // A drafted skill is always custom. Here detect_register is set, but it is cleared in the second
  // draft below, where needs_text is false and new_text is true.
  EXPECT_TRUE(s.custom && s.needs_text && s.detect_register);
  EXPECT_FALSE(s.show_diff || s.prefer_remote || s.new_text);

  d.needs_text = false;
  d.new_text = true;
  d.description = "";
  d.icon = "";
  // A rule containing {title} reaches the prompt unchanged, so rule texts are not treated as
  // format templates.
  d.rules = {"{title} tel quel"};
  s = skill_from_draft("x", d);
  // With an empty description the task line still ends in ". " before the blank line. new_text
  // switches to the instruction for writing a new text with an optional selection.
  EXPECT_TRUE(s.prompt.starts_with(
      "Tu es sorvel, un assistant d'écriture. Ta tâche : Relancer un client. \n\n"
      "L'utilisateur précise sa demande ; s'il a sélectionné un texte, il est donné entre les "
      "balises <texte> et </texte>. Écris le nouveau texte demandé.\n\n"
      "Règles de l'utilisateur :\n- {title} tel quel\n\nRègles strictes :\n"))
      << s.prompt;
  EXPECT_EQ(s.icon, "");
  EXPECT_FALSE(s.detect_register);
  EXPECT_TRUE(s.new_text);
}

}  // namespace
}  // namespace sorvel::skills
