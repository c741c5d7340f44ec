#include "skills/text_rules.hpp"

#include <unicode/uchar.h>

#include "base/unicode.hpp"

namespace sorvel::skills {

char32_t fold_french_accent(char32_t cp) {
  switch (cp) {
    case U'à': case U'â': case U'ä': return U'a';
    case U'ç': return U'c';
    case U'è': case U'é': case U'ê': case U'ë': return U'e';
    case U'î': case U'ï': return U'i';
    case U'ô': case U'ö': return U'o';
    case U'ù': case U'û': case U'ü': return U'u';
    default: return cp;
  }
}

// base/unicode offers letters-or-numbers by general category; these rules need the Alphabetic
// property and numbers apart from letters, so they ask ICU here.
bool is_alphabetic(char32_t cp) {
  return u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_ALPHABETIC) != 0;
}

bool is_numeric(char32_t cp) {
  return (U_GET_GC_MASK(static_cast<UChar32>(cp)) & U_GC_N_MASK) != 0;
}

std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t end = text.size();
  std::size_t seen = 0;
  unicode::for_each_code_point(text, [&](char32_t, std::size_t offset, std::size_t) {
    if (seen++ == count && end == text.size()) end = offset;
  });
  return text.substr(0, end);
}

std::string trim_and_cut(std::string_view text, std::size_t count) {
  return std::string(first_code_points(unicode::trim(text), count));
}

}  // namespace sorvel::skills
