// The page bridge's reader of what a page posts. Input: messages separated by NUL bytes, sent
// by the main window's page once it is ready. Whatever they hold: only granted commands reach
// the application, each with an object of arguments; no call is answered twice; every script
// sent to the page is ASCII and carries one JSON message.
#include <set>
#include <string>

#include "host/bridge.hpp"
#include "support/fuzz.hpp"

using namespace sorvel;
using namespace sorvel::host;

namespace {

constexpr std::string_view kPrefix = "window.__SORVEL__.receive(";
constexpr std::string_view kSuffix = ");";
const std::set<std::string> kGranted = {"host:version", "host:write_text", "echo", "run"};

struct Sink : PageSink {
  int replies = 0;
  void evaluate(ViewId, const std::string& script) override {
    fuzz::check(script.starts_with(kPrefix) && script.ends_with(kSuffix), "un script appelle la page");
    const std::string_view json =
        std::string_view(script).substr(kPrefix.size(), script.size() - kPrefix.size() - kSuffix.size());
    for (unsigned char c : json) fuzz::check(c < 0x80, "un script est en ASCII");
    auto message = parse_json(json);
    fuzz::check(message.has_value() && message->is_object(), "un script porte un message JSON");
    if ((*message)["kind"] == "reply") ++replies;
  }
};

}  // namespace

SORVEL_FUZZ_TARGET {
  Sink sink;
  Json table = {{"windows", {"main"}}, {"commands", kGranted}};
  auto permissions = Permissions::from_json(table);
  fuzz::check(permissions.has_value(), "table des droits lue");
  auto bridge = Bridge::create(
      sink, *permissions, HostCommands{"1.0.0", [](const std::string&) {}},
      [](Call call) {
        fuzz::check(kGranted.contains(call.name) && call.window == "main", "seul un appel permis passe");
        fuzz::check(call.args.is_object(), "les arguments sont un objet");
        call.respond(OrderedJson(call.args.size()));
      },
      [](std::function<void()> work) { work(); });
  const ViewId view = bridge->add_view("main");
  bridge->page_committed(view, "sorvel://localhost/index.html");
  bridge->receive(view, R"({"kind":"ready"})");
  std::string_view rest = fuzz::as_text(data, size);
  while (!rest.empty()) {
    auto [message, next] = fuzz::split_at(rest, '\0');
    sink.replies = 0;
    bridge->receive(view, message);
    fuzz::check(sink.replies <= 1, "un appel a une seule réponse");
    rest = next;
  }
  return 0;
}
