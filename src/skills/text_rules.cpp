/*
 * Code-point helpers: folding French accented lower-case letters to their base letter, and cutting
 * a UTF-8 text to a number of code points, after trimming for `trim_and_cut`.
 */
#include "skills/text_rules.hpp"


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

std::string_view first_code_points(std::string_view text, std::size_t count) {
  std::size_t end = text.size();
  std::size_t seen = 0;
  unicode::for_each_code_point(text, [&](char32_t, std::size_t offset, std::size_t) {
    // `end` takes the byte offset of the code point at index `count`, the first one to drop.
    // Example: "éa" with count 1 cuts at offset 2, keeping "é"; count 0 keeps nothing; fewer code
    // points than `count` keep the whole text.
    if (seen++ == count && end == text.size()) end = offset;
  });
  return text.substr(0, end);
}

std::string trim_and_cut(std::string_view text, std::size_t count) {
  return std::string(first_code_points(unicode::trim(text), count));
}

}  // namespace sorvel::skills
