// The page bridge's reader of what a page posts, and the channels a call opens. Input:
// messages separated by NUL bytes, sent by the main window's page once it is ready; a message
// "\x01" is a new document of the same page (the channels opened so far then belong to the
// earlier one), "\x02" has every channel of the current document send once more. The handler
// of "run" opens the channel its "onEvent" names and sends on it each item of its "messages"
// (its arguments when there is no such array) before it answers.
// Whatever the messages hold: only granted commands reach the application, each with an object
// of arguments; no call is answered twice; every script sent to the page is ASCII and carries
// one JSON message; a channel opens exactly for a channel reference; each channel message
// arrives once, in the order sent, numbered from 0 on its channel, as it was sent, before the
// answer of the run that sent it; a channel of an earlier document sends nothing.
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "host/bridge.hpp"
#include "support/fuzz.hpp"

using namespace sorvel;
using namespace sorvel::host;

namespace {

constexpr std::string_view kPrefix = "window.__SORVEL__.receive(";
constexpr std::string_view kSuffix = ");";
const std::set<std::string> kGranted = {"host:version", "host:write_text", "echo", "run"};

struct Sent {
  std::uint64_t channel;
  std::uint64_t index;
  Json message;
};

struct Open {
  std::uint64_t channel;
  std::uint64_t sent = 0;
  ChannelSink sink;
};

// What the page should see, and the work queued to the main thread.
struct Page : PageSink {
  int replies = 0;
  std::deque<Sent> expected;  // channel messages sent and not yet seen, in order
  std::deque<std::function<void()>> posted;

  // A batch of messages, one a line; the page runs it at once.
  void evaluate(ViewId, const std::string& batch, std::function<void()> evaluated) override {
    fuzz::check(batch.ends_with('\n'), "un lot de messages finit sa dernière ligne");
    std::string_view rest(batch);
    while (!rest.empty()) {
      const std::string_view script = rest.substr(0, rest.find('\n'));
      rest.remove_prefix(script.size() + 1);
      see(script);
    }
    evaluated();
  }

  void see(std::string_view script) {
    fuzz::check(script.starts_with(kPrefix) && script.ends_with(kSuffix), "un script appelle la page");
    const std::string_view json = script.substr(kPrefix.size(), script.size() - kPrefix.size() - kSuffix.size());
    for (unsigned char c : json) fuzz::check(c < 0x80, "un script est en ASCII");
    auto message = parse_json(json);
    fuzz::check(message.has_value() && message->is_object(), "un script porte un message JSON");
    const Json& kind = (*message)["kind"];
    if (kind == "reply") {
      ++replies;
      fuzz::check(expected.empty(), "les messages d'un canal arrivent avant la réponse");
    } else if (kind == "channel") {
      fuzz::check(!expected.empty(), "un message de canal a été envoyé");
      const Sent& next = expected.front();
      fuzz::check((*message)["channel"] == next.channel && (*message)["index"] == next.index,
                  "les messages d'un canal arrivent dans l'ordre, numérotés");
      fuzz::check((*message)["message"] == next.message, "un message de canal arrive tel qu'envoyé");
      expected.pop_front();
    }
  }

  void run_posted() {
    while (!posted.empty()) {
      auto work = std::move(posted.front());
      posted.pop_front();
      work();
    }
  }
};

// A reference the page's host module writes for a channel: {"__sorvelChannel": <id>}.
std::optional<std::uint64_t> channel_reference(const Json& value) {
  if (!value.is_object() || value.size() != 1) return std::nullopt;
  auto it = value.find("__sorvelChannel");
  if (it == value.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) return it->get<std::uint64_t>();
  return std::nullopt;
}

struct Channels {
  Page& page;
  std::vector<Open> current;
  std::vector<ChannelSink> earlier;

  void send(Open& open, Json message) {
    page.expected.push_back({open.channel, open.sent++, message});
    fuzz::check(open.sink.send(OrderedJson(message)), "un canal de la page en cours envoie");
  }

  void run(Call& call) {
    auto reference = call.args.find("onEvent");
    if (reference == call.args.end()) {
      call.respond(fail("canal manquant"));
      return;
    }
    const auto id = channel_reference(*reference);
    auto sink = call.open_channel(*reference);
    fuzz::check(sink.has_value() == id.has_value(), "un canal s'ouvre pour une référence de canal");
    if (!sink) {
      call.respond(fail(sink.error()));
      return;
    }
    Open& open = current.emplace_back(Open{*id, 0, std::move(*sink)});
    auto messages = call.args.find("messages");
    if (messages != call.args.end() && messages->is_array()) {
      for (const Json& message : *messages) send(open, message);
    } else {
      send(open, call.args);
    }
    call.respond(OrderedJson(open.sent));
  }

  void send_again() {
    for (Open& open : current) send(open, Json{{"encore", open.sent}});
  }

  // The page moves to a new document while the channels of the old one still send: what they
  // sent before is dropped, and they send nothing after.
  void new_document(Bridge& bridge, ViewId view) {
    for (Open& open : current) (void)open.sink.send(OrderedJson("avant"));
    bridge.page_committed(view, "sorvel://localhost/index.html");
    page.run_posted();
    for (Open& open : current) {
      fuzz::check(!open.sink.send(OrderedJson("après")), "un canal d'un document quitté n'envoie plus");
      earlier.push_back(std::move(open.sink));
    }
    current.clear();
    bridge.receive(view, R"({"kind":"ready"})");
    for (ChannelSink& sink : earlier) {
      fuzz::check(!sink.send(OrderedJson("prêt")), "un canal d'un document quitté n'envoie plus");
    }
  }
};

}  // namespace

SORVEL_FUZZ_TARGET {
  Page page;
  Channels channels{page, {}, {}};
  Json table = {{"windows", {"main"}}, {"commands", kGranted}};
  auto permissions = Permissions::from_json(table);
  fuzz::check(permissions.has_value(), "table des droits lue");
  auto bridge = Bridge::create(
      page, *permissions, HostCommands{"1.0.0", [](const std::string&) {}},
      [&](Call call) {
        fuzz::check(kGranted.contains(call.name) && call.window == "main", "seul un appel permis passe");
        fuzz::check(call.args.is_object(), "les arguments sont un objet");
        if (call.name == "run") {
          channels.run(call);
        } else {
          call.respond(OrderedJson(call.args.size()));
        }
      },
      [&](std::function<void()> work) { page.posted.push_back(std::move(work)); });
  const ViewId view = bridge->add_view("main");
  bridge->page_committed(view, "sorvel://localhost/index.html");
  bridge->receive(view, R"({"kind":"ready"})");
  page.run_posted();
  std::string_view rest = fuzz::as_text(data, size);
  while (!rest.empty()) {
    auto [message, next] = fuzz::split_at(rest, '\0');
    page.replies = 0;
    if (message == "\x01") {
      channels.new_document(*bridge, view);
    } else if (message == "\x02") {
      channels.send_again();
    } else {
      bridge->receive(view, message);
    }
    page.run_posted();
    fuzz::check(page.replies <= 1, "un appel a une seule réponse");
    fuzz::check(page.expected.empty(), "chaque message de canal arrive");
    rest = next;
  }
  return 0;
}
