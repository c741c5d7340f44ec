#pragma once
// Character rules that skill identifiers, icon stems and register detection share.

#include <cstddef>
#include <string>
#include <string_view>

namespace sorvel::skills {

// The French accented lower-case letters à â ä ç è é ê ë î ï ô ö ù û ü give their base letter;
// every other code point comes back unchanged.
char32_t fold_french_accent(char32_t code_point);

// The first `count` code points of `text`.
std::string_view first_code_points(std::string_view text, std::size_t count);

// `text` trimmed of Unicode white space, then cut to `count` code points.
std::string trim_and_cut(std::string_view text, std::size_t count);

}  // namespace sorvel::skills
