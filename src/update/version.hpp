#pragma once
// Semantic versions ("1.4.0", "2.0.0-rc.1+build.7") and their precedence: numbers compared as
// numbers, a pre-release below its release, build metadata ignored. Plain values; any thread.

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace sorvel::platform {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // dot-separated identifiers, empty for a release
  std::string build;                     // after "+", not part of the precedence

  // Precedence only: two versions that differ by their build metadata compare equal.
  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

// Strict: three numbers without leading zeros, optional "-pre.release" and "+build".
[[nodiscard]] Result<Version> parse_version(std::string_view text);

}  // namespace sorvel::platform
