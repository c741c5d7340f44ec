#pragma once
// Prompt building: a skill-run request becomes the ordered chat messages for the model.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/message.hpp"
#include "base/result.hpp"
#include "skills/catalogue.hpp"
#include "skills/draft.hpp"

namespace sorvel::skills {

using sorvel::Message;

// A run request from the bar. Every key may be missing; a draft being tried wins over `skill`.
struct Request {
  std::optional<std::string> skill;
  std::optional<std::string> text;      // the selection, inserted exactly as received
  std::optional<std::string> consigne;  // the user's instruction
  std::vector<Message> history;         // earlier turns, oldest first
  std::optional<Draft> draft;
};

// Reads the request object; a key of the wrong type (a null history included) fails, naming
// the key.
[[nodiscard]] Result<Request> deserialize_request(const Json& value);

// The system prompt of a request that names no skill.
extern const std::string_view kFreePrompt;
// Ends every system prompt, so a follow-up gets the whole text back.
extern const std::string_view kFollowUpRule;
// Frames a follow-up instruction; the user's words go in place of "{}".
extern const std::string_view kFollowUpTemplate;

// "vouvoiement", "tutoiement", or nothing, from the words of the text.
std::optional<std::string_view> detect_register(std::string_view text);

// The skill a request runs, as a copy: the tried draft's (validated), or the named skill of the
// current list; nothing for a free request. Fails with "Skill inconnue : …" for a name the list
// does not hold, or with the draft's validation error.
[[nodiscard]] Result<std::optional<Skill>> resolve_skill(const Request& request, const SkillRegistry& skills);

// One system message, one user message, then the history, for the skill `resolve_skill` gave.
// The error is a French sentence for the user.
[[nodiscard]] Result<std::vector<Message>> build_messages(const Request& request,
                                            const std::optional<Skill>& skill);

// The same, looking the skill up in the current list once.
[[nodiscard]] Result<std::vector<Message>> build_messages(const Request& request, const SkillRegistry& skills);

// Every skill's prompt on "Bonjour.", in the list's order, then a free request "Bonjour.": what
// the local server is warmed up with. A request whose messages cannot be built is left out.
std::vector<std::vector<Message>> warm_up_prompts(const SkillRegistry& skills);

}  // namespace sorvel::skills
