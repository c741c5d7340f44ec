#pragma once
// Diagnostics: one short French line on standard error per call, prefixed by its area
// ("Réglages : …"). Lines from several threads never interleave. Secrets never go here.

#include <fmt/format.h>

#include <string_view>

namespace sorvel::diag {

void write_line(std::string_view line);

template <class... Args>
void line(fmt::format_string<Args...> format, Args&&... args) {
  write_line(fmt::format(format, std::forward<Args>(args)...));
}

}  // namespace sorvel::diag
