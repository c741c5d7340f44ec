#pragma once
// The skill catalogue: the built-in skills parsed from their texts, the user's skills from the
// skills folder, and the one shared list every reader takes a snapshot of.

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "skills/skill.hpp"

namespace sorvel::skills {

// A skill text: "---" line, "key: value" header lines, "---" line, then the prompt. Nothing
// when the text is not a skill (no header, no "name" or "title", CR LF line ends).
std::optional<Skill> parse_skill_text(std::string_view text);

// The trimmed value of the first header line that starts with "<key>: ".
std::optional<std::string> header_value(std::string_view header, std::string_view key);

// The built-in skills in their fixed order, leaving out any text that is not a skill.
SkillList builtin_skills();

// Stable order of the identifiers' UTF-8 bytes; a prefix comes first.
void sort_skills_by_id(SkillList& skills);

// Which of the bar's three groups a skill belongs to: 0 rewrites the selection, 1 writes a new
// text (and holds identifiers no skill has), 2 is the summary.
int bar_group(const SkillList& skills, std::string_view id);

// The shared list, owned by the application and handed to whoever needs skills.
//
// Locks: `list_mutex_` guards `list_` only, and is held just long enough to copy or swap the
// pointer; readers then use their snapshot without any lock. `reload_mutex_` serialises
// reloads, so an older list can never replace a newer one. `on_changed` is called after a
// reload with neither lock held, so the host may post to its event loop from it freely.
class SkillRegistry {
 public:
  // `data_dir`: the application-data folder, whose "skills" subfolder holds the user skills.
  explicit SkillRegistry(std::filesystem::path data_dir, std::function<void()> on_changed = {});

  // The current list. Before the first reload, the built-in skills alone. Never fails.
  SharedSkillList skill_registry() const;

  // Rebuilds the list from the built-in texts and the skills folder, publishes it and tells
  // `on_changed`. A folder that is missing or cannot be listed leaves the built-ins alone.
  void reload_skills();

  // Who hears "skills-changed"; the host wires it to its windows.
  void set_on_changed(std::function<void()> on_changed);

  // The folder of the user skills; nothing creates it but the creation of a skill.
  std::filesystem::path skills_dir() const;

 private:
  std::filesystem::path data_dir_;
  mutable std::shared_mutex list_mutex_;
  mutable SharedSkillList list_;
  std::mutex reload_mutex_;
  mutable std::mutex callback_mutex_;
  std::function<void()> on_changed_;
};

}  // namespace sorvel::skills
