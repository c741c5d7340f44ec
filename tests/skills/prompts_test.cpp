// Chat messages built from run requests, and the register of a text.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "skills/prompts.hpp"

namespace sorvel::skills {
namespace {

using Messages = std::vector<Message>;

// Checks build_messages, which turns a run Request into the chat message list, along with register
// detection, request JSON reading, warm-up prompts and resolve_skill. The fixture loads a
// SkillRegistry from a folder that does not exist, so only built-in skills are found. Every
// expected system message is the skill's prompt followed by kFollowUpRule. A draft in the Request
// takes precedence over the skill name. Selected text goes untrimmed between <texte> tags after
// the trimmed instruction and any register line, and history turns are appended after that.
class Prompts : public ::testing::Test {
 protected:
  // An id missing from the registry records a test failure and returns an empty prompt, so the
  // case still runs and shows its mismatch.
  std::string prompt_of(std::string_view id) const {
    for (const auto& s : *registry_.skill_registry()) {
      if (s.id == id) return s.prompt;
    }
    ADD_FAILURE() << "no skill " << id;
    return "";
  }
  std::string system_of(std::string_view id) const {
    return prompt_of(id) + std::string(kFollowUpRule);
  }
  Result<Messages> build(Request r) const { return build_messages(r, registry_); }

  // The title carries surrounding spaces that validate_draft trims; the refusal cases blank it to
  // reach the title error.
  static Draft tried_draft() {
    Draft d;
    d.title = " Écrire un haïku ";
    d.description = "Sur le thème donné.";
    d.icon = "pen";
    d.needs_text = false;
    d.new_text = true;
    d.rules = {"Trois vers"};
    return d;
  }

