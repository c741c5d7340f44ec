/*
 * Maps the settings record to and from JSON. Reading starts from the defaults and runs each entry
 * of a fixed field table: the object form looks up each key by name, and the array form takes
 * values by position in table order. A value of the wrong shape fails the whole record. Writing
 * emits every field in that same order, with absent optionals as null, so a record that is written
 * and read back comes out unchanged. Engine modes convert through one name array indexed by the
 * enum's value.
 */
#include "settings/settings.hpp"

#include <array>
#include <functional>

#include "base/paths.hpp"
#include "base/unicode.hpp"
#include "settings/build_config.hpp"

namespace sorvel::settings {
namespace {

// Indexed by the enum value, so the order must stay Auto, Local, Remote:
// to_string(EngineMode::Remote) reads index 2.
constexpr std::array<std::string_view, 3> kModeNames = {"auto", "local", "remote"};

// One field of the record: its key, and how it is read from a present JSON value.
struct Field {
  std::string_view key;
  // Returns false for a value of the wrong shape, and the caller then discards the whole record.
  std::function<bool(const Json&, Settings&)> read;
};

bool read_text(const Json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

bool read_bool(const Json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}

// Accepts either the bare name "local" or the one-key object {"local": null}; {"local": 1} or an
// unknown name fails.
bool read_mode(const Json& v, EngineMode& out) {
  if (v.is_string()) {
    auto m = engine_mode_from(v.get_ref<const std::string&>());
    if (!m) return false;
    out = *m;
    return true;
  }
  // The unit-variant object form {"local": null}.
  if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    auto m = engine_mode_from(v.begin().key());
    if (!m) return false;
    out = *m;
    return true;
  }
  return false;
}

// null clears the speed. Otherwise the object {"tokensPerSecond": 12.5, "model": "m"} and the pair
// [12.5, "m"] both give LocalSpeed{12.5, "m"}. An object missing either key fails, and extra keys
// are ignored.
bool read_speed(const Json& v, std::optional<LocalSpeed>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  const Json *tps = nullptr, *model = nullptr;
  if (v.is_object()) {
    auto t = v.find("tokensPerSecond");
    auto m = v.find("model");
    if (t == v.end() || m == v.end()) return false;
    tps = &*t;
    model = &*m;
  } else if (v.is_array() && v.size() == 2) {
    tps = &v[0];
    model = &v[1];
  } else {
    return false;
  }
  if (!tps->is_number() || !model->is_string()) return false;
  out = LocalSpeed{tps->get<double>(), model->get<std::string>()};
  return true;
}

// Table order is the array form's positional order and matches settings_to_json. A new field goes
// at the end, or stored arrays would land on the wrong keys.
const std::vector<Field>& fields() {
  static const std::vector<Field> table = {
      {"shortcut", [](const Json& v, Settings& s) { return read_text(v, s.shortcut); }},
      {"dictationShortcut",
       [](const Json& v, Settings& s) { return read_text(v, s.dictation_shortcut); }},
      {"dictationHold", [](const Json& v, Settings& s) { return read_bool(v, s.dictation_hold); }},
      {"microphone",
       [](const Json& v, Settings& s) {
         // null clears the choice; the comma expression returns true after reset().
         if (v.is_null()) return s.microphone.reset(), true;
         if (!v.is_string()) return false;
         s.microphone = v.get<std::string>();
         return true;
       }},
      {"directInsert", [](const Json& v, Settings& s) { return read_bool(v, s.direct_insert); }},
      {"engineMode", [](const Json& v, Settings& s) { return read_mode(v, s.engine_mode); }},
      {"remoteUrl", [](const Json& v, Settings& s) { return read_text(v, s.remote_url); }},
      {"remoteToken", [](const Json& v, Settings& s) { return read_text(v, s.remote_token); }},
      {"localSpeed", [](const Json& v, Settings& s) { return read_speed(v, s.local_speed); }},
      {"autostartInitialized",
       [](const Json& v, Settings& s) { return read_bool(v, s.autostart_initialized); }},
      {"barSkills",
       [](const Json& v, Settings& s) {
         // Every element must be a string; one bad element fails the field before the stored list
         // is touched.
         if (v.is_null()) return s.bar_skills.reset(), true;
         if (!v.is_array()) return false;
         std::vector<std::string> list;
         for (const auto& e : v) {
           if (!e.is_string()) return false;
           list.push_back(e.get<std::string>());
         }
         s.bar_skills = std::move(list);
         return true;
       }},
      {"onboarded", [](const Json& v, Settings& s) { return read_bool(v, s.onboarded); }},
      {"keepLocalReady",
       [](const Json& v, Settings& s) {
         if (v.is_null()) return s.keep_local_ready.reset(), true;
         if (!v.is_boolean()) return false;
         s.keep_local_ready = v.get<bool>();
         return true;
       }},
      {"altShortcuts", [](const Json& v, Settings& s) { return read_bool(v, s.alt_shortcuts); }},
      {"barSeparators",
       [](const Json& v, Settings& s) { return read_bool(v, s.bar_separators); }},
  };
  return table;
}

}  // namespace

std::string_view to_string(EngineMode mode) {
  return kModeNames[static_cast<std::size_t>(mode)];
}

std::optional<EngineMode> engine_mode_from(std::string_view text) {
  for (std::size_t i = 0; i < kModeNames.size(); ++i) {
    if (kModeNames[i] == text) return static_cast<EngineMode>(i);
  }
  return std::nullopt;
}

BuildDefaults BuildDefaults::from_build() {
  return BuildDefaults{std::string(build::kDefaultApiUrl), std::string(build::kDefaultApiToken)};
}

Settings Settings::defaults(const BuildDefaults& build) {
  Settings s;
  // Only the cloud fields differ from the member defaults. The environment is read on each call,
  // so a change to it shows on the next load.
  s.remote_url = paths::env_text("SORVEL_API_URL").value_or(build.api_url);
  s.remote_token = paths::env_text("SORVEL_API_TOKEN").value_or(build.api_token);
  return s;
}

Result<Settings> read_settings(const Json& value, const BuildDefaults& build) {
  Settings s = Settings::defaults(build);
  const auto& table = fields();
  if (value.is_object()) {
    for (const auto& field : table) {
      // A missing key keeps its default, and keys outside the table are ignored.
      auto it = value.find(std::string(field.key));
      if (it != value.end() && !field.read(*it, s)) {
        return fail(std::string("champ invalide : ") + std::string(field.key));
      }
    }
    return s;
  }
  if (value.is_array()) {
    // A shorter array leaves the later fields at their defaults; a longer one cannot be matched to
    // fields and fails.
    if (value.size() > table.size()) return fail("trop d'éléments");
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (!table[i].read(value[i], s)) {
        return fail(std::string("champ invalide : ") + std::string(table[i].key));
      }
    }
    return s;
  }
  return fail("les réglages ne sont ni un objet ni un tableau");
}

