#pragma once
// Where a chat or transcription request goes.

#include <string>

namespace sorvel {

struct Endpoint {
  std::string base_url;  // no trailing "/"
  std::string api_key;   // sent as the bearer token
  bool cloud = false;

  bool operator==(const Endpoint&) const = default;
};

}  // namespace sorvel
