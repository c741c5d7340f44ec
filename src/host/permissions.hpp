#pragma once
// Which commands the pages may call: a table from window label to allowed commands, read from
// the built-in capability. Labels match exactly (no patterns), and only a page the host served
// itself, from "sorvel://localhost/", is granted anything.

#include <map>
#include <set>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace sorvel::host {

inline constexpr std::string_view kPageOrigin = "sorvel://localhost/";

class Permissions {
 public:
  // {"windows": [labels], "commands": [names]}: every listed window gets every listed command.
  [[nodiscard]] static Result<Permissions> from_json(const Json& capability);

  // Whether the page `page_uri` shown in window `label` may call `command`.
  bool allows(std::string_view label, std::string_view page_uri, std::string_view command) const;
  // Whether any window is granted `command`: a name none is granted is no command at all.
  bool knows(std::string_view command) const;

  const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& table() const {
    return table_;
  }

 private:
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> table_;
};

}  // namespace sorvel::host
