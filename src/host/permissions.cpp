/*
 * Builds a table from window label to allowed command names out of the capability object, then
 * answers lookups on it; every listed window receives the same full command list.
 */
#include "host/permissions.hpp"

#include <fmt/format.h>

#include <vector>

namespace sorvel::host {
namespace {

Result<std::vector<std::string>> names(const Json& capability, const char* key) {
  auto it = capability.find(key);
  // A missing or non-array key fails; an empty array passes and grants nothing.
  if (it == capability.end() || !it->is_array()) return fail(fmt::format("« {} » doit être un tableau", key));
  std::vector<std::string> out;
  for (const auto& v : *it) {
    if (!v.is_string() || v.get_ref<const std::string&>().empty()) {
      return fail(fmt::format("« {} » ne doit contenir que des noms", key));
    }
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

Result<Permissions> Permissions::from_json(const Json& capability) {
  if (!capability.is_object()) return fail("les permissions doivent être un objet");
  for (const auto& [key, _] : capability.items()) {
    // An unknown key fails the whole capability rather than being ignored.
    if (key != "windows" && key != "commands") return fail(fmt::format("clé inconnue « {} »", key));
  }
  auto windows = names(capability, "windows");
  if (!windows) return fail(windows.error());
  auto commands = names(capability, "commands");
  if (!commands) return fail(commands.error());
  Permissions p;
  for (const auto& label : *windows) {
    // The set drops duplicates, so a label or command listed twice changes nothing.
    p.table_[label].insert(commands->begin(), commands->end());
  }
  return p;
}

bool Permissions::allows(std::string_view label, std::string_view page_uri,
                         std::string_view command) const {
  // A page from any other origin is refused before its label is looked up.
  if (!page_uri.starts_with(kPageOrigin)) return false;
  auto it = table_.find(label);
  return it != table_.end() && it->second.contains(command);
}

bool Permissions::knows(std::string_view command) const {
  for (const auto& [_, commands] : table_) {
    if (commands.contains(command)) return true;
  }
  return false;
}

}  // namespace sorvel::host
