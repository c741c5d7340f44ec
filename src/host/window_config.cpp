/*
 * Reads a window definition from a JSON object into a WindowConfig and turns requested sizes into
 * whole pixel counts. Each allowed key maps to a reader bound to one field of the local config;
 * each key present runs its reader, which checks the value's type (and, for sizes, that it is
 * above zero) before writing the field. Fields whose keys are absent keep their defaults.
 */
#include "host/window_config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>

namespace sorvel::host {

Result<WindowConfig> read_window_config(const Json& value) {
  if (!value.is_object()) return fail("une définition de fenêtre doit être un objet");
  WindowConfig c;
  using Reader = std::function<bool(const Json&)>;
  // Each factory returns a reader that holds a reference to a field of `c`, so the readers must
  // not outlive `c`; both live only for this call.
  auto text = [](std::string& out) -> Reader {
    return [&out](const Json& v) {
      if (!v.is_string()) return false;
      out = v.get<std::string>();
      return true;
    };
  };
  auto number = [](double& out) -> Reader {
    return [&out](const Json& v) {
      // Zero or a negative size is refused, so a width of 0 fails instead of giving a window with
      // no area.
      if (!v.is_number() || v.get<double>() <= 0) return false;
      out = v.get<double>();
      return true;
    };
  };
  auto optional_number = [](std::optional<double>& out) -> Reader {
    return [&out](const Json& v) {
      if (!v.is_number() || v.get<double>() <= 0) return false;
      out = v.get<double>();
      return true;
    };
  };
  auto flag = [](bool& out) -> Reader {
    return [&out](const Json& v) {
      if (!v.is_boolean()) return false;
      out = v.get<bool>();
      return true;
    };
  };
  const std::map<std::string, Reader> readers = {
      {"label", text(c.label)},
      {"url", text(c.url)},
      {"title", text(c.title)},
      {"width", number(c.width)},
      {"height", number(c.height)},
      {"minWidth", optional_number(c.min_width)},
      {"minHeight", optional_number(c.min_height)},
      {"maxWidth", optional_number(c.max_width)},
      {"maxHeight", optional_number(c.max_height)},
      {"visible", flag(c.visible)},
      {"center", flag(c.center)},
      {"focus", flag(c.focus)},
      {"focusable", flag(c.focusable)},
      {"resizable", flag(c.resizable)},
      {"closable", flag(c.closable)},
      {"decorations", flag(c.decorations)},
      {"transparent", flag(c.transparent)},
      {"alwaysOnTop", flag(c.always_on_top)},
      {"skipTaskbar", flag(c.skip_taskbar)},
  };
  for (const auto& [key, v] : value.items()) {
    auto reader = readers.find(key);
    if (reader == readers.end()) return fail(fmt::format("clé inconnue « {} »", key));
    if (!reader->second(v)) return fail(fmt::format("valeur invalide pour « {} »", key));
  }
  // An explicit empty label fails here; an absent one keeps the default "main".
  if (c.label.empty()) return fail("« label » ne doit pas être vide");
  return c;
}

int window_extent(double pixels) {
  constexpr double kLargest = 32767;
  // std::clamp would pass NaN through, and converting NaN to int is undefined behaviour, so it is
  // caught first.
  if (std::isnan(pixels)) return 1;
  // The cast truncates: 99.9 gives 99, 0.5 is raised to 1, 40000 is lowered to 32767, and infinity
  // gives 32767.
  return static_cast<int>(std::clamp(pixels, 1.0, kLargest));
}

}  // namespace sorvel::host
