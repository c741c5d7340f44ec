/*
 * Parses skill texts, each with a "---" header of "key: value" lines, into Skill records, and
 * keeps the shared skill list. The registry builds the built-in list lazily on the first read.
 * reload_skills rebuilds it from the built-in texts plus the user's skill files and swaps in a new
 * shared list, so readers holding the old one keep it intact. bar_group assigns the bar grouping
 * that bar_layout uses.
 */
#include "skills/catalogue.hpp"

#include <algorithm>

#include "base/diag.hpp"
#include "base/unicode.hpp"
#include "skills/builtin_texts.hpp"
#include "skills/user_skills.hpp"

namespace sorvel::skills {

// Returns the value of the first line that reads exactly "key: " followed by the value, trimmed. A
// trailing \r is dropped, and "key:value" without the space does not match.
std::optional<std::string> header_value(std::string_view header, std::string_view key) {
  std::size_t start = 0;
  // The <= lets a final line without a newline be read; after it, start becomes size + 1 and the
  // loop ends.
  while (start <= header.size()) {
    std::size_t end = header.find('\n', start);
    if (end == std::string_view::npos) end = header.size();
    std::string_view line = header.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() >= key.size() + 2 && line.starts_with(key) &&
        line.substr(key.size(), 2) == ": ") {
      return std::string(unicode::trim(line.substr(key.size() + 2)));
    }
    start = end + 1;
  }
  return std::nullopt;
}

std::optional<Skill> parse_skill_text(std::string_view text) {
  constexpr std::string_view kOpen = "---\n";
  constexpr std::string_view kClose = "\n---\n";
  // The header must open the text and close with "\n---\n"; a text using \r\n at those markers is
  // rejected whole.
  if (!text.starts_with(kOpen)) return std::nullopt;
  std::string_view rest = text.substr(kOpen.size());
  std::size_t close = rest.find(kClose);
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view header = rest.substr(0, close);
  std::string_view body = rest.substr(close + kClose.size());

  auto name = header_value(header, "name");
  auto title = header_value(header, "title");
  // name and title are required; every other flag is true only for its one exact value, such as
  // output: new.
  if (!name || !title) return std::nullopt;
  auto is = [&](std::string_view key, std::string_view expected) {
    auto value = header_value(header, key);
    return value && *value == expected;
  };
  Skill skill;
  skill.id = std::move(*name);
  skill.title = std::move(*title);
  skill.description = header_value(header, "description").value_or("");
  skill.prompt = std::string(unicode::trim(body));
  skill.ask = header_value(header, "ask");
  skill.needs_text = is("input", "selection");
  skill.show_diff = is("show_diff", "true");
  skill.new_text = is("output", "new");
  skill.prefer_remote = is("prefer_remote", "true");
  skill.detect_register = is("detect_register", "true");
  return skill;
}

SkillList builtin_skills() {
  SkillList skills;
  for (std::string_view text : builtin_texts()) {
    // A built-in text that does not parse is skipped; the rest keep their compiled order.
    if (auto skill = parse_skill_text(text)) skills.push_back(std::move(*skill));
  }
  return skills;
}

void sort_skills_by_id(SkillList& skills) {
  // std::string compares as unsigned bytes, which is the byte order of UTF-8.
  std::stable_sort(skills.begin(), skills.end(),
                   [](const Skill& a, const Skill& b) { return a.id < b.id; });
}

int bar_group(const SkillList& skills, std::string_view id) {
  for (std::string_view rewrite : {"corriger", "clarifier", "diplomate", "raccourcir"}) {
    if (id == rewrite) return 0;
  }
  if (id == "resumer") return 2;
  auto it = std::find_if(skills.begin(), skills.end(), [&](const Skill& s) { return s.id == id; });
  // Unknown ids go with the new-text skills in group 1; a known skill that rewrites goes in group
  // 0.
  if (it == skills.end()) return 1;
  return it->new_text ? 1 : 0;
}

SkillRegistry::SkillRegistry(std::filesystem::path data_dir, std::function<void()> on_changed)
    : data_dir_(std::move(data_dir)), on_changed_(std::move(on_changed)) {}

SharedSkillList SkillRegistry::skill_registry() const {
  {
    std::shared_lock lock(list_mutex_);
    // Built lazily: the list is made outside the lock, so readers are not blocked while it is
    // parsed.
    if (list_) return list_;
  }
  auto built = std::make_shared<const SkillList>(builtin_skills());
  std::unique_lock lock(list_mutex_);
  // Another reader, or a reload, may have stored a list meanwhile: that one stays.
  if (!list_) list_ = std::move(built);
  return list_;
}

void SkillRegistry::reload_skills() {
  {
    std::lock_guard serial(reload_mutex_);
    // reload_mutex_ keeps two reloads from interleaving; built-ins come first, then the user
    // skills sorted by id.
    SkillList skills = builtin_skills();
    SkillList user = read_user_skills(skills_dir());
    // A skill is known by its identifier: a hand-made file named after a built-in one is left out.
    std::erase_if(user, [&](const Skill& mine) {
      bool taken = std::any_of(skills.begin(), skills.end(), [&](const Skill& s) { return s.id == mine.id; });
      if (taken) diag::line("Skills : {}.json ignorée (le nom d'une skill intégrée)", mine.id);
      return taken;
    });
    sort_skills_by_id(user);
    skills.insert(skills.end(), std::make_move_iterator(user.begin()),
                  std::make_move_iterator(user.end()));
    auto fresh = std::make_shared<const SkillList>(std::move(skills));
    std::unique_lock lock(list_mutex_);
    list_.swap(fresh);
    // `fresh` now holds the old list; it is freed here or by its last reader.
  }
  std::function<void()> notify;
  {
    std::lock_guard lock(callback_mutex_);
    notify = on_changed_;
  }
  // Called with no lock held, so the callback may read the registry or call reload_skills again.
  if (notify) notify();
}

void SkillRegistry::set_on_changed(std::function<void()> on_changed) {
  std::lock_guard lock(callback_mutex_);
  on_changed_ = std::move(on_changed);
}

std::filesystem::path SkillRegistry::skills_dir() const { return data_dir_ / "skills"; }

}  // namespace sorvel::skills