  // Built-in skills only: the data folder does not exist.
  SkillRegistry registry_{"/nonexistent/sorvel-test"};
};

// Sizes are in bytes, so accented letters count twice. The template holds a single {} placeholder.
// kFreePrompt ends without a newline, so the two newlines at the start of the follow-up rule make
// exactly one blank line.
TEST_F(Prompts, FixedTextsHaveTheirExactLength) {
  EXPECT_EQ(kFreePrompt.size(), 935u);
  EXPECT_EQ(kFollowUpRule.size(), 170u);
  EXPECT_EQ(kFollowUpTemplate.size(), 220u);
  EXPECT_TRUE(kFollowUpRule.starts_with("\n\nSi l'utilisateur"));
  EXPECT_EQ(kFollowUpTemplate.find("{}"), kFollowUpTemplate.rfind("{}"));
  EXPECT_NE(kFreePrompt.back(), '\n');
}

TEST_F(Prompts, GoldenMessageLists) {
  // Requests with neither a skill nor a draft use kFreePrompt as the system prompt, with the same
  // follow-up rule appended.
  const std::string free_system = std::string(kFreePrompt) + std::string(kFollowUpRule);
  auto valid = validate_draft(tried_draft());
  ASSERT_TRUE(valid);
  // build_messages validates a tried draft itself, since the system prompt it gives for the raw
  // draft equals the one built here from the validated copy.
  const std::string draft_system =
      skill_from_draft("essai", *valid).prompt + std::string(kFollowUpRule);
  struct Case {
    const char* name;
    Request request;
    Messages expected;
  };
  // Request fields in order are skill, text, consigne, history and draft. A register line appears
  // only for skills that detect it, such as repondre and not corriger. A free request keeps only
  // its instruction when the text is blank. A draft run with text but no instruction uses
  // "Fais-le." in its place.
  const std::vector<Case> cases = {
      {"skill on a selection, kept untrimmed, no register for corriger",
       {"corriger", " Vous avez\nraison. ", std::nullopt, {}, std::nullopt},
       {{"system", system_of("corriger")},
        {"user", "<texte>\n Vous avez\nraison. \n</texte>"}}},
      {"skill with an instruction, trimmed",
       {"corriger", "Texte", "  garde les emojis \n", {}, std::nullopt},
       {{"system", system_of("corriger")},
        {"user", "Consigne (prioritaire) : garde les emojis\n\n<texte>\nTexte\n</texte>"}}},
      {"instruction and register",
       {"repondre", "Pouvez-vous m'envoyer la facture ?", "accepte", {}, std::nullopt},
       {{"system", system_of("repondre")},
        {"user", "Consigne (prioritaire) : accepte\nRegistre : vouvoiement\n\n<texte>\nPouvez-vous "
                 "m'envoyer la facture ?\n</texte>"}}},
      {"register alone",
       {"repondre", "Salut, t'es dispo demain ?", "   ", {}, std::nullopt},
       {{"system", system_of("repondre")},
        {"user", "Registre : tutoiement\n\n<texte>\nSalut, t'es dispo demain ?\n</texte>"}}},
      {"register skill, no register found",
       {"repondre", "Réunion demain 10 h.", std::nullopt, {}, std::nullopt},
       {{"system", system_of("repondre")}, {"user", "<texte>\nRéunion demain 10 h.\n</texte>"}}},
      {"free request without text",
       {std::nullopt, std::nullopt, " Écris un mot d'excuse ", {}, std::nullopt},
       {{"system", free_system}, {"user", "Écris un mot d'excuse"}}},
      {"free request, blank text ignored",
       {std::nullopt, " \n\t ", "Un titre", {}, std::nullopt},
       {{"system", free_system}, {"user", "Un titre"}}},
      {"free request on a selection",
       {std::nullopt, " a b ", "Traduis", {}, std::nullopt},
       {{"system", free_system}, {"user", "Traduis\n\n<texte>\n a b \n</texte>"}}},
      {"tried draft wins over an unknown skill",
       {"inexistante", "la mer", std::nullopt, {}, tried_draft()},
       {{"system", draft_system}, {"user", "Fais-le.\n\n<texte>\nla mer\n</texte>"}}},
      {"tried draft with an instruction and no text",
       {std::nullopt, std::nullopt, " la forêt ", {}, tried_draft()},
       {{"system", draft_system}, {"user", "la forêt"}}},
      {"follow-up turns",
       {"corriger", "Texte", std::nullopt,
        {{"assistant", "Réponse A"}, {"user", " plus court {} "}, {"User", "tel quel"}},
        std::nullopt},
       {{"system", system_of("corriger")},
        {"user", "<texte>\nTexte\n</texte>"},
        {"assistant", "Réponse A"},
        {"user", "Modifie ta dernière réponse selon cette demande :  plus court {} \n\nRenvoie le "
                 "texte complet, du début à la fin, avec la modification intégrée — pas seulement "
                 "la partie ajoutée ou modifiée. Réponds uniquement avec ce texte."},
        {"User", "tel quel"}}},
  };
  // In follow-ups only turns whose role is exactly "user" are wrapped in kFollowUpTemplate,
  // keeping their spaces and any literal {}, while "assistant" and "User" turns pass through
  // unchanged.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = build(c.request);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(*built, c.expected);
  }
}

// Refusals come in this order: a tried draft is validated first, even when a name is also given.
// Next comes a name that matches no skill exactly, then a free request with a blank or missing
// instruction, and last a skill run with no non-blank text.
TEST_F(Prompts, RefusalsInOrder) {
  Draft untitled = tried_draft();
  untitled.title = " ";
  const std::vector<std::pair<Request, std::string>> cases = {
      {{"corriger", std::nullopt, std::nullopt, {}, untitled}, "Donne un nom à ta skill."},
      {{"Corriger", "Texte", std::nullopt, {}, std::nullopt}, "Skill inconnue : Corriger"},
      {{std::nullopt, "Texte", " \n", {}, std::nullopt}, "Écris ta demande."},
      {{std::nullopt, std::nullopt, std::nullopt, {}, std::nullopt}, "Écris ta demande."},
      {{"corriger", std::nullopt, "fais-le", {}, std::nullopt}, "Sélectionne d'abord un texte."},
      {{"corriger", " \n ", std::nullopt, {}, std::nullopt}, "Sélectionne d'abord un texte."},
  };
  for (const auto& [request, error] : cases) {
    auto built = build(request);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), error);
  }
}

