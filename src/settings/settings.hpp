#pragma once
// The user's settings record, its defaults and its JSON forms.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/endpoint.hpp"
#include "base/json.hpp"
#include "base/result.hpp"

namespace sorvel::settings {

enum class EngineMode { Auto, Local, Remote };

std::string_view to_string(EngineMode mode);
std::optional<EngineMode> engine_mode_from(std::string_view text);  // exact, case-sensitive

struct LocalSpeed {
  double tokens_per_second = 0;
  std::string model;

  bool operator==(const LocalSpeed&) const = default;
};

// Values the build supplies; both empty unless the build sets them.
struct BuildDefaults {
  std::string api_url;
  std::string api_token;
  static BuildDefaults from_build();
};

struct Settings {
  std::string shortcut = "Alt+K";
  std::string dictation_shortcut = "Alt+M";
  bool dictation_hold = false;
  std::optional<std::string> microphone;
  bool direct_insert = false;
  EngineMode engine_mode = EngineMode::Auto;
  std::string remote_url;
  std::string remote_token;
  std::optional<LocalSpeed> local_speed;
  bool autostart_initialized = false;
  std::optional<std::vector<std::string>> bar_skills;
  bool onboarded = false;
  std::optional<bool> keep_local_ready;
  bool alt_shortcuts = false;
  bool bar_separators = false;

  // The defaults; the cloud fields come from SORVEL_API_URL / SORVEL_API_TOKEN when set (and
  // valid UTF-8), read anew on every call, otherwise from the build.
  static Settings defaults(const BuildDefaults& build);

  bool operator==(const Settings&) const = default;
};

// Reads a stored record (object or array form). Any failure fails the whole record.
[[nodiscard]] Result<Settings> read_settings(const Json& value, const BuildDefaults& build);

// The settings object in declaration order (the `SettingsView` order without its two extra
// keys). Stored files get it through the sorted `Json`.
OrderedJson settings_to_json(const Settings& settings);

// The address and key of the cloud service.
Endpoint cloud_endpoint(const Settings& settings);

}  // namespace sorvel::settings
