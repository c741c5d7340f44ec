/*
 * Validates a call's arguments against its command's declared parameters and runs the command
 * body, inline or as a runtime task. run_call reads each Param in declaration order through
 * read_param into an Args map, then calls the body with an Invocation and answers through
 * call.respond exactly once, turning an argument error or a thrown exception into a failure
 * answer. Registry keeps commands in a name-ordered map; dispatch adds the unknown-name answer on
 * top of invoke_handler.
 */
#include "commands/registry.hpp"

#include <fmt/format.h>

#include <memory>

#include "base/diag.hpp"
#include "base/runtime.hpp"

namespace sorvel::commands {
namespace {

std::string invalid(std::string_view command, std::string_view key, std::string_view message) {
  return fmt::format("Argument « {} » invalide pour la commande {} : {}", key, command, message);
}

std::string wrong_type(std::string_view expected, const Json& got) {
  return fmt::format("attendu {}, reçu {}", expected, json_type_name(got));
}

Status check_length(const Param& p, const std::string& text) {
  // A max_bytes of 0 means no bound; sizes are counted in bytes, not code points.
  if (p.max_bytes == 0 || text.size() <= p.max_bytes) return {};
  return fail(fmt::format("texte trop long ({} octets, au plus {})", text.size(), p.max_bytes));
}

// Reads one argument; the reader's message on failure.
Result<Args::Value> read_param(const Param& p, const Json& args, const Call& call,
                               Context& context) {
  using Value = Args::Value;
  // The engine is never read from the page's arguments: the context's engine is supplied whatever
  // the call holds.
  if (p.kind == Kind::Engine) {
    return Value(&context.engine);
  }
  const Json* v = nullptr;
  if (args.is_object()) {
    if (auto it = args.find(p.key); it != args.end()) v = &*it;
  }
  if (v == nullptr) {
    // Only TextOrNull tolerates a missing key, read as an empty optional just like an explicit
    // null; a non-object args makes every key missing.
    if (p.kind == Kind::TextOrNull) return Value(std::optional<std::string>());
    return fail("argument manquant");
  }
  switch (p.kind) {
    case Kind::Text:
      if (!v->is_string()) return fail(wrong_type("une chaîne", *v));
      if (auto fits = check_length(p, v->get_ref<const std::string&>()); !fits) return fail(fits.error());
      return Value(v->get<std::string>());
    case Kind::Boolean:
      if (!v->is_boolean()) return fail(wrong_type("un booléen", *v));
      return Value(v->get<bool>());
    case Kind::Number:
      if (!v->is_number()) return fail(wrong_type("un nombre", *v));
      return Value(v->get<double>());
    case Kind::TextOrNull:
      if (v->is_null()) return Value(std::optional<std::string>());
      if (!v->is_string()) return fail(wrong_type("une chaîne ou null", *v));
      if (auto fits = check_length(p, v->get_ref<const std::string&>()); !fits) return fail(fits.error());
      return Value(std::optional<std::string>(v->get<std::string>()));
    case Kind::TextList: {
      if (!v->is_array()) return fail(wrong_type("un tableau de chaînes", *v));
      // The entry count is checked before any element, so with max_items 3 a four-entry list fails
      // without its entries being read.
      if (p.max_items != 0 && v->size() > p.max_items) {
        return fail(fmt::format("liste trop longue ({} éléments, au plus {})", v->size(), p.max_items));
      }
      std::vector<std::string> list;
      for (const auto& e : *v) {
        if (!e.is_string()) return fail(wrong_type("une chaîne dans le tableau", e));
        if (auto fits = check_length(p, e.get_ref<const std::string&>()); !fits) return fail(fits.error());
        list.push_back(e.get<std::string>());
      }
      return Value(std::move(list));
    }
    case Kind::Draft:
    case Kind::Request:
      if (!v->is_object()) return fail(wrong_type("un objet", *v));
      // The Param's check sees the whole object; its error text becomes the reason given for the
      // argument.
      if (p.check) {
        if (auto checked = p.check(*v); !checked) return fail(checked.error());
      }
      return Value(*v);
    case Kind::Channel: {
      if (!call.open_channel) return fail("canal de messages indisponible");
      // The channel is opened from the argument's value by the host's open_channel; a call without
      // one fails this argument.
      auto sink = call.open_channel(*v);
      if (!sink) return fail(sink.error());
      return Value(std::move(*sink));
    }
    case Kind::Names: {
      if (!v->is_string()) return fail(wrong_type("une chaîne", *v));
      const auto& text = v->get_ref<const std::string&>();
      for (const auto& n : p.names) {
        if (n == text) return Value(text);
      }
      std::string accepted;
      // Lists each accepted name in guillemets, as « a », « b », so the error names every valid
      // choice.
      for (const auto& n : p.names) accepted += (accepted.empty() ? "« " : ", « ") + n + " »";
      return fail(fmt::format("valeur inconnue « {} », valeurs acceptées : {}", text, accepted));
    }
    case Kind::Engine: break;
  }
  return fail("type d'argument inconnu");
}

void run_call(const Command& command, Context& context, const Call& call, std::stop_token stop = {}) {
  Args args;
  for (const auto& p : command.params) {
    auto value = read_param(p, call.args, call, context);
    if (!value) {
      // The answer names both the command and the failing argument's key.
      call.respond(fail(invalid(command.name, p.key, value.error())));
      return;
    }
    args.put(p.key, std::move(*value));
  }
  Answer answer = [&]() -> Answer {
    // Args::get throws logic_error for an undeclared key and std::get throws bad_variant_access
    // for a wrong kind, both std::exception, so a body's misuse of its arguments also becomes an
    // internal-error answer.
    try {
      return command.body(Invocation{context, args, call.window, stop});
    } catch (const std::exception& e) {
      diag::line("Commandes : {} a échoué : {}", command.name, e.what());
      return fail(fmt::format("Erreur interne : {}", e.what()));
    }
  }();
  call.respond(std::move(answer));
}

}  // namespace

Param stored_text(std::string key, Kind kind, std::size_t max_bytes, std::size_t max_items) {
  return {std::move(key), kind, {}, {}, max_bytes, max_items};
}

std::string_view to_string(Runs runs) { return runs == Runs::Inline ? "inline" : "task"; }

std::string_view to_string(Kind kind) {
  switch (kind) {
    case Kind::Text: return "text";
    case Kind::Boolean: return "boolean";
    case Kind::Number: return "number";
    case Kind::TextOrNull: return "text or null";
    case Kind::TextList: return "list of texts";
    case Kind::Draft: return "Draft";
    case Kind::Request: return "Request";
    case Kind::Channel: return "run channel";
    case Kind::Names: return "names";
    case Kind::Engine: return "engine";
  }
  return "?";
}

template <class T>
const T& Args::get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) throw std::logic_error("argument non déclaré : " + std::string(key));
  return std::get<T>(it->second);
}

