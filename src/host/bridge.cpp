/*
 * Turns page messages into calls and native answers into page scripts. receive parses each posted
 * text and refuses oversized or unreadable ones through a head-only read; invoke checks id,
 * command, arguments and permissions, then answers a host command itself or dispatches a Call with
 * a responder and a channel opener. Replies, events and channel messages are posted to the main
 * thread, where deliver holds them until the page is ready and flush evaluates them in batches,
 * one in flight per view. A per-view generation counter, bumped on each commit and on removal,
 * lets stale answers be dropped.
 */
#include "host/bridge.hpp"

#include <fmt/format.h>

#include "base/diag.hpp"

namespace sorvel::host {
namespace {

constexpr std::string_view kReceivePrefix = "window.__SORVEL__.receive(";
constexpr std::string_view kReceiveSuffix = ");";
// The most a batch holds: a larger script would hold the page's main thread for more than a
// frame while it takes the messages in.
constexpr std::size_t kBatchBytes = 64 * 1024;

// Wraps one JSON text in a receive call; reserving the exact size first means the three appends
// allocate once.
std::string receive_script(std::string_view json) {
  std::string script;
  script.reserve(kReceivePrefix.size() + json.size() + kReceiveSuffix.size());
  script.append(kReceivePrefix).append(json).append(kReceiveSuffix);
  return script;
}

// The error that replaces a reply too large for the page, so that the call still gets an answer.
std::string too_large(std::size_t size) {
  return fmt::format("Message trop volumineux pour la page ({} octets, au plus {}).", size,
                     kMaxMessageBytes);
}

// The value of member `key` when it is a whole number of 0 or more.
std::optional<std::uint64_t> counter_member(const Json& object, const char* key) {
  // An absent, negative, fractional or non-numeric member gives nothing: {"id":7} gives 7, while
  // {"id":-1} and {"id":7.0} give nothing.
  auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // A value held as a signed integer also counts, provided it is not negative.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return std::nullopt;
}

// The head of a page's call, {"kind","id","cmd",…} in the order the page writes it, read as far
// as the text can be read: a message refused as a whole (cut short, too large, a lone surrogate
// in an argument) still says which call it is, so that call gets its answer.
struct CallHead {
  std::optional<std::string> kind;
  std::optional<std::uint64_t> id;
  std::optional<std::string> cmd;
};

// Events of nlohmann's SAX reader, which walks the text without building it and without
// recursing; only the top object's own members are looked at.
class HeadReader {
 public:
  CallHead head;

  // Values other than the top object's kind, id and cmd are skipped, and each event asks to go on
  // only while one of the three is still missing.
  bool null() { return more(); }
  bool boolean(bool) { return more(); }
  bool number_integer(std::int64_t v) {
    // A negative id is left unset, just as counter_member would refuse it.
    if (at_top("id") && v >= 0) head.id = static_cast<std::uint64_t>(v);
    return more();
  }
  bool number_unsigned(std::uint64_t v) {
    if (at_top("id")) head.id = v;
    return more();
  }
  bool number_float(double, const std::string&) { return more(); }
  bool string(std::string& v) {
    if (at_top("kind")) head.kind = v;
    if (at_top("cmd")) head.cmd = v;
    return more();
  }
  bool binary(Json::binary_t&) { return more(); }
  // Each container raises the depth, so a "cmd" inside "args" sits at depth 2 and is ignored.
  bool start_object(std::size_t) { return ++depth_, true; }
  bool end_object() { return --depth_, more(); }
  bool start_array(std::size_t) { return ++depth_, true; }
  bool end_array() { return --depth_, more(); }
  bool key(std::string& k) {
    // Keys of nested objects are not kept, so key_ holds the last top-level key.
    if (depth_ == 1) key_ = k;
    return true;
  }
  // Returning false stops the read, and head keeps whatever was found before the error; a text cut
  // at kHeadBytes usually ends this way.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  bool at_top(std::string_view key) const { return depth_ == 1 && key_ == key; }
  // Once kind, id and cmd are all set, every event returns false and the read stops early.
  bool more() const { return !(head.kind && head.id && head.cmd); }
  int depth_ = 0;
  std::string key_;
};

// The head lies at the start of what a page sends; a longer look would only cost time.
constexpr std::size_t kHeadBytes = 4096;

// Only the first 4096 bytes are read, so a cut inside a value is expected, and the parse result is
// ignored. For a 9 MB text beginning {"kind":"invoke","id":7,"cmd":"save", the head still gives
// invoke, 7 and save.
CallHead read_head(std::string_view text) {
  HeadReader reader;
  (void)Json::sax_parse(text.substr(0, kHeadBytes), &reader);
  return reader.head;
}

}  // namespace

// Indent -1 writes one compact line, and the replace handler substitutes characters rather than
// throwing on invalid UTF-8.
std::string script_json(const OrderedJson& message) {
  return message.dump(-1, ' ', /*ensure_ascii=*/true, nlohmann::json::error_handler_t::replace);
}

// One invoke's answer slot, shared by every copy of its responder.
struct Bridge::ReplyState {
  // A weak pointer, so a responder kept past the bridge neither keeps it alive nor answers into
  // it.
  std::weak_ptr<Bridge> bridge;
  ViewId view;
  // The document generation the call came from; deliver drops the reply if the view has moved on
  // since.
  std::uint64_t generation;
  std::uint64_t id;
  std::string command;
  // exchange lets exactly one answer through, even when copies of the responder answer at the same
  // moment.
  std::atomic<bool> answered = false;

