#pragma once
// The user's own skills: one file "<id>.json" per skill in the skills folder, and the changes
// the skill editor makes to them.
//
// A path is only ever made from an identifier that names a user skill of the current list, or
// from an identifier this code made itself: never from a text the page sent.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "skills/catalogue.hpp"
#include "skills/draft.hpp"

namespace sorvel::skills {

// The skill of one entry of the folder `dir_fd`, or nothing when the entry is not a user skill:
// a name that does not end in ".json" or is not UTF-8, anything but a regular file (a folder,
// a FIFO, a symbolic link), a file past a sane size, a text that is not a Draft or a draft the
// limits refuse (no title, no rule); its texts are cut to the limits of a draft.
std::optional<Skill> read_user_skill(int dir_fd, std::string_view name);

// Every user skill of the folder, in the order the system lists them. Nothing when the folder
// is missing or cannot be listed.
SkillList read_user_skills(const std::filesystem::path& dir);

// The file of the user skill `id` of the current list.
[[nodiscard]] Result<std::filesystem::path> user_skill_path(const SkillRegistry& registry, std::string_view id);

// Validates the draft, writes it to a new file under a fresh identifier, reloads the list;
// the identifier. An existing file is never replaced.
[[nodiscard]] Result<std::string> create_skill(SkillRegistry& registry, const Draft& draft);

// Validates the draft and writes it over the file of the user skill `id`, then reloads. The
// identifier stays the same when the title changes.
[[nodiscard]] Status update_skill(SkillRegistry& registry, std::string_view id, const Draft& draft);

// Removes the file of the user skill `id`, then reloads.
[[nodiscard]] Status delete_skill(SkillRegistry& registry, std::string_view id);

// The stored draft of the user skill `id`, its icons chosen again.
[[nodiscard]] Result<Draft> skill_draft(const SkillRegistry& registry, std::string_view id);

}  // namespace sorvel::skills
