#pragma once
// One message on a skill run's channel. The engine sends "engine" and "delta" while it
// completes a request; the run adds "notice" before a fallback and "done" at the end.

#include <string>
#include <variant>

#include "base/json.hpp"

namespace sorvel::llm {

struct RunEvent {
  struct Engine {
    std::string kind;  // "local" or "remote"
  };
  struct Notice {
    std::string message;
  };
  struct Delta {
    std::string text;
  };
  struct Done {};

  std::variant<Engine, Notice, Delta, Done> value;

  // {"type": …} then the variant's one field, if any.
  OrderedJson serialize() const;
};

}  // namespace sorvel::llm
