/*
 * Inserts "|" markers between groups in the bar's skill list, and applies that once to a stored
 * layout, using settings.bar_separators as the done marker.
 */
#include "skills/bar_layout.hpp"

#include <algorithm>

#include "settings/settings.hpp"

namespace sorvel::skills {

std::vector<std::string> with_bar_separators(const std::vector<std::string>& bar,
                                             const SkillList& skills) {
  std::vector<std::string> out;
  for (const auto& id : bar) {
    // ["corriger", "resumer", "x"] has groups 0, 2, 1 and becomes ["corriger", "|", "resumer",
    // "|", "x"].
    if (!out.empty() && bar_group(skills, out.back()) != bar_group(skills, id)) out.push_back("|");
    out.push_back(id);
  }
  return out;
}

void migrate_bar_separators(settings::Settings& settings, const SkillList& skills) {
  if (settings.bar_separators) return;
  if (settings.bar_skills &&
      std::find(settings.bar_skills->begin(), settings.bar_skills->end(), "|") ==
          settings.bar_skills->end()) {
    settings.bar_skills = with_bar_separators(*settings.bar_skills, skills);
  }
  settings.bar_separators = true;
}

}  // namespace sorvel::skills
