#pragma once
// Drafting a skill from the user's description: the model is asked for one JSON object in a
// fixed French form, whose reading is strict, and what it proposes is validated as a draft.
// Threads: no shared state; `draft_skill` blocks its caller (a runtime task) on the engine.

#include <cstddef>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "skills/draft.hpp"

namespace sorvel::settings {
class SettingsStore;
}
namespace sorvel::llm {
class Engine;
}
namespace sorvel::platform {
class Runtime;
}

namespace sorvel::skills {

// Code points a description needs after trimming.
inline constexpr std::size_t kMinDescription = 10;
inline constexpr std::string_view kDescriptionTooShort = "Décris ta skill en une phrase ou deux.";
inline constexpr std::string_view kNotUnderstood =
    "sorvel n'a pas compris : décris la skill autrement, en une ou deux phrases.";

// The system message: the drafting instructions, then one "- {id} : {keywords}\n" line per
// entry of the icon table, in the table's order.
std::string drafting_prompt();

// The draft the model proposes: the text from the answer's first "{" to its last "}" must be
// one object, no key twice, nothing but white space after it, a "titre" and every value of
// its type; otherwise `kNotUnderstood`. Not yet validated.
[[nodiscard]] Result<Draft> read_drafted(std::string_view answer);

struct DraftServices {
  settings::SettingsStore& settings;
  llm::Engine& engine;
  platform::Runtime& runtime;
  double memory_gb = 0;  // total memory, for the engine choice
};

// Asks the model (the cloud preferred, with the run's fallback) for a draft of the skill that
// `description` describes, and validates it. Nothing is written.
// A raised `stop` ends the request at once.
[[nodiscard]] Result<Draft> draft_skill(const DraftServices& services, std::string_view description,
                                        std::stop_token stop = {});

}  // namespace sorvel::skills
