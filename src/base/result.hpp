#pragma once
// Errors are values: a Result holds the value or the French text the user may see.

#include <expected>
#include <string>
#include <utility>

namespace sorvel {

template <class T>
using Result = std::expected<T, std::string>;

using Status = Result<void>;

inline std::unexpected<std::string> fail(std::string text) {
  return std::unexpected<std::string>(std::move(text));
}

}  // namespace sorvel
