#pragma once
// The built-in skill texts, compiled in from src/skills/builtin in their fixed order.

#include <span>
#include <string_view>

namespace sorvel::skills {

std::span<const std::string_view> builtin_texts();

}  // namespace sorvel::skills
