/*
 * Turns the editable form of a user skill into JSON and back, normalises it, and builds the
 * runnable skill from it. `deserialize_draft` reads the keys one at a time and stops at the first
 * bad one, naming it; `parse_draft_json` adds strict parsing of a whole text. `serialize_draft`
 * writes the eight keys in a fixed order, and `write_skill_file` indents that. `validate_draft`
 * trims and cuts the texts and hands the draft to `choose_icons` before checking the title and
 * rules. `skill_from_draft` expects a validated draft, and `skill_slug` derives an ASCII
 * identifier from a title.
 */
#include "skills/draft.hpp"

#include <fmt/format.h>

#include "base/unicode.hpp"
#include "skills/icons.hpp"
#include "skills/text_rules.hpp"

namespace sorvel::skills {
namespace {

// Named in missing-field errors, e.g. "champ manquant : « title » (struct Draft)".
constexpr std::string_view kDraftRecord = "struct Draft";
// A cap in bytes, applied only once the slug holds nothing but ASCII.
constexpr std::size_t kSlugMax = 40;

std::string missing(std::string_view key) {
  return fmt::format("champ manquant : « {} » ({})", key, kDraftRecord);
}

// A missing key and a value of the wrong type give different messages; the second passes the
// offending value to `wrong_field_type`.
Result<std::string> read_text(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return fail(missing(key));
  if (!it->is_string()) return fail(wrong_field_type(key, "une chaîne", *it));
  return it->get<std::string>();
}

Result<bool> read_bool(const Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return fail(missing(key));
  if (!it->is_boolean()) return fail(wrong_field_type(key, "un booléen", *it));
  return it->get<bool>();
}

// `required` false: a missing key reads as an empty list.
Result<std::vector<std::string>> read_texts(const Json& object, std::string_view key,
                                            bool required) {
  auto it = object.find(key);
  if (it == object.end()) {
    if (required) return fail(missing(key));
    return std::vector<std::string>{};
  }
  if (!it->is_array()) return fail(wrong_field_type(key, "un tableau de chaînes", *it));
  std::vector<std::string> texts;
  // One non-string item fails the whole list; no partial list is returned.
  for (const Json& item : *it) {
    if (!item.is_string()) return fail(wrong_field_type(key, "un tableau de chaînes", item));
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

}  // namespace

// The reads run in this order, so when several keys are wrong, only the first of title,
// description, icon, icons, needsText, newText, ask, rules is reported.
Result<Draft> deserialize_draft(const Json& value) {
  if (!value.is_object()) {
    return fail(fmt::format("type invalide : attendu {}, reçu {}", kDraftRecord, json_type_name(value)));
  }
  Draft draft;
  auto title = read_text(value, "title");
  if (!title) return fail(title.error());
  auto description = read_text(value, "description");
  if (!description) return fail(description.error());
  auto icon = read_text(value, "icon");
  if (!icon) return fail(icon.error());
  auto icons = read_texts(value, "icons", false);
  if (!icons) return fail(icons.error());
  auto needs_text = read_bool(value, "needsText");
  if (!needs_text) return fail(needs_text.error());
  auto new_text = read_bool(value, "newText");
  if (!new_text) return fail(new_text.error());
  // A missing "ask" and a null one both leave `ask` empty. A string is kept even if empty;
  // `validate_draft` drops it later.
  if (auto it = value.find("ask"); it != value.end() && !it->is_null()) {
    if (!it->is_string()) return fail(wrong_field_type("ask", "une chaîne ou null", *it));
    draft.ask = it->get<std::string>();
  }
  auto rules = read_texts(value, "rules", true);
  if (!rules) return fail(rules.error());
  // The fields are filled only once every read has succeeded. On any failure, the half-read draft
  // is thrown away.
  draft.title = std::move(*title);
  draft.description = std::move(*description);
  draft.icon = std::move(*icon);
  draft.icons = std::move(*icons);
  draft.needs_text = *needs_text;
  draft.new_text = *new_text;
  draft.rules = std::move(*rules);
  return draft;
}

Result<Draft> parse_draft_json(std::string_view text) {
  // A key given twice is an error here, so a file cannot carry two different titles.
  auto value = parse_json(text, /*refuse_duplicate_keys=*/true);
  if (!value) return fail(value.error());
  return deserialize_draft(*value);
}

OrderedJson serialize_draft(const Draft& draft) {
  // `OrderedJson` keeps insertion order, so the file always lists the keys in the order written
  // below.
  OrderedJson out = OrderedJson::object();
  out["title"] = draft.title;
  out["description"] = draft.description;
  out["icon"] = draft.icon;
  out["icons"] = draft.icons;
  out["needsText"] = draft.needs_text;
  out["newText"] = draft.new_text;
  // An absent ask is written as null, not left out, and `deserialize_draft` reads null back as
  // absent.
  out["ask"] = draft.ask ? OrderedJson(*draft.ask) : OrderedJson(nullptr);
  out["rules"] = draft.rules;
  return out;
}

std::string write_skill_file(const Draft& draft) { return dump_json(serialize_draft(draft), 2); }

// The texts are cut before `choose_icons` runs, so icon scoring sees only the kept title,
// description and rules. Icons are chosen even for a draft that then fails the title or rule
// check.
Result<Draft> validate_draft(Draft draft) {
  draft.title = trim_and_cut(draft.title, kTitleMax);
  draft.description = trim_and_cut(draft.description, kDescriptionMax);
  std::vector<std::string> rules;
  for (const auto& rule : draft.rules) {
    // The cap counts kept rules, not input rules. Fifteen rules with three blank ones give the
    // first twelve non-empty rules.
    if (rules.size() == kRulesMax) break;
    std::string kept = trim_and_cut(rule, kRuleMax);
    if (!kept.empty()) rules.push_back(std::move(kept));
  }
  draft.rules = std::move(rules);
  if (draft.ask) {
    draft.ask = trim_and_cut(*draft.ask, kAskMax);
    // An ask made only of spaces becomes absent instead of an empty question.
    if (draft.ask->empty()) draft.ask.reset();
  }
  draft = choose_icons(std::move(draft));
  if (draft.title.empty()) return fail("Donne un nom à ta skill.");
  if (draft.rules.empty()) return fail("Ta skill a besoin d'au moins une règle.");
  return draft;
}

// Builds the prompt in a fixed order: task from title and description, how the selection is given
// (by `needs_text`), rewrite or new text (by `new_text`), the user's rules as "- " lines, then the
// strict rules. A title "Relancer un client" yields "Ta tâche : Relancer un client. " followed by
// the description.
Skill skill_from_draft(std::string id, const Draft& draft) {
  std::string prompt = fmt::format("Tu es sorvel, un assistant d'écriture. Ta tâche : {}. {}\n\n",
                                   draft.title, draft.description);
  prompt += draft.needs_text
                ? "Le texte sélectionné par l'utilisateur est donné entre les balises <texte> et "
                  "</texte>."
                : "L'utilisateur précise sa demande ; s'il a sélectionné un texte, il est donné "
                  "entre les balises <texte> et </texte>.";
  prompt += ' ';
  prompt += draft.new_text ? "Écris le nouveau texte demandé."
                           : "Réécris le texte en entier selon ces règles.";
  prompt += "\n\nRègles de l'utilisateur :\n";
  for (const auto& rule : draft.rules) {
    prompt += "- ";
    prompt += rule;
    prompt += '\n';
  }
  prompt +=
      "\nRègles strictes :\n"
      "- Réponds uniquement avec le texte demandé, sans introduction (« Voici… »), sans "
      "commentaire, sans Markdown.\n"
      "- N'invente aucun fait, aucun chiffre, aucune date, aucun nom : s'il en manque un, écris "
      "[à compléter].\n"
      "- Garde la langue du texte et son registre (tutoiement ou vouvoiement), sauf règle "
      "contraire.";

  Skill skill;
  skill.id = std::move(id);
  skill.title = draft.title;
  skill.description = draft.description;
  skill.prompt = std::move(prompt);
  skill.ask = draft.ask;
  skill.icon = draft.icon;
  skill.needs_text = draft.needs_text;
  skill.new_text = draft.new_text;
  skill.custom = true;
  // Only skills that work on a selection get the register hint, because `build_messages` looks at
  // it only for those.
  skill.detect_register = draft.needs_text;
  return skill;
}

// Lower-cases and folds accents, then keeps ASCII letters and digits. Any run of other characters
// becomes one hyphen, and never a leading one, since a hyphen is added only after a kept
// character. "Été 2024 !" gives "ete 2024 !", then "ete-2024-", then "ete-2024".
std::string skill_slug(std::string_view title) {
  std::string slug;
  unicode::for_each_code_point(unicode::to_lower(title), [&](char32_t cp, std::size_t,
                                                             std::size_t) {
    cp = fold_french_accent(cp);
    if ((cp >= U'0' && cp <= U'9') || (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z')) {
      slug += static_cast<char>(cp);
    } else if (!slug.empty() && slug.back() != '-') {
      slug += '-';
    }
  });
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  // Only ASCII is left, so bytes are characters.
  if (slug.size() > kSlugMax) slug.resize(kSlugMax);
  // A title with no letter or digit, such as "!!!", still gets an identifier.
  if (slug.empty()) slug = "skill";
  return slug;
}

}  // namespace sorvel::skills
