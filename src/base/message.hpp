#pragma once
// One chat message, as built from a request and sent to the model.

#include <string>

namespace sorvel {

struct Message {
  std::string role;  // "system", "user" or "assistant"
  std::string content;

  bool operator==(const Message&) const = default;
};

}  // namespace sorvel
