/*
 * Parses semantic version text into Version and orders versions by precedence. parse_version takes
 * the build part after the first '+', then the pre-release after the first '-' of what remains,
 * then requires exactly three numbers; operator<=> compares the numbers, then puts a release above
 * its pre-releases, then compares pre-release identifiers one by one through compare_identifier.
 */
#include "update/version.hpp"

#include <algorithm>
#include <charconv>
#include <tuple>

namespace sorvel::platform {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

bool parse_number(std::string_view s, std::uint64_t& out) {
  // A single "0" is allowed and any other leading zero refused; from_chars also refuses a number
  // beyond the range of uint64.
  if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Keeps empty parts ("1..2" gives "1", "", "2"), so an empty identifier or number fails its
// caller's check.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // Numeric identifiers compare by length first, then digit by digit: "9" is below "10" by
    // length alone.
    if (a.size() != b.size()) return a.size() <=> b.size();  // no leading zeros: longer is larger
    return a <=> b;
  }
  // A numeric identifier ranks below an alphanumeric one; two alphanumeric ones compare byte by
  // byte.
  if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
  return a <=> b;
}

}  // namespace

std::strong_ordering Version::operator<=>(const Version& o) const {
  if (auto c = std::tie(major, minor, patch) <=> std::tie(o.major, o.minor, o.patch); c != 0) return c;
  // A release ranks above every pre-release of the same numbers.
  if (pre_release.empty() != o.pre_release.empty()) {
    return pre_release.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  for (std::size_t i = 0; i < pre_release.size() && i < o.pre_release.size(); ++i) {
    if (auto c = compare_identifier(pre_release[i], o.pre_release[i]); c != 0) return c;
  }
  // When every shared identifier is equal, the longer list ranks higher: "1.0.0-alpha" is below
  // "1.0.0-alpha.1".
  return pre_release.size() <=> o.pre_release.size();
}

Result<Version> parse_version(std::string_view text) {
  auto invalid = [&] { return fail("version invalide : « " + std::string(text) + " »"); };
  Version v;
  std::string_view core = text;
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    std::string_view build = core.substr(plus + 1);
    // Build identifiers may have leading zeros; "1.0.0+" leaves one empty part and is refused.
    for (auto part : split(build, '.')) {
      if (!identifier_chars(part)) return invalid();
    }
    v.build = std::string(build);
    core = core.substr(0, plus);
  }
  // Only the first '-' starts the pre-release, so later hyphens stay inside identifiers:
  // "1.0.0-rc-1" has the single identifier "rc-1".
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    for (auto part : split(core.substr(dash + 1), '.')) {
      // Numeric pre-release identifiers may not have leading zeros, unlike build ones.
      if (!identifier_chars(part) || (all_digits(part) && part.size() > 1 && part[0] == '0')) return invalid();
      v.pre_release.emplace_back(part);
    }
    core = core.substr(0, dash);
  }
  // Example "2.0.0-rc.1+build.7": build "build.7", pre-release "rc" and "1", numbers 2, 0 and 0.
  auto numbers = split(core, '.');
  if (numbers.size() != 3 || !parse_number(numbers[0], v.major) || !parse_number(numbers[1], v.minor) ||
      !parse_number(numbers[2], v.patch)) {
    return invalid();
  }
  return v;
}

}  // namespace sorvel::platform
