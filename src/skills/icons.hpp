#pragma once
// Icon choice: eight icons for a user skill, the proposed ones first, then those whose keywords
// best match the skill's texts, then fixed defaults.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "skills/draft.hpp"
#include "skills/icon_table.hpp"

namespace sorvel::skills {

inline constexpr std::size_t kIconChoices = 8;
inline constexpr std::array<std::string_view, kIconChoices> kDefaultIcons = {
    "document", "edit", "email", "chat", "list", "check", "idea", "user"};

bool is_icon_id(std::string_view id);

// The stems of a text, in order and with repeats: lower-cased, French accents folded, every
// character that is neither a letter nor a number a separator, words of three characters or
// fewer dropped, the rest cut to six characters.
std::vector<std::string> icon_words(std::string_view text);

struct IconScore {
  float score;
  std::size_t index;  // in the icon table
};

// Every entry's keyword stems, and how many entries hold each stem.
class IconStems {
 public:
  IconStems();
  std::size_t document_frequency(std::string_view stem) const;
  const std::vector<std::string>& stems(std::size_t index) const { return stems_[index]; }

 private:
  std::vector<std::vector<std::string>> stems_;
  std::vector<std::pair<std::string, std::size_t>> frequency_;  // sorted by stem
};

// The sum, over the entry's stems in order, of 1 / document frequency for each stem found
// among `skill_stems` (sorted, distinct). Single precision, summed from zero.
float score_icon(const IconStems& table, std::size_t index,
                 const std::vector<std::string>& skill_stems);

// Higher score first, then lower table index.
void sort_icon_scores(std::vector<IconScore>& scores);

// Replaces `icons` with exactly eight distinct table identifiers and sets `icon` to the first.
Draft choose_icons(Draft draft);

}  // namespace sorvel::skills