OrderedJson settings_to_json(const Settings& s) {
  auto optional_text = [](const std::optional<std::string>& v) {
    return v ? OrderedJson(*v) : OrderedJson(nullptr);
  };
  // Absent stays null, matching read_speed's null case; a present speed is written in object form.
  OrderedJson speed = nullptr;
  if (s.local_speed) {
    speed = OrderedJson::object();
    speed["tokensPerSecond"] = s.local_speed->tokens_per_second;
    speed["model"] = s.local_speed->model;
  }
  OrderedJson o = OrderedJson::object();
  o["shortcut"] = s.shortcut;
  o["dictationShortcut"] = s.dictation_shortcut;
  o["dictationHold"] = s.dictation_hold;
  o["microphone"] = optional_text(s.microphone);
  o["directInsert"] = s.direct_insert;
  // The mode is written as its bare name, which read_mode accepts.
  o["engineMode"] = to_string(s.engine_mode);
  o["remoteUrl"] = s.remote_url;
  o["remoteToken"] = s.remote_token;
  o["localSpeed"] = speed;
  o["autostartInitialized"] = s.autostart_initialized;
  o["barSkills"] = s.bar_skills ? OrderedJson(*s.bar_skills) : OrderedJson(nullptr);
  o["onboarded"] = s.onboarded;
  o["keepLocalReady"] = s.keep_local_ready ? OrderedJson(*s.keep_local_ready) : OrderedJson(nullptr);
  o["altShortcuts"] = s.alt_shortcuts;
  o["barSeparators"] = s.bar_separators;
  return o;
}

Endpoint cloud_endpoint(const Settings& s) {
  std::string_view url = unicode::trim(s.remote_url);
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return Endpoint{std::string(url), std::string(unicode::trim(s.remote_token)), true};
}

}  // namespace sorvel::settings
