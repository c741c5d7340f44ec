// A run request as the bar sends it, through the chat messages to the body sent to the model.
// Input: the request's JSON text. A request that reads and builds gives a system message ending
// with the follow-up rule, the user's message holding the selection exactly as received, then
// the history in order (a user turn framed, any other as it came); the bodies for the local
// server and for the cloud are JSON that carry those messages unchanged; a refusal says why.
#include <string>

#include "base/unicode.hpp"
#include "llm/chat.hpp"
#include "skills/catalogue.hpp"
#include "skills/prompts.hpp"
#include "support/fuzz.hpp"

using namespace sorvel;

namespace {

const skills::SkillRegistry& registry() {
  // No skills folder: the built-in skills alone, as before the first reload.
  static const skills::SkillRegistry skills("/nonexistent/sorvel-fuzz");
  return skills;
}

void check_body(bool cloud, const std::vector<Message>& messages) {
  const std::string text = llm::build_chat_body(cloud, messages, 0.3f, 2048, true);
  auto body = parse_json(text, /*refuse_duplicate_keys=*/true);
  fuzz::check(body.has_value() && body->is_object(), "le corps est un objet JSON");
  const Json& list = (*body)["messages"];
  fuzz::check(list.is_array() && list.size() == messages.size(), "le corps porte chaque message");
  for (std::size_t i = 0; i < messages.size(); ++i) {
    fuzz::check(list[i].size() == 2 && list[i]["role"] == messages[i].role && list[i]["content"] == messages[i].content,
                "un message passe tel quel dans le corps");
  }
  fuzz::check((*body)["stream"] == true && (*body)["max_tokens"] == 2048, "le corps porte les réglages");
}

}  // namespace

SORVEL_FUZZ_TARGET {
  auto value = parse_json(fuzz::as_text(data, size), /*refuse_duplicate_keys=*/true);
  if (!value) return 0;
  auto request = skills::deserialize_request(*value);
  if (!request) {
    fuzz::check(!request.error().empty(), "une requête refusée dit pourquoi");
    return 0;
  }
  auto messages = skills::build_messages(*request, registry());
  if (!messages) {
    fuzz::check(!messages.error().empty(), "une requête refusée dit pourquoi");
    return 0;
  }
  const auto& m = *messages;
  fuzz::check(m.size() == 2 + request->history.size(), "deux messages puis l'historique");
  fuzz::check(m[0].role == "system" && m[0].content.ends_with(skills::kFollowUpRule), "le message système finit par la règle de suite");
  fuzz::check(m[1].role == "user", "puis le message de l'utilisateur");
  // A selection of white space only counts as none.
  if (request->text && !unicode::trim(*request->text).empty()) {
    fuzz::check(m[1].content.find("<texte>\n" + *request->text + "\n</texte>") != std::string::npos,
                "la sélection est insérée telle que reçue");
  }
  for (std::size_t i = 0; i < request->history.size(); ++i) {
    const Message& turn = request->history[i];
    const Message& sent = m[2 + i];
    fuzz::check(sent.role == turn.role, "l'historique garde ses rôles");
    if (turn.role == "user") {
      fuzz::check(sent.content.find(turn.content) != std::string::npos, "une demande de suite garde les mots de l'utilisateur");
    } else {
      fuzz::check(sent == turn, "un tour de l'assistant passe tel quel");
    }
  }
  check_body(false, m);
  check_body(true, m);
  return 0;
}