// Pronouns match case-insensitively as whole words. Straight or curly apostrophes, hyphens,
// punctuation and digits count as boundaries, and t' before an apostrophe counts as tutoiement.
// Words that only contain the letters, such as atout, toiture or entête, do not count. With vous
// and te in the same text, the result is vouvoiement.
TEST(Register, Detection) {
  const std::vector<std::pair<std::string, std::optional<std::string_view>>> cases = {
      {"Je vous remercie, te dis-je", "vouvoiement"},
      {"je t'appelle demain", "tutoiement"},
      {"t\u2019as vu ?", "tutoiement"},
      {"T'es là ?", "tutoiement"},
      {"Bonjour Marc, merci.", std::nullopt},
      {"VOS papiers", "vouvoiement"},
      {"Vous", "vouvoiement"},
      {"votre dossier", "vouvoiement"},
      {"vous-même", "vouvoiement"},
      {"2vous", "vouvoiement"},
      {"atout majeur", std::nullopt},
      {"Tu viens ?", "tutoiement"},
      {"toi et moi", "tutoiement"},
      {"tes, ton, ta", "tutoiement"},
      {"toiture tutu", std::nullopt},
      {"l'entête", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(detect_register(text), expected) << text;
}

// Every field is optional, null text and draft read as absent, and unknown keys are ignored, also
// inside a history message. history itself may not be null, and a message needs a string content.
// A nested draft follows the draft rules, so a missing description names that key.
TEST(RequestJson, Reading) {
  auto empty = deserialize_request(Json::object());
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->skill || empty->text || empty->consigne || empty->draft);
  EXPECT_TRUE(empty->history.empty());

  auto full = deserialize_request(Json{{"skill", "corriger"},
                                       {"text", nullptr},
                                       {"consigne", "c"},
                                       {"history", {{{"role", "user"}, {"content", "x"}, {"n", 1}}}},
                                       {"draft", nullptr},
                                       {"autre", true}});
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->skill, "corriger");
  EXPECT_EQ(full->text, std::nullopt);
  EXPECT_EQ(full->history, (Messages{{"user", "x"}}));

  const std::vector<std::pair<Json, std::string>> refused = {
      {Json{{"history", nullptr}}, "« history »"},
      {Json{{"skill", 3}}, "« skill »"},
      {Json{{"history", {{{"role", "user"}}}}}, "struct Message"},
      {Json{{"history", {{{"role", "user"}, {"content", 2}}}}}, "« content »"},
      {Json{{"draft", {{"title", "T"}}}}, "« description »"},
      {Json::array(), "struct Request"},
  };
  for (const auto& [value, part] : refused) {
    auto r = deserialize_request(value);
    ASSERT_FALSE(r) << value.dump();
    EXPECT_NE(r.error().find(part), std::string::npos) << r.error();
  }
}

TEST_F(Prompts, WarmUpPromptsAreEverySkillOnBonjourThenAFreeRequest) {
  auto prompts = warm_up_prompts(registry_);
  auto list = registry_.skill_registry();
  // There is one prompt list per registry skill, in registry order, each running the skill on
  // "Bonjour."; the extra last list is a free request whose instruction is "Bonjour.".
  ASSERT_EQ(prompts.size(), list->size() + 1);
  for (std::size_t i = 0; i < list->size(); ++i) {
    SCOPED_TRACE((*list)[i].id);
    ASSERT_GE(prompts[i].size(), 2u);
    EXPECT_EQ(prompts[i][0], (Message{"system", system_of((*list)[i].id)}));
    EXPECT_NE(prompts[i][1].content.find("<texte>\nBonjour.\n</texte>"), std::string::npos);
  }
  EXPECT_EQ(prompts.back(),
            (Messages{{"system", std::string(kFreePrompt) + std::string(kFollowUpRule)},
                      {"user", "Bonjour."}}));
}

// The Result holds an optional skill. A known name gives the listed skill, a draft gives the skill
// built from it with id "essai", a request with neither gives nothing, and a name that does not
// match exactly gives the unknown-skill error.
TEST_F(Prompts, ResolveSkillGivesACopyOfTheListedSkillOrTheDraftsOrNone) {
  Request named;
  named.skill = "corriger";
  auto listed = resolve_skill(named, registry_);
  ASSERT_TRUE(listed && *listed);
  EXPECT_EQ((*listed)->id, "corriger");
  EXPECT_TRUE((*listed)->show_diff);

  named.draft = tried_draft();  // the draft wins over the name
  auto tried = resolve_skill(named, registry_);
  ASSERT_TRUE(tried && *tried);
  EXPECT_EQ((*tried)->id, "essai");

  auto none = resolve_skill(Request{}, registry_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  Request unknown;
  unknown.skill = "Corriger";
  EXPECT_EQ(resolve_skill(unknown, registry_), fail("Skill inconnue : Corriger"));
}

}  // namespace
}  // namespace sorvel::skills
