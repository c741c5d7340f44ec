/*
 * Builds the updater's settings from the application context and finds the path that launches the
 * program. `updater_config` reads the plugins' "updater" object and fails on the first missing or
 * mistyped field; `launcher_path` falls back to the program itself when no installed layout is
 * found.
 */
#include "update/application.hpp"

#include "base/json.hpp"

namespace sorvel::app {

Result<platform::UpdaterConfig> updater_config(const host::AppContext& context) {
  platform::UpdaterConfig config;
  config.running_version = context.version;
  auto entry = context.plugins.find("updater");
  if (entry == context.plugins.end() || !entry->is_object()) return fail("configuration : « updater » manque");
  auto endpoints = entry->find("endpoints");
  if (endpoints == entry->end() || !endpoints->is_array()) {
    return fail("configuration : « endpoints » doit être un tableau");
  }
  // One endpoint that is not a string fails the whole configuration, even after earlier ones were
  // taken; an empty array passes with no endpoints.
  for (const auto& url : *endpoints) {
    if (!url.is_string()) return fail("configuration : " + wrong_field_type("endpoints", "des textes", url));
    config.endpoints.push_back(url.get<std::string>());
  }
  auto pubkey = entry->find("pubkey");
  if (pubkey == entry->end() || !pubkey->is_string()) return fail("configuration : « pubkey » doit être un texte");
  config.pubkey = pubkey->get<std::string>();
  return config;
}

std::filesystem::path launcher_path(const std::filesystem::path& program) {
  auto layout = platform::find_installed_layout(program);
  return layout ? layout->current_program() : program;
}

}  // namespace sorvel::app
