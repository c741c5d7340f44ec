/*
 * Asks a language model to draft a skill from the user's description and reads its answer
 * strictly. `draft_skill` trims and checks the description and picks an engine that prefers the
 * cloud. It sends the instructions from `drafting_prompt` with the description, then passes the
 * answer to `read_drafted`. That extracts the brace span, parses it, and maps the French keys onto
 * a `Draft` through `draft_from_raw`; `validate_draft` finishes the job. Any answer that cannot be
 * read becomes the single message `kNotUnderstood`, while engine and validation errors pass
 * through unchanged.
 */
#include "skills/drafting.hpp"

#include <fmt/format.h>

#include <vector>

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "llm/choice.hpp"
#include "settings/settings_store.hpp"
#include "skills/icon_table.hpp"
#include "skills/run.hpp"

namespace sorvel::skills {
namespace {

// The French key names asked for here must match those that `draft_from_raw` reads: titre,
// description, icones, selection, nouveau_texte, question, regles.
constexpr std::string_view kInstructions =
    "Tu aides à créer une « skill » sorvel : une consigne réutilisable qui transforme ou rédige "
    "un texte de bureau.\n"
    "\n"
    "À partir de la description de l'utilisateur, réponds uniquement avec un objet JSON, sans "
    "texte autour :\n"
    "{\"titre\": \"2 à 4 mots\", \"description\": \"une phrase courte\", \"icones\": [\"les 8 "
    "noms d'icônes les plus proches, de la plus précise à la moins précise\"], \"selection\": "
    "true si la skill travaille sur un texte sélectionné, \"nouveau_texte\": true si elle "
    "produit un nouveau texte (une réponse, une note) plutôt que de réécrire la sélection, "
    "\"question\": \"une question courte à poser avant de lancer, si une information manque "
    "souvent\" ou null, \"regles\": [\"3 à 6 règles courtes et concrètes, en français\"]}\n"
    "\n"
    "Pour les icônes, choisis dans la liste ci-dessous les 8 qui illustrent le mieux le sujet "
    "de la skill : ce sur quoi elle porte (une facture, un candidat, un contrat, un chantier…), "
    "plutôt que l'action générale (écrire, envoyer). La première est la plus précise. Réponds "
    "avec leurs noms exacts.\n";

// Low temperature for a steadier JSON shape; 700 tokens bound the answer.
constexpr RunParams kDraftParams{.temperature = 0.2f, .max_tokens = 700};

// Each reader leaves `out` alone when the key is absent and fails on a value of another type.
bool read(const Json& raw, const char* key, std::string& out) {
  auto it = raw.find(key);
  if (it == raw.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool read(const Json& raw, const char* key, bool& out) {
  auto it = raw.find(key);
  if (it == raw.end()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Items are appended as they are read. A bad item returns false with earlier items already pushed,
// and the caller then drops the whole draft.
bool read(const Json& raw, const char* key, std::vector<std::string>& out) {
  auto it = raw.find(key);
  if (it == raw.end()) return true;
  if (!it->is_array()) return false;
  for (const auto& item : *it) {
    if (!item.is_string()) return false;
    out.push_back(item.get<std::string>());
  }
  return true;
}

// Null is read as absent, just as a missing key is.
bool read(const Json& raw, const char* key, std::optional<std::string>& out) {
  auto it = raw.find(key);
  if (it == raw.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The fields of the model's object, with the defaults of a missing key.
std::optional<Draft> draft_from_raw(const Json& raw) {
  // Only "titre" is required; every other key may be missing and keeps its default.
  if (!raw.is_object() || !raw.contains("titre")) return std::nullopt;
  Draft draft;
  // With no "selection" key, the skill works on a selected text; `new_text` stays false.
  draft.needs_text = true;
  std::string single_icon;
  // `&&` stops at the first mistyped value, and any such value refuses the whole draft.
  const bool typed = read(raw, "titre", draft.title) && read(raw, "description", draft.description) &&
                     read(raw, "icone", single_icon) && read(raw, "icones", draft.icons) &&
                     read(raw, "selection", draft.needs_text) &&
                     read(raw, "nouveau_texte", draft.new_text) && read(raw, "question", draft.ask) &&
                     read(raw, "regles", draft.rules);
  if (!typed) return std::nullopt;
  // The "icones" list wins; a single "icone" is used only when the list is empty. Unknown or
  // missing icons are replaced later by `choose_icons`.
  draft.icon = draft.icons.empty() ? single_icon : draft.icons.front();
  return draft;
}

}  // namespace

std::string drafting_prompt() {
  std::string prompt(kInstructions);
  // One line per table entry, in table order, so the model can answer only with existing names.
  for (const auto& entry : icon_table()) prompt += fmt::format("- {} : {}\n", entry.id, entry.keywords);
  return prompt;
}

Result<Draft> read_drafted(std::string_view answer) {
  // Taking the first "{" and the last "}" skips prose or fences around the object. Input like "} …
  // {" has close before open and is refused.
  const auto open = answer.find('{');
  const auto close = answer.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return fail(std::string(kNotUnderstood));
  }
  // The JSON reader refuses anything but white space after the first object, and a key twice.
  auto raw = parse_json(answer.substr(open, close - open + 1), /*refuse_duplicate_keys=*/true);
  // Two objects in one answer, as in "{…} {…}", fail here because text follows the first object.
  if (!raw) return fail(std::string(kNotUnderstood));
  auto draft = draft_from_raw(*raw);
  if (!draft) return fail(std::string(kNotUnderstood));
  return std::move(*draft);
}

Result<Draft> draft_skill(const DraftServices& services, std::string_view description,
                          std::stop_token stop) {
  // Length is in code points after trimming, so padding spaces cannot reach `kMinDescription`.
  const std::string_view trimmed = unicode::trim(description);
  if (unicode::length(trimmed) < kMinDescription) return fail(std::string(kDescriptionTooShort));
  const settings::Settings settings = services.settings.load_settings();
  auto cloud = llm::choose_engine(settings, /*prefer_remote=*/true, services.memory_gb);
  if (!cloud) return fail(cloud.error());
  // The trimmed description is sent, not the raw one.
  const std::vector<Message> messages{{"system", drafting_prompt()}, {"user", std::string(trimmed)}};
  // Nothing of a draft is streamed: the page waits for the whole answer.
  auto answer = call_engine_with_fallback(services.engine, services.runtime, settings, messages,
                                          kDraftParams, *cloud, [](const RunEvent&) {},
                                          services.memory_gb, stop);
  if (!answer) return fail(answer.error());
  auto draft = read_drafted(answer->text);
  // The `kNotUnderstood` failure is returned as it is.
  if (!draft) return draft;
  // Validation errors, such as no title or no rule, reach the user.
  return validate_draft(std::move(*draft));
}

}  // namespace sorvel::skills
