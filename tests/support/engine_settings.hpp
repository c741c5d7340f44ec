#pragma once
// Settings that decide the engine: the mode, whether a cloud service is configured, and the
// local speed measured (if any).

#include <optional>

#include "settings/settings.hpp"

namespace sorvel::testing {

inline settings::Settings engine_settings(settings::EngineMode mode, bool cloud,
                                          std::optional<settings::LocalSpeed> speed = {}) {
  settings::Settings s;
  s.engine_mode = mode;
  s.remote_url = cloud ? "https://nuage.example/v1" : "";
  s.remote_token = cloud ? "jeton" : "";
  s.local_speed = std::move(speed);
  return s;
}

}  // namespace sorvel::testing
