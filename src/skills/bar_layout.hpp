#pragma once
// The one-time change of a stored bar layout that puts "|" between the bar's groups.

#include <string>
#include <vector>

#include "skills/catalogue.hpp"

namespace sorvel::settings {
struct Settings;
}  // namespace sorvel::settings

namespace sorvel::skills {

// `bar` with "|" between neighbours whose bar groups differ.
std::vector<std::string> with_bar_separators(const std::vector<std::string>& bar,
                                             const SkillList& skills);

// On a record whose `bar_separators` marker is false: a stored layout without any "|" gets
// its separators, then the marker becomes true. A record already migrated is left alone.
void migrate_bar_separators(settings::Settings& settings, const SkillList& skills);

}  // namespace sorvel::skills
