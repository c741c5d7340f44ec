#pragma once
// What both draft targets check of a validated draft: validating it again changes nothing but
// the white space that a cut left at the end of a text. The cuts are not followed by a second
// trim, so a text cut just after a space keeps that space until the next validation trims it;
// after that second pass the draft is settled.

#include <string>

#include "base/unicode.hpp"
#include "skills/draft.hpp"
#include "support/fuzz.hpp"

namespace sorvel::fuzz {

inline void check_validated_again(const skills::Draft& valid) {
  skills::Draft trimmed = valid;
  auto trim = [](std::string& text) { text = std::string(unicode::trim(text)); };
  trim(trimmed.title);
  trim(trimmed.description);
  if (trimmed.ask) trim(*trimmed.ask);
  for (auto& rule : trimmed.rules) trim(rule);
  auto again = skills::validate_draft(valid);
  check(again.has_value() && *again == trimmed,
        "revalider ne retire que les blancs laissés en fin par une coupe");
}

}  // namespace sorvel::fuzz
