#pragma once
// JSON texts nested far deeper than any of our formats, for the readers that must refuse them
// before anything copies, writes or compares the value (each of those recurses once per level).

#include <cstddef>
#include <string>

namespace sorvel::testing {

// Hundreds of thousands of levels overflow a thread's stack in any recursive walk.
inline constexpr std::size_t kDeepLevels = 300000;

// `levels` arrays, one inside the other: "[[[…]]]".
inline std::string nested_arrays(std::size_t levels = kDeepLevels) {
  return std::string(levels, '[') + std::string(levels, ']');
}

}  // namespace sorvel::testing
