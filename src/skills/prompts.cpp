/*
 * Builds the chat messages sent to the engine for a request. `deserialize_request` reads the
 * request's JSON. `resolve_skill` picks a draft under trial, a registry skill by identifier, or no
 * skill. `build_messages` chooses the system prompt and first user message for each case, appends
 * the follow-up rule, and rewraps later user turns from the history. `detect_register` finds
 * whether a text uses "tu" or "vous". `warm_up_prompts` builds a sample message list for every
 * registry skill and one for a free request.
 */
#include "skills/prompts.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "base/unicode.hpp"
#include "skills/text_rules.hpp"

namespace sorvel::skills {

// The system prompt of a request made without a skill.
const std::string_view kFreePrompt =
    "Tu es sorvel, un assistant d'écriture qui travaille sur l'ordinateur de l'utilisateur. Tu écris en français, sauf demande contraire.\n"
    "\n"
    "L'utilisateur te fait une demande. S'il a sélectionné un texte, celui-ci est donné entre les balises <texte> et </texte> : c'est le texte sur lequel porte sa demande.\n"
    "\n"
    "Règles strictes :\n"
    "- Ta réponse sera collée telle quelle là où l'utilisateur écrit : réponds uniquement avec le texte demandé, sans introduction (« Voici… »), sans commentaire, sans Markdown sauf demande.\n"
    "- N'invente aucun fait, aucun chiffre, aucune date, aucun nom. Si une information indispensable manque, écris [à compléter].\n"
    "- Tu n'as accès ni à Internet ni aux documents de l'utilisateur. Si la demande exige des connaissances précises que tu ne peux pas vérifier (chiffres, lois, actualité), dis-le en une phrase.\n"
    "- Garde le registre (tutoiement ou vouvoiement) du texte sélectionné, s'il y en a un.";

// Appended to every system prompt, with or without a skill.
const std::string_view kFollowUpRule =
    "\n"
    "\n"
    "Si l'utilisateur te demande ensuite de modifier ta réponse, renvoie la nouvelle version complète, en appliquant sa demande et les règles ci-dessus, sans commentaire.";

// Each later user turn fills the {} placeholder. It is applied through `fmt::runtime` because the
// format is not a compile-time literal there.
const std::string_view kFollowUpTemplate =
    "Modifie ta dernière réponse selon cette demande : {}\n"
    "\n"
    "Renvoie le texte complet, du début à la fin, avec la modification intégrée — pas seulement la partie ajoutée ou modifiée. Réponds uniquement avec ce texte.";

namespace {

constexpr std::string_view kRequestRecord = "struct Request";
constexpr std::string_view kMessageRecord = "struct Message";

Result<std::optional<std::string>> read_optional_text(const Json& object, std::string_view key) {
  auto it = object.find(key);
  // A missing key and a null value both read as an empty optional.
  if (it == object.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return fail(wrong_field_type(key, "une chaîne ou null", *it));
  return std::optional<std::string>(it->get<std::string>());
}

Result<Message> read_message(const Json& value) {
  if (!value.is_object()) {
    return fail(fmt::format("type invalide dans « history » : attendu {}, reçu {}",
                            kMessageRecord, json_type_name(value)));
  }
  Message message;
  // "role" is read before "content", so a message missing both reports "role".
  for (auto [key, field] : {std::pair{"role", &message.role}, {"content", &message.content}}) {
    auto it = value.find(key);
    if (it == value.end()) {
      return fail(fmt::format("champ manquant : « {} » ({})", key, kMessageRecord));
    }
    if (!it->is_string()) return fail(wrong_field_type(key, "une chaîne", *it));
    *field = it->get<std::string>();
  }
  return message;
}

// A text counts when something is left after trimming.
bool present(const std::optional<std::string>& text) {
  // A text of spaces only counts as absent.
  return text && !unicode::trim(*text).empty();
}

// The text sits untrimmed between the tags, e.g. "<texte>\nBonjour\n</texte>".
std::string text_block(std::string_view text) {
  return fmt::format("<texte>\n{}\n</texte>", text);
}

// Both the straight and the typographic apostrophe join the letters around them into one word.
bool is_apostrophe(char32_t cp) { return cp == U'\'' || cp == U'\u2019'; }

}  // namespace

Result<Request> deserialize_request(const Json& value) {
  if (!value.is_object()) {
    return fail(fmt::format("type invalide : attendu {}, reçu {}", kRequestRecord, json_type_name(value)));
  }
  Request request;
  for (auto [key, field] : {std::pair{"skill", &request.skill}, {"text", &request.text},
                            {"consigne", &request.consigne}}) {
    auto read = read_optional_text(value, key);
    if (!read) return fail(read.error());
    *field = std::move(*read);
  }
  // A missing "history" leaves the history empty; items keep their order.
  if (auto it = value.find("history"); it != value.end()) {
    if (!it->is_array()) return fail(wrong_field_type("history", "un tableau de struct Message", *it));
    for (const Json& item : *it) {
      auto message = read_message(item);
      if (!message) return fail(message.error());
      request.history.push_back(std::move(*message));
    }
  }
  // A null draft means none; draft errors get the prefix "« draft » :".
  if (auto it = value.find("draft"); it != value.end() && !it->is_null()) {
    auto draft = deserialize_draft(*it);
    if (!draft) return fail(fmt::format("« draft » : {}", draft.error()));
    request.draft = std::move(*draft);
  }
  return request;
}

// Words are runs of letters and apostrophes, lower-cased only when a word ends. Digits and spaces
// end a word. "t'as" starts with "t'" and counts as familiar.
std::optional<std::string_view> detect_register(std::string_view text) {
  bool familiar = false;
  bool formal = false;
  std::string word;
  auto finish = [&] {
    if (word.empty()) return;
    std::string lower = unicode::to_lower(word);
    word.clear();
    // One formal word anywhere wins over any number of familiar ones: "Tu viens ? Votre avis ?"
    // gives "vouvoiement".
    if (lower == "vous" || lower == "votre" || lower == "vos") {
      formal = true;
    } else if (lower == "tu" || lower == "ta" || lower == "te" || lower == "toi" ||
               lower == "ton" || lower == "tes" || lower.starts_with("t'") ||
               lower.starts_with("t\u2019")) {
      familiar = true;
    }
  };
  // The word is built from the original bytes of `text` at each code point's offset.
  unicode::for_each_code_point(text, [&](char32_t cp, std::size_t offset, std::size_t length) {
    if (unicode::is_alphabetic(cp) || is_apostrophe(cp)) {
      word.append(text.substr(offset, length));
    } else {
      finish();
    }
  });
  finish();
  if (formal) return "vouvoiement";
  if (familiar) return "tutoiement";
  return std::nullopt;
}

Result<std::optional<Skill>> resolve_skill(const Request& request, const SkillRegistry& skills) {
  // A draft wins over a skill identifier. It is validated on every request and run under the
  // identifier "essai".
  if (request.draft) {
    auto valid = validate_draft(*request.draft);
    if (!valid) return fail(valid.error());
    return std::optional<Skill>(skill_from_draft("essai", *valid));
  }
  if (request.skill) {
    // The lookup is by exact identifier in one snapshot of the list.
    SharedSkillList list = skills.skill_registry();
    auto it = std::find_if(list->begin(), list->end(),
                           [&](const Skill& s) { return s.id == *request.skill; });
    if (it == list->end()) return fail(fmt::format("Skill inconnue : {}", *request.skill));
    return std::optional<Skill>(*it);
  }
  // No skill and no draft means a free request.
  return std::optional<Skill>();
}

Result<std::vector<Message>> build_messages(const Request& request, const SkillRegistry& skills) {
  auto skill = resolve_skill(request, skills);
  if (!skill) return fail(skill.error());
  return build_messages(request, *skill);
}

std::vector<std::vector<Message>> warm_up_prompts(const SkillRegistry& skills) {
  std::vector<std::vector<Message>> prompts;
  auto add = [&](const Request& request, const std::optional<Skill>& skill) {
    // Requests that fail to build are left out of the list.
    if (auto messages = build_messages(request, skill)) prompts.push_back(std::move(*messages));
  };
  // Every skill gets the text "Bonjour." and no instruction, so skills that need a selection also
  // build.
  for (const Skill& skill : *skills.skill_registry()) {
    Request request;
    request.skill = skill.id;
    request.text = "Bonjour.";
    add(request, skill);
  }
  Request free_request;
  free_request.consigne = "Bonjour.";
  add(free_request, std::nullopt);
  return prompts;
}

Result<std::vector<Message>> build_messages(const Request& request,
                                            const std::optional<Skill>& skill) {
  const bool has_text = present(request.text);
  std::optional<std::string> instruction;
  // The instruction is trimmed, while the selected text is passed as it was given.
  if (present(request.consigne)) instruction = std::string(unicode::trim(*request.consigne));

  std::string system;
  std::string user;
  if (!skill) {
    // A free request has nothing to go on without an instruction.
    if (!instruction) return fail("Écris ta demande.");
    system = kFreePrompt;
    user = *instruction;
    if (has_text) user += "\n\n" + text_block(*request.text);
  } else if (skill->needs_text) {
    if (!has_text) return fail("Sélectionne d'abord un texte.");
    std::vector<std::string> header;
    if (instruction) header.push_back("Consigne (prioritaire) : " + *instruction);
    if (skill->detect_register) {
      if (auto found = detect_register(*request.text)) {
        header.push_back(fmt::format("Registre : {}", *found));
      }
    }
    // Header lines are joined by "\n", and the last is followed by "\n\n". An instruction "plus
    // court" with "tu" gives "Consigne (prioritaire) : plus court\nRegistre :
    // tutoiement\n\n<texte>…".
    for (std::size_t i = 0; i < header.size(); ++i) {
      user += header[i];
      user += i + 1 < header.size() ? "\n" : "\n\n";
    }
    user += text_block(*request.text);
    system = skill->prompt;
  } else {
    // A skill that does not need a selection still runs without an instruction, using "Fais-le.".
    user = instruction.value_or("Fais-le.");
    if (has_text) user += "\n\n" + text_block(*request.text);
    system = skill->prompt;
  }
  system += kFollowUpRule;

  std::vector<Message> messages;
  messages.reserve(2 + request.history.size());
  messages.push_back({"system", std::move(system)});
  messages.push_back({"user", std::move(user)});
  // History follows the first exchange. User turns are rewrapped with `kFollowUpTemplate`, and any
  // other role is passed unchanged.
  for (const Message& turn : request.history) {
    if (turn.role == "user") {
      messages.push_back({"user", fmt::format(fmt::runtime(kFollowUpTemplate), turn.content)});
    } else {
      messages.push_back(turn);
    }
  }
  return messages;
}

}  // namespace sorvel::skills
