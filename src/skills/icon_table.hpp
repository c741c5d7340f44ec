#pragma once
// The icons a skill may show, compiled in from config/skill-icons.json (the pages read the same
// file). The order is the order of preference between equal scores.

#include <span>
#include <string_view>

namespace sorvel::skills {

struct IconEntry {
  std::string_view id;        // lower-case ASCII with hyphens, unique
  std::string_view keywords;  // short French text, comma-separated words or phrases
};

std::span<const IconEntry> icon_table();

}  // namespace sorvel::skills
