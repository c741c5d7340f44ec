#pragma once
// The records that the saving children write round after round, and how a round is read back
// from what a load gives: each round's record is whole and different from every other, so a
// file that loads as round r holds exactly what round r saved.

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <optional>

#include "settings/settings.hpp"
#include "skills/draft.hpp"

namespace sorvel::testing {

inline settings::Settings settings_of_round(long round) {
  settings::Settings s = settings::Settings::defaults(settings::BuildDefaults{});
  s.remote_url = fmt::format("https://tour-{}.example/v1", round);
  s.remote_token = fmt::format("jeton-secret-{}", round);  // sealed anew at every save
  s.shortcut = round % 2 == 0 ? "Alt+K" : "Alt+J";
  s.bar_skills = std::vector<std::string>(static_cast<std::size_t>(round % 7), fmt::format("skill-{}", round));
  return s;
}

inline std::optional<long> round_of(const settings::Settings& s) {
  long round = 0;
  if (std::sscanf(s.remote_url.c_str(), "https://tour-%ld.example/v1", &round) != 1) return std::nullopt;
  return round;
}

// The statistics' rounds all fall on this day: the count of its dictations is the round.
inline const auto kStatsDay = std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000));

inline skills::Draft draft_of_round(long round) {
  skills::Draft d;
  d.title = "Ma skill tenace";
  d.description = fmt::format("Tour {}.", round);
  d.icon = "idea";
  d.needs_text = true;
  d.rules.assign(static_cast<std::size_t>(1 + round % 5), fmt::format("Règle numéro {} du tour.", round));
  return d;
}

inline std::optional<long> round_of(const skills::Draft& d) {
  long round = 0;
  if (std::sscanf(d.description.c_str(), "Tour %ld.", &round) != 1) return std::nullopt;
  return round;
}

}  // namespace sorvel::testing
