// A built-in skill text: its "---" header of "key: value" lines, then the prompt. A text that
// reads has the header values its lines give, trimmed, and no header value is ever found that
// no line starts with.
#include "base/unicode.hpp"
#include "skills/catalogue.hpp"
#include "support/fuzz.hpp"

using namespace sorvel;

SORVEL_FUZZ_TARGET {
  const std::string_view text = fuzz::as_text(data, size);
  for (std::string_view key : {"name", "title", "description", "ask", "input"}) {
    if (auto value = skills::header_value(text, key)) {
      fuzz::check(unicode::trim(*value) == *value, "une valeur d'en-tête est rognée");
      fuzz::check(text.find(std::string(key) + ": ") != std::string_view::npos,
                  "une valeur vient d'une ligne de sa clé");
    }
  }
  auto skill = skills::parse_skill_text(text);
  if (!skill) return 0;
  fuzz::check(text.starts_with("---\n"), "une skill commence par son en-tête");
  fuzz::check(unicode::trim(skill->prompt) == skill->prompt, "le prompt est rogné");
  return 0;
}
