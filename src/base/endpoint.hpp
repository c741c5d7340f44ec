#pragma once
// Where a chat or transcription request goes.

#include <string>

namespace sorvel {

struct Endpoint {
  std::string base_url;  // no trailing "/"
  std::string api_key;   // sent as the bearer token
  bool cloud = false;
  // The local server's UNIX socket, through which `base_url` is reached; empty for a server
  // reached over the network.
  std::string unix_socket;

  bool operator==(const Endpoint&) const = default;
};

}  // namespace sorvel