const std::string& Args::text(std::string_view key) const { return get<std::string>(key); }
bool Args::boolean(std::string_view key) const { return get<bool>(key); }
double Args::number(std::string_view key) const { return get<double>(key); }
const std::optional<std::string>& Args::text_or_null(std::string_view key) const {
  return get<std::optional<std::string>>(key);
}
const std::vector<std::string>& Args::texts(std::string_view key) const {
  return get<std::vector<std::string>>(key);
}
const Json& Args::object(std::string_view key) const { return get<Json>(key); }
const ChannelSink& Args::channel(std::string_view key) const { return get<ChannelSink>(key); }
// Reads the fixed key "engine", so an Engine parameter must be declared under that key.
llm::Engine& Args::engine() const { return *get<llm::Engine*>("engine"); }

void Registry::add(Command command) {
  // The name is copied before the command is moved, since both are arguments of one call whose
  // evaluation order is not fixed.
  std::string name = command.name;
  commands_.insert_or_assign(std::move(name), std::move(command));
}

const Command* Registry::find(std::string_view name) const {
  // The transparent comparator lets a string_view search the map without building a string.
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

std::vector<const Command*> Registry::commands() const {
  std::vector<const Command*> out;
  for (const auto& [_, c] : commands_) out.push_back(&c);
  return out;
}

bool Registry::invoke_handler(Context& context, Call call) const {
  const Command* command = find(call.name);
  if (command == nullptr) return false;
  // An inline command runs and answers on the caller's thread, with a stop token that is never
  // asked to stop.
  if (command->runs == Runs::Inline) {
    run_call(*command, context, call);
    return true;
  }
  // The call is shared so that both the task and the failure answer below reach it; the task keeps
  // the command pointer and the context by reference, so both must outlive it.
  auto shared = std::make_shared<Call>(std::move(call));
  Status started = context.runtime.spawn(command->name, [command, &context, shared](std::stop_token stop) {
    run_call(*command, context, *shared, stop);
  });
  // A task that could not start still answers the call, with the runtime's error.
  if (!started) shared->respond(fail(started.error()));
  return true;
}

void Registry::dispatch(Context& context, Call call) const {
  // Checking the name here lets an unknown command be answered, so the result of invoke_handler
  // can then be ignored.
  if (find(call.name) == nullptr) {
    call.respond(fail(unknown_command_error(call.name)));
    return;
  }
  (void)invoke_handler(context, std::move(call));
}

}  // namespace sorvel::commands
