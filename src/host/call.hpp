#pragma once
// One call of a page as the bridge hands it over, and the answer it takes. Plain C++ with no
// toolkit in sight, so that whoever answers the calls (the command registry) needs nothing
// else of the host.
//
// A call's responder takes exactly one answer and may be called from any thread; a channel
// sink's `send` may be called from any thread too.

#include <functional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace sorvel::host {

// The sending side of a page's message channel. `send` is false once the page is gone.
struct ChannelSink {
  std::function<bool(OrderedJson)> send;
};

using Answer = Result<OrderedJson>;
using Responder = std::function<void(Answer)>;

struct Call {
  std::string name;
  Json args;
  std::string window;  // label of the calling window
  Responder respond;   // takes exactly one answer
  // Turns the page's channel reference into its sending side.
  std::function<Result<ChannelSink>(const Json& reference)> open_channel = {};
};

// The answer to a call of a name that is no command.
inline std::string unknown_command_error(std::string_view name) {
  return "Commande inconnue : " + std::string(name);
}

}  // namespace sorvel::host
