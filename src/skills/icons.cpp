/*
 * Chooses icons for a skill by matching its words against the icon table's keywords. `icon_words`
 * turns a text into short stems. `IconStems` holds each entry's stems and how many entries share
 * each stem, and `score_icon` sums the inverse of those counts, so rare stems weigh more.
 * `choose_icons` keeps the valid proposed icons, then offers the best-scored entries, then the
 * fixed defaults, stopping at eight distinct identifiers.
 */
#include "skills/icons.hpp"

#include <algorithm>

#include "base/unicode.hpp"
#include "skills/text_rules.hpp"

namespace sorvel::skills {
namespace {

// Words of three code points or fewer, such as "les" or "été", are dropped.
constexpr std::size_t kShortWord = 3;
// Stems are cut to six code points, so "factures" and "facturer" both give "factur".
constexpr std::size_t kStemLength = 6;

}  // namespace

bool is_icon_id(std::string_view id) {
  auto table = icon_table();
  return std::any_of(table.begin(), table.end(), [&](const IconEntry& e) { return e.id == id; });
}

std::vector<std::string> icon_words(std::string_view text) {
  std::vector<std::string> stems;
  std::string word;
  std::size_t length = 0;  // of `word`, in code points
  auto finish = [&] {
    // `length` counts code points, not bytes, so accented words are measured by characters.
    if (length > kShortWord) stems.push_back(std::string(first_code_points(word, kStemLength)));
    word.clear();
    length = 0;
  };
  unicode::for_each_code_point(unicode::to_lower(text), [&](char32_t cp, std::size_t,
                                                            std::size_t) {
    cp = fold_french_accent(cp);
    // Any non-alphanumeric character ends a word: "l'entreprise" gives "l", which is dropped, and
    // "entrep".
    if (unicode::is_alphanumeric(cp)) {
      unicode::append_utf8(word, cp);
      ++length;
    } else {
      finish();
    }
  });
  finish();
  return stems;
}

IconStems::IconStems() {
  auto table = icon_table();
  stems_.reserve(table.size());
  std::vector<std::string> distinct;
  for (const IconEntry& entry : table) {
    stems_.push_back(icon_words(entry.keywords));
    // Duplicates are removed from a copy, so an entry counts once per stem in the frequency, while
    // `stems_` keeps the repeats.
    std::vector<std::string> own = stems_.back();
    std::sort(own.begin(), own.end());
    own.erase(std::unique(own.begin(), own.end()), own.end());
    distinct.insert(distinct.end(), own.begin(), own.end());
  }
  std::sort(distinct.begin(), distinct.end());
  // Counting runs in the sorted list gives pairs already sorted by stem, as the `lower_bound` in
  // `document_frequency` needs.
  for (std::size_t i = 0; i < distinct.size();) {
    std::size_t j = i;
    while (j < distinct.size() && distinct[j] == distinct[i]) ++j;
    frequency_.emplace_back(distinct[i], j - i);
    i = j;
  }
}

std::size_t IconStems::document_frequency(std::string_view stem) const {
  auto it = std::lower_bound(frequency_.begin(), frequency_.end(), stem,
                             [](const auto& entry, std::string_view s) { return entry.first < s; });
  // Unknown stems give 0. `score_icon` asks only for stems taken from the table, so its divisor is
  // at least 1.
  return it != frequency_.end() && it->first == stem ? it->second : 0;
}

float score_icon(const IconStems& table, std::size_t index,
                 const std::vector<std::string>& skill_stems) {
  float score = 0.0f;
  // A stem held by one entry adds 1.0, one held by four entries adds 0.25. A stem repeated in the
  // entry's keywords counts each time.
  for (const std::string& stem : table.stems(index)) {
    // `binary_search` needs `skill_stems` sorted, which `choose_icons` ensures.
    if (std::binary_search(skill_stems.begin(), skill_stems.end(), stem)) {
      score += 1.0f / static_cast<float>(table.document_frequency(stem));
    }
  }
  return score;
}

void sort_icon_scores(std::vector<IconScore>& scores) {
  std::stable_sort(scores.begin(), scores.end(), [](const IconScore& a, const IconScore& b) {
    // On equal scores, the lower table index wins, keeping the table's order of preference.
    if (a.score != b.score) return a.score > b.score;
    return a.index < b.index;
  });
}

Draft choose_icons(Draft draft) {
  std::vector<std::string> chosen;
  auto offer = [&](std::string_view id) {
    // `offer` ignores calls once eight icons are chosen, and skips unknown or already chosen
    // identifiers.
    if (chosen.size() == kIconChoices) return;
    if (!is_icon_id(id) || std::find(chosen.begin(), chosen.end(), id) != chosen.end()) return;
    chosen.emplace_back(id);
  };
  // The proposed main icon is kept first, then the proposed list in its order.
  offer(draft.icon);
  for (const auto& id : draft.icons) offer(id);

  // Scoring runs only when the proposals did not fill all eight places.
  if (chosen.size() < kIconChoices) {
    std::string text = draft.title + " " + draft.description + " ";
    for (std::size_t i = 0; i < draft.rules.size(); ++i) {
      if (i > 0) text += ' ';
      text += draft.rules[i];
    }
    std::vector<std::string> skill_stems = icon_words(text);
    std::sort(skill_stems.begin(), skill_stems.end());
    skill_stems.erase(std::unique(skill_stems.begin(), skill_stems.end()), skill_stems.end());

    // The table's stems are worked out afresh on every call: nothing is kept between calls.
    IconStems table;
    std::vector<IconScore> scores;
    for (std::size_t i = 0; i < icon_table().size(); ++i) {
      float score = score_icon(table, i, skill_stems);
      // Entries with no shared stem are never offered by scoring, only possibly through the
      // defaults.
      if (score > 0.0f) scores.push_back({score, i});
    }
    sort_icon_scores(scores);
    for (const IconScore& s : scores) offer(icon_table()[s.index].id);
    for (std::string_view id : kDefaultIcons) offer(id);
  }

  draft.icons = std::move(chosen);
  // The first chosen icon becomes the main one.
  draft.icon = draft.icons.front();
  return draft;
}

}  // namespace sorvel::skills