  void answer(Answer result) {
    if (answered.exchange(true)) {
      diag::line("Passerelle : deuxième réponse de {} ignorée", command);
      return;
    }
    // If the bridge is gone, the answer is dropped, but the call still counts as answered.
    if (auto b = bridge.lock()) b->send_reply(view, generation, id, command, std::move(result));
  }

  // Runs when the last copy of the responder is destroyed, and sends the failure reply for a call
  // that was never answered.
  ~ReplyState() {
    if (answered.load()) return;
    if (auto b = bridge.lock()) {
      b->send_reply(view, generation, id, command,
                    fail(fmt::format("La commande {} s'est terminée sans répondre.", command)));
    }
  }
};

// The constructor is private and every callback relies on weak_from_this, so a Bridge only exists
// inside the shared_ptr made here.
std::shared_ptr<Bridge> Bridge::create(PageSink& sink, Permissions permissions, HostCommands host,
                                       Dispatch dispatch, Poster post) {
  return std::shared_ptr<Bridge>(
      new Bridge(sink, std::move(permissions), std::move(host), std::move(dispatch), std::move(post)));
}

Bridge::Bridge(PageSink& sink, Permissions permissions, HostCommands host, Dispatch dispatch,
               Poster post)
    : sink_(sink),
      permissions_(std::move(permissions)),
      host_(std::move(host)),
      dispatch_(std::move(dispatch)),
      post_(std::move(post)) {}

// View ids start at 1 and only grow, so a removed view's id is never reused. The counter is shared
// so that channel senders can keep reading it after the view is erased.
ViewId Bridge::add_view(std::string label) {
  ViewId id = next_view_++;
  View view;
  view.label = std::move(label);
  view.generation = std::make_shared<std::atomic<std::uint64_t>>(0);
  views_.emplace(id, std::move(view));
  return id;
}

// Scripts still posted for a removed view find no entry in deliver or flush and are dropped.
void Bridge::remove_view(ViewId view) {
  auto it = views_.find(view);
  if (it == views_.end()) return;
  it->second.generation->fetch_add(1);  // the view's channel senders now answer false
  views_.erase(it);
}

void Bridge::page_committed(ViewId view, std::string uri) {
  auto it = views_.find(view);
  if (it == views_.end()) return;
  View& v = it->second;
  v.uri = std::move(uri);
  // Until the new document posts ready, everything sent to it waits in queue.
  v.ready = false;
  // now is the value after the increment: if the counter was 3 it becomes 4, and replies tagged 3
  // no longer match.
  std::uint64_t now = v.generation->fetch_add(1) + 1;
  // What the last document had not been given yet waits for the new one, like what comes next.
  v.queue.insert(v.queue.begin(), std::make_move_iterator(v.outbox.begin()), std::make_move_iterator(v.outbox.end()));
  v.outbox.clear();
  // With in_flight cleared, the evaluated callback of the old batch finds no match and does not
  // flush.
  v.in_flight.reset();  // the new document runs nothing of the last one's
  // Every reply and channel message queued so far carries an earlier generation and is erased
  // here; events carry no generation and stay, in their order.
  std::erase_if(v.queue, [&](const Pending& p) { return p.generation && *p.generation != now; });
}

void Bridge::receive(ViewId view, std::string_view text) {
  auto it = views_.find(view);
  if (it == views_.end()) return;
  View& v = it->second;
  // An oversized message is never parsed: its size alone refuses it.
  if (text.size() > kMaxMessageBytes) {
    refuse_unread(view, v, text,
                  fmt::format("message trop volumineux ({} octets, au plus {})", text.size(), kMaxMessageBytes));
    return;
  }
  auto message = parse_json(text);
  if (!message || !message->is_object()) {
    // The reader's own message quotes the text, which may hold a secret: it is not passed on.
    refuse_unread(view, v, text, message ? "attendu un objet" : "texte JSON invalide");
    return;
  }
  auto kind = message->find("kind");
  // A text with no string kind cannot be taken as a call, so it is only logged and gets no answer.
  if (kind == message->end() || !kind->is_string()) {
    diag::line("Passerelle : message sans « kind » de la fenêtre « {} »", v.label);
    return;
  }
  const auto& name = kind->get_ref<const std::string&>();
  if (name == "ready") {
    v.ready = true;
    std::deque<Pending> queued;
    // The queue is emptied before delivering, and with ready now set, deliver moves each script to
    // the outbox in queued order.
    queued.swap(v.queue);
    for (auto& p : queued) deliver(view, p.generation, std::move(p.script));
  } else if (name == "invoke") {
    // A key named twice would let its last value win unseen: such a call is refused.
    auto strict = parse_json(text, /*refuse_duplicate_keys=*/true);
    // The lenient reading still supplies id, cmd and args, so a call with a key named twice is
    // refused under its own id and command.
    invoke(view, v, *message, strict ? std::nullopt : std::optional(strict.error()));
  } else {
    diag::line("Passerelle : message « {} » inconnu de la fenêtre « {} »", name, v.label);
  }
}

void Bridge::refuse_unread(ViewId view, View& v, std::string_view text, const std::string& why) {
  CallHead head = read_head(text);
  // Without an invoke kind and an id there is no call to answer, so the message is only logged.
  if (head.kind != "invoke" || !head.id) {
    diag::line("Passerelle : message illisible de la fenêtre « {} » ({})", v.label, why);
    return;
  }
  std::string command = head.cmd.value_or("?");
  diag::line("Passerelle : appel {} illisible de la fenêtre « {} » ({})", command, v.label, why);
  // The reply goes to the view's current document, which is the one that posted the text.
  send_reply(view, v.generation->load(), *head.id, command,
             fail(fmt::format("Appel illisible de {} : {}.", command, why)));
}

void Bridge::invoke(ViewId view, View& v, const Json& message, std::optional<std::string> unreadable) {
  // The id is checked first: without it no reply could be addressed.
  auto id = counter_member(message, "id");
  if (!id) {
    diag::line("Passerelle : appel sans identifiant valide de la fenêtre « {} »", v.label);
    return;
  }
  // The generation is read now, so every answer to this call, even one given after a navigation,
  // is tagged with the document that asked.
  std::uint64_t generation = v.generation->load();
  auto cmd = message.find("cmd");
  if (cmd == message.end() || !cmd->is_string()) {
    send_reply(view, generation, *id, "?", fail("Appel invalide : nom de commande manquant."));
    return;
  }
  std::string command = cmd->get<std::string>();
  Json args = Json::object();
  // Missing args count as an empty object, but present args must be an object, so [1] or null is
  // refused.
  if (auto a = message.find("args"); a != message.end()) {
    if (!a->is_object()) {
      send_reply(view, generation, *id, command,
                 fail(fmt::format("Appel invalide de {} : les arguments doivent être un objet.", command)));
      return;
    }
    args = *a;
  }
  // The duplicate-key refusal comes after these checks, so a call that lacks cmd or has bad args
  // gets that error instead.
  if (unreadable) {
    send_reply(view, generation, *id, command, fail(fmt::format("Appel invalide de {} : {}.", command, *unreadable)));
    return;
  }
  // A name no window is granted is no command at all; a command of another window is refused.
  if (!permissions_.knows(command)) {
    send_reply(view, generation, *id, command, fail(unknown_command_error(command)));
    return;
  }
  if (!permissions_.allows(v.label, v.uri, command)) {
    send_reply(view, generation, *id, command,
               fail(fmt::format("Commande {} non autorisée pour la fenêtre « {} ».", command, v.label)));
    return;
  }
  // The two host commands are answered here and never reach dispatch_.
  if (command == "host:version") {
    send_reply(view, generation, *id, command, OrderedJson(host_.version));
    return;
  }
  if (command == "host:write_text") {
    auto text = args.find("text");
    if (text == args.end() || !text->is_string()) {
      send_reply(view, generation, *id, command,
                 fail("Argument « text » invalide pour la commande host:write_text : attendu une chaîne"));
      return;
    }
    // Even without a write_text handler, the command still answers null.
    if (host_.write_text) host_.write_text(text->get<std::string>());
    send_reply(view, generation, *id, command, OrderedJson(nullptr));
    return;
  }
  Call call;
  call.name = command;
  call.args = std::move(args);
  call.window = v.label;
  call.respond = responder(view, generation, *id, command);
  std::weak_ptr<Bridge> self = weak_from_this();
  // Captures the view's counter and the call's generation rather than the View, since it may run
  // on the call's task thread; it fails once the bridge is gone.
  call.open_channel = [self, view, counter = v.generation, generation](const Json& reference)
      -> Result<ChannelSink> {
    auto bridge = self.lock();
    if (!bridge) return fail("L'application se ferme.");
    return bridge->open_channel(view, counter, generation, reference);
  };
  // Without dispatch_, the Call is destroyed here along with its only responder, so ReplyState's
  // destructor answers the call with a failure.
  if (dispatch_) dispatch_(std::move(call));
}

Responder Bridge::responder(ViewId view, std::uint64_t generation, std::uint64_t id,
                                      std::string command) {
  // The state is shared by every copy of the returned function, which is what lets a second answer
  // be detected and a missing one be rejected.
  auto state = std::make_shared<ReplyState>();
  state->bridge = weak_from_this();
  state->view = view;
  state->generation = generation;
  state->id = id;
  state->command = std::move(command);
  return [state](Answer answer) { state->answer(std::move(answer)); };
}

Result<ChannelSink> Bridge::open_channel(
    ViewId view, std::shared_ptr<std::atomic<std::uint64_t>> generation, std::uint64_t opened_at,
    const Json& reference) {
  // Runs while the call's arguments are read, which for a task is on the task's thread: it
  // touches nothing but what the invoke handed it.
  auto channel_id = reference.is_object() && reference.size() == 1
                        ? counter_member(reference, "__sorvelChannel")
                        : std::nullopt;
  // The reference must be exactly {"__sorvelChannel": n} with n a whole number of 0 or more, so
  // {"__sorvelChannel":3,"x":1} and {"__sorvelChannel":"3"} are refused.
  if (!channel_id) return fail("attendu une référence de canal");
  std::uint64_t channel = *channel_id;
  // Shared by every copy of the sink, so the messages of one channel are numbered 0, 1, 2 and so
  // on, in the order send is called.
  auto next_index = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::weak_ptr<Bridge> self = weak_from_this();
  ChannelSink sink;
  sink.send = [self, view, generation, opened_at, channel, next_index](OrderedJson message) {
    auto bridge = self.lock();
    // Returns false once the bridge is gone, or once the view has committed a new document or been
    // removed since the channel opened.
    if (!bridge || generation->load() != opened_at) return false;
    std::string body = script_json(message);
    if (body.size() > kMaxMessageBytes) {
      diag::line("Passerelle : message de canal trop volumineux ({} octets), non envoyé", body.size());
      return false;
    }
    // The index is taken only after the size check, so a refused message leaves no gap in the
    // numbering.
    std::uint64_t index = next_index->fetch_add(1);
    std::string json = fmt::format(R"({{"kind":"channel","channel":{},"index":{},"message":{}}})",
                                   channel, index, body);
    // deliver checks opened_at again on the main thread, dropping a message whose document changed
    // after send returned true.
    bridge->post_([self, view, opened_at, script = receive_script(json)]() mutable {
      if (auto b = self.lock()) b->deliver(view, opened_at, std::move(script));
    });
    return true;
  };
  return sink;
}

// Reads no view state and only posts; the view is looked up later by deliver on the main thread.
void Bridge::send_reply(ViewId view, std::uint64_t generation, std::uint64_t id,
                        const std::string& command, Answer answer) {
  auto build = [&](const Answer& a) {
    OrderedJson reply;
    reply["kind"] = "reply";
    reply["id"] = id;
    reply["ok"] = a.has_value();
    if (a) {
      reply["value"] = *a;
    } else {
      reply["error"] = a.error();
    }
    return script_json(reply);
  };
  std::string json = build(answer);
  // An oversized answer is replaced by an error reply with the same id, so the call still resolves
  // with a short text.
  if (json.size() > kMaxMessageBytes) {
    diag::line("Passerelle : réponse de {} trop volumineuse ({} octets), refusée", command, json.size());
    json = build(fail(too_large(json.size())));
  }
  std::weak_ptr<Bridge> self = weak_from_this();
  // Posted behind any channel messages the same thread sent earlier, which keeps them ahead of
  // this reply.
  post_([self, view, generation, script = receive_script(json)]() mutable {
    if (auto b = self.lock()) b->deliver(view, generation, std::move(script));
  });
}

bool Bridge::emit(std::string_view label, const std::string& name, const OrderedJson& payload) {
  return emit_to(std::string(label), name, payload);
}

bool Bridge::emit_all(const std::string& name, const OrderedJson& payload) {
  return emit_to(std::nullopt, name, payload);
}

void Bridge::observe_emits(std::function<void(const std::string& name)> observer) {
  emit_observer_ = std::move(observer);
}

bool Bridge::emit_to(std::optional<std::string> label, const std::string& name,
                     const OrderedJson& payload) {
  // The observer hears every emitted name, including one that is then refused for size.
  if (emit_observer_) emit_observer_(name);
  OrderedJson event;
  event["kind"] = "event";
  event["name"] = name;
  event["payload"] = payload;
  std::string json = script_json(event);
  if (json.size() > kMaxMessageBytes) {
    diag::line("Passerelle : événement « {} » trop volumineux ({} octets), non envoyé", name, json.size());
    return false;
  }
  std::weak_ptr<Bridge> self = weak_from_this();
  // Targets are chosen when the task runs on the main thread, from the views present then, so
  // views_ is never read on the emitting thread.
  post_([self, label = std::move(label), script = receive_script(json)]() {
    auto b = self.lock();
    if (!b) return;
    std::vector<ViewId> targets;
    for (const auto& [id, view] : b->views_) {
      if (!label || view.label == *label) targets.push_back(id);
    }
    // Events carry no generation, so deliver keeps them across documents.
    for (ViewId id : targets) b->deliver(id, std::nullopt, script);
  });
  return true;
}

void Bridge::deliver(ViewId view, std::optional<std::uint64_t> generation, std::string script) {
  auto it = views_.find(view);
  if (it == views_.end()) return;
  View& v = it->second;
  if (generation && *generation != v.generation->load()) return;  // for a document that is gone
  if (!v.ready) {
    v.queue.push_back({generation, std::move(script)});
    return;
  }
  v.outbox.push_back({generation, std::move(script)});
  // At most one flush is queued per view, and none while a batch is running, because the evaluated
  // callback flushes whatever remains.
  if (!v.flush_queued && !v.in_flight) {
    v.flush_queued = true;
    std::weak_ptr<Bridge> self = weak_from_this();
    post_([self, view] {
      if (auto b = self.lock()) b->flush(view);
    });
  }
}

void Bridge::flush(ViewId view) {
  auto it = views_.find(view);
  if (it == views_.end()) return;
  View& v = it->second;
  v.flush_queued = false;
  if (v.in_flight || v.outbox.empty()) return;
  std::string script;
  // Takes scripts while the batch stays under kBatchBytes, but always at least one: with scripts
  // of 40 KiB and 30 KiB the first goes alone, since 40 KiB + 1 + 30 KiB exceeds 64 KiB, and a
  // single 8 MiB script is sent by itself.
  while (!v.outbox.empty() && (script.empty() || script.size() + v.outbox.front().script.size() < kBatchBytes)) {
    script.append(v.outbox.front().script).push_back('\n');
    v.outbox.pop_front();
  }
  // in_flight records which document the batch was for, and only the callback for that same
  // document clears it and sends the next batch.
  const std::uint64_t document = v.generation->load();
  v.in_flight = document;
  std::weak_ptr<Bridge> self = weak_from_this();
  sink_.evaluate(view, script, [self, view, document] {
    auto b = self.lock();
    if (!b) return;
    auto found = b->views_.find(view);
    // After a commit or removal the callback does nothing; for a commit, the new document's ready
    // starts sending again.
    if (found == b->views_.end() || found->second.in_flight != document) return;
    found->second.in_flight.reset();
    b->flush(view);
  });
}

}  // namespace sorvel::host
