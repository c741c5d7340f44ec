#pragma once
// The command registry: every command the pages may call, with where it runs and the
// arguments it reads. A call's arguments are all read, in order, before the body runs; the
// first one that fails answers the call and nothing else happens.

#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "commands/context.hpp"
#include "host/call.hpp"

namespace sorvel::commands {

enum class Runs { Inline, Task };

enum class Kind {
  Text,
  Boolean,
  Number,
  TextOrNull,
  TextList,
  Draft,
  Request,
  Channel,
  Names,   // one of `Param::names`, matched exactly
  Engine,  // the engine state, supplied by the application, never by the page
};

std::string_view to_string(Runs runs);
std::string_view to_string(Kind kind);

struct Param {
  std::string key;
  Kind kind;
  std::vector<std::string> names = {};
  // For Draft and Request: reads the record's object; its error text is the reader's message.
  std::function<Status(const Json&)> check = {};
  // For a text the command stores, the largest it may be in bytes (each entry of a list), and
  // for a list the most entries it may have; 0: no bound.
  std::size_t max_bytes = 0;
  std::size_t max_items = 0;
};

// A text argument that the command stores: a longer one is an argument error naming its key.
Param stored_text(std::string key, Kind kind, std::size_t max_bytes, std::size_t max_items = 0);

// The calls come from the host; the registry answers them.
using host::Answer;
using host::Call;
using host::ChannelSink;
using host::Responder;
using host::unknown_command_error;

class Args {
 public:
  const std::string& text(std::string_view key) const;
  bool boolean(std::string_view key) const;
  double number(std::string_view key) const;
  const std::optional<std::string>& text_or_null(std::string_view key) const;
  const std::vector<std::string>& texts(std::string_view key) const;
  const Json& object(std::string_view key) const;  // Draft, Request
  const ChannelSink& channel(std::string_view key) const;
  llm::Engine& engine() const;

  using Value = std::variant<std::string, bool, double, std::optional<std::string>,
                             std::vector<std::string>, Json, ChannelSink, llm::Engine*>;
  void put(std::string key, Value value) { values_.insert_or_assign(std::move(key), std::move(value)); }

 private:
  template <class T>
  const T& get(std::string_view key) const;
  std::map<std::string, Value, std::less<>> values_;
};

struct Invocation {
  Context& context;
  const Args& args;
  const std::string& window;
  // Asked to stop when the application ends (a task's); never for an inline command.
  std::stop_token stop = {};
};

using Body = std::function<Answer(const Invocation&)>;

struct Command {
  std::string name;
  Runs runs;
  std::vector<Param> params;
  Body body;
};

class Registry {
 public:
  void add(Command command);

  // Runs the named command (inline, or as a task on the context's runtime) and answers through
  // `call.respond`. False for an unknown name: nothing runs and nothing is answered.
  bool invoke_handler(Context& context, Call call) const;

  // As `invoke_handler`, and an unknown name is answered with `unknown_command_error`.
  void dispatch(Context& context, Call call) const;

  const Command* find(std::string_view name) const;
  std::vector<const Command*> commands() const;

 private:
  std::map<std::string, Command, std::less<>> commands_;
};

}  // namespace sorvel::commands
