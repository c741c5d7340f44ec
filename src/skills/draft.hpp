#pragma once
// The editable form of a user skill, as its file stores it and the pages exchange it; its
// validation, and the runnable skill made from it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "skills/skill.hpp"

namespace sorvel::skills {

struct Draft {
  std::string title;
  std::string description;
  std::string icon;                // the chosen icon, first of `icons` once validated
  std::vector<std::string> icons;  // icons offered, 8 distinct table identifiers once validated
  bool needs_text = false;
  bool new_text = false;
  std::optional<std::string> ask;
  std::vector<std::string> rules;

  bool operator==(const Draft&) const = default;
};

// Limits, in code points after trimming.
inline constexpr std::size_t kTitleMax = 40;
inline constexpr std::size_t kDescriptionMax = 140;
inline constexpr std::size_t kAskMax = 80;
inline constexpr std::size_t kRuleMax = 200;
inline constexpr std::size_t kRulesMax = 12;

// Reads the JSON object: title, description, icon, needsText, newText and rules are required,
// icons may be missing (empty), ask may be missing or null; other keys are ignored. The error
// names the key that failed.
[[nodiscard]] Result<Draft> deserialize_draft(const Json& value);
// The same from a whole text: one object and nothing after it, no key given twice.
[[nodiscard]] Result<Draft> parse_draft_json(std::string_view text);

// The eight keys in order, ask null when absent (command answers).
OrderedJson serialize_draft(const Draft& draft);
// The indented text of a user skill file: two spaces per level, no final line feed.
std::string write_skill_file(const Draft& draft);

// Trims and cuts every text, drops empty rules, keeps 12, chooses the icons; fails without a
// title or without a rule.
[[nodiscard]] Result<Draft> validate_draft(Draft draft);

// The runnable skill of a draft, its prompt built from the user's rules.
Skill skill_from_draft(std::string id, const Draft& draft);

// The identifier a new skill gets from its title ("Été 2024 !" gives "ete-2024"), before it is
// made unique.
std::string skill_slug(std::string_view title);

}  // namespace sorvel::skills
