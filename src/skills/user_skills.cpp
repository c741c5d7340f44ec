#include "skills/user_skills.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/diag.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/unicode.hpp"
#include "skills/icons.hpp"

namespace sorvel::skills {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kExtension = ".json";
// Far above what the draft limits let a file hold, even with every character escaped.
constexpr std::size_t kFileMax = 256 * 1024;

std::string save_error(std::string_view detail) {
  return fmt::format("Impossible d'enregistrer la skill : {}", detail);
}

Result<std::string> read_regular(const fs::path& path) {
  return files::read_regular(AT_FDCWD, path.c_str(), kFileMax);
}

// The file of the user skill `id` of the current list; nothing for any other identifier. The
// name comes from the list, which only holds names read from the folder itself.
std::optional<fs::path> custom_skill_file(const SkillRegistry& registry, std::string_view id) {
  SharedSkillList skills = registry.skill_registry();
  auto it = std::find_if(skills->begin(), skills->end(),
                         [&](const Skill& s) { return s.custom && s.id == id; });
  if (it == skills->end()) return std::nullopt;
  return registry.skills_dir() / (it->id + std::string(kExtension));
}

bool in_list(const SkillList& skills, std::string_view id) {
  return std::any_of(skills.begin(), skills.end(), [&](const Skill& s) { return s.id == id; });
}

// Claims "<id>.json" in `dir` for the first free candidate id, id-2, id-3…: a candidate is
// taken when a skill of the list has it or when any entry of the folder has its name. The
// claim is an empty file created exclusively, so two creations can never share a name.
Result<std::string> claim_identifier(const fs::path& dir, const std::string& base,
                                     const SkillList& skills) {
  for (unsigned n = 1;; ++n) {
    std::string candidate = n == 1 ? base : fmt::format("{}-{}", base, n);
    if (in_list(skills, candidate)) continue;
    fs::path path = dir / (candidate + std::string(kExtension));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      return candidate;
    }
    if (errno != EEXIST) return fail(save_error(files::errno_text(errno)));
  }
}

}  // namespace

std::optional<Skill> read_user_skill(int dir_fd, std::string_view name) {
  if (name.size() <= kExtension.size() || !name.ends_with(kExtension)) return std::nullopt;
  std::string_view id = name.substr(0, name.size() - kExtension.size());
  if (!unicode::is_valid_utf8(id)) return std::nullopt;
  auto text = files::read_regular(dir_fd, std::string(name).c_str(), kFileMax);
  if (!text) {
    diag::line("Skills : {} ignorée ({})", name, text.error());
    return std::nullopt;
  }
  auto draft = parse_draft_json(*text);
  // A hand-made file gets the limits of a draft made in the pages: texts cut, rules kept.
  if (draft) draft = validate_draft(std::move(*draft));
  if (!draft) {
    diag::line("Skills : {} ignorée ({})", name, draft.error());
    return std::nullopt;
  }
  return skill_from_draft(std::string(id), *draft);
}

SkillList read_user_skills(const fs::path& dir) {
  SkillList skills;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return skills;
  DIR* listing = ::fdopendir(fd);
  if (listing == nullptr) {
    ::close(fd);
    return skills;
  }
  while (const dirent* entry = ::readdir(listing)) {
    if (auto skill = read_user_skill(fd, entry->d_name)) skills.push_back(std::move(*skill));
  }
  ::closedir(listing);
  return skills;
}

Result<fs::path> user_skill_path(const SkillRegistry& registry, std::string_view id) {
  auto path = custom_skill_file(registry, id);
  if (!path) return fail("Seules les skills que tu as créées peuvent être modifiées.");
  return *path;
}

Result<std::string> create_skill(SkillRegistry& registry, const Draft& draft) {
  auto valid = validate_draft(draft);
  if (!valid) return fail(valid.error());
  fs::path dir = registry.skills_dir();
  if (auto made = paths::ensure_private_dir(dir); !made) return fail(save_error(made.error()));
  auto id = claim_identifier(dir, skill_slug(valid->title), *registry.skill_registry());
  if (!id) return fail(id.error());
  fs::path path = dir / (*id + std::string(kExtension));
  if (auto written = files::write_atomic(path, write_skill_file(*valid)); !written) {
    ::unlink(path.c_str());
    return fail(save_error(written.error()));
  }
  registry.reload_skills();
  return *id;
}

Status update_skill(SkillRegistry& registry, std::string_view id, const Draft& draft) {
  auto valid = validate_draft(draft);
  if (!valid) return fail(valid.error());
  std::string text = write_skill_file(*valid);
  auto path = user_skill_path(registry, id);
  if (!path) return fail(path.error());
  if (auto written = files::write_atomic(*path, text); !written) {
    return fail(save_error(written.error()));
  }
  registry.reload_skills();
  return {};
}

Status delete_skill(SkillRegistry& registry, std::string_view id) {
  auto path = custom_skill_file(registry, id);
  if (!path) return fail("Seules les skills que tu as créées peuvent être supprimées.");
  if (::unlink(path->c_str()) != 0) return fail(files::errno_text(errno));
  registry.reload_skills();
  return {};
}

Result<Draft> skill_draft(const SkillRegistry& registry, std::string_view id) {
  auto path = user_skill_path(registry, id);
  if (!path) return fail(path.error());
  auto text = read_regular(*path);
  if (!text) return fail(fmt::format("Skill introuvable : {}", text.error()));
  auto draft = parse_draft_json(*text);
  if (!draft) return fail(fmt::format("Skill illisible : {}", draft.error()));
  return choose_icons(std::move(*draft));
}

}  // namespace sorvel::skills
