// The page bridge with a fake page sink: routing by the view a message came from, permission
// refusals before any handler runs, one answer per call, channel numbering and order, events
// to one window or to all, the hold until a page is ready, escaping and the size bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/runtime.hpp"
#include "commands/registry.hpp"
#include "host/bridge.hpp"
#include "support/command_bed.hpp"
#include "support/deep_json.hpp"

namespace sorvel::host {
namespace {

// Each message reaches the page as a call of this function with one JSON text; received() strips
// this wrapper back off.
constexpr std::string_view kPrefix = "window.__SORVEL__.receive(";
constexpr std::string_view kSuffix = ");";
const std::string kPage = "sorvel://localhost/index.html";

struct FakeSink : PageSink {
  std::vector<std::pair<ViewId, std::string>> scripts;
  // The page runs each script at once, unless `holding`: then when the test says.
  bool holding = false;
  std::vector<std::function<void()>> running;
  // `evaluated` tells the bridge the page has finished the script. While `holding` is set it is
  // stored instead of called, so the test decides when the page is free again.
  void evaluate(ViewId view, const std::string& script, std::function<void()> evaluated) override {
    scripts.emplace_back(view, script);
    if (holding) {
      running.push_back(std::move(evaluated));
    } else {
      evaluated();
    }
  }

  std::vector<Json> received(ViewId view) const {
    std::vector<Json> out;
    for (const auto& [v, script] : scripts) {
      if (v != view) continue;
      // One message a line: a JSON text written for a script holds no line break.
      std::string_view rest(script);
      while (!rest.empty()) {
        std::string_view json = rest.substr(0, rest.find('\n'));
        // On the last message find gives npos, so json is the whole rest; min keeps remove_prefix
        // from going past its end.
        rest.remove_prefix(std::min(rest.size(), json.size() + 1));
        EXPECT_TRUE(json.starts_with(kPrefix) && json.ends_with(kSuffix)) << json.substr(0, 80);
        json.remove_prefix(kPrefix.size());
        json.remove_suffix(kSuffix.size());
        auto parsed = parse_json(json);
        EXPECT_TRUE(parsed.has_value()) << json.substr(0, 80);
        // An unparsable message still counts, as an empty Json, so the size checks see it.
        out.push_back(parsed.value_or(Json()));
      }
    }
    return out;
  }
};

// Stands in for the main thread's FIFO queue: work runs when the test drains it.
struct MainQueue {
  std::mutex mutex;
  std::deque<std::function<void()>> work;
  void post(std::function<void()> f) {
    std::lock_guard lock(mutex);
    work.push_back(std::move(f));
  }
  // Runs work until the queue is empty, including work posted by work already running. The lock is
  // released before each call so that posting from inside the call does not deadlock.
  void drain() {
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lock(mutex);
        if (work.empty()) return;
        next = std::move(work.front());
        work.pop_front();
      }
      next();
    }
  }
  // Runs the oldest piece of work alone.
  void step() {
    std::function<void()> next;
    {
      std::lock_guard lock(mutex);
      // On an empty queue the ASSERT returns from step() without running anything.
      ASSERT_FALSE(work.empty());
      next = std::move(work.front());
      work.pop_front();
    }
    next();
  }
};

// A call as the page writes it, its members in this order.
std::string invoke(std::uint64_t id, const std::string& cmd, const Json& args = Json::object()) {
  OrderedJson call;
  call["kind"] = "invoke";
  call["id"] = id;
  call["cmd"] = cmd;
  call["args"] = args;
  return dump_json(call);
}
// The message a page sends once it can take messages; until then the bridge holds what it has for
// that view.
const std::string kReady = R"({"kind":"ready"})";

class BridgeTest : public ::testing::Test {
 protected:
  BridgeTest() {
    using namespace commands;
    // `handled` counts runs of echo so tests can prove no handler ran. The answer echoes the text
    // and the calling window's label.
    registry.add({"echo", Runs::Inline, {{"text", Kind::Text}}, [this](const Invocation& call) -> Answer {
                    ++handled;
                    OrderedJson out;
                    out["text"] = call.args.text("text");
                    out["window"] = call.window;
                    return out;
                  }});
    registry.add({"big", Runs::Inline, {}, [](const Invocation&) -> Answer {
                    // One byte over the bound even before JSON quoting, so the answer cannot be
                    // sent.
                    return OrderedJson(std::string(kMaxMessageBytes + 1, 'a'));
                  }});
    // Runs as a task: 50 deltas plus "done" make 51 channel messages, and the reply comes after
    // them.
    registry.add({"stream", Runs::Task, {{"onEvent", Kind::Channel}}, [](const Invocation& call) -> Answer {
                    const auto& channel = call.args.channel("onEvent");
                    for (int i = 0; i < 50; ++i) channel.send(OrderedJson{{"type", "delta"}, {"n", i}});
                    channel.send(OrderedJson{{"type", "done"}});
                    return OrderedJson(nullptr);
                  }});
    registry.add({"inline_channel", Runs::Inline, {{"onEvent", Kind::Channel}},
                  [](const Invocation&) -> Answer { return OrderedJson(nullptr); }});
    // Grants names that have no handler (missing, twice, drop, drop_later) so those calls get past
    // the permission check. "secret" and "host:read_text" are granted to no window.
    auto permissions = Permissions::from_json(
        Json{{"windows", {"main", "popup"}},
             {"commands", {"host:version", "host:write_text", "echo", "big", "stream", "twice",
                           "drop", "drop_later", "missing", "inline_channel"}}});
    HostCommands host{"0.3.1", [this](const std::string& text) { clipboard.push_back(text); }};
    // Everything the bridge sends goes through `queue`, so it reaches the sink only when a test
    // drains or steps the queue.
    bridge = Bridge::create(sink, *permissions, host, [this](Call call) { dispatch(std::move(call)); },
                            [this](std::function<void()> f) { queue.post(std::move(f)); });
    main = open("main");
    popup = open("popup");
  }

  // Shutting the runtime down first lets running tasks end while the bridge, the registry and the
  // queue they use still exist.
  ~BridgeTest() override { runtime.shutdown(); }

  // A view showing our page, ready.
  ViewId open(const std::string& label, const std::string& uri = kPage) {
    // The order matters: add the view, commit a page at `uri`, then declare it ready.
    ViewId v = bridge->add_view(label);
    bridge->page_committed(v, uri);
    bridge->receive(v, kReady);
    return v;
  }

  // Three names are answered here to test the once-only rule: two answers, no answer, and a call
  // destroyed on another thread. All other names go to the registry.
  void dispatch(Call call) {
    if (call.name == "twice") {
      call.respond(OrderedJson("first"));
      call.respond(OrderedJson("second"));
    } else if (call.name == "drop") {
      // The call goes away without an answer.
    } else if (call.name == "drop_later") {
      // The call is moved into another thread and destroyed there without an answer; the bridge
      // must still answer for it.
      std::thread([c = std::move(call)] { (void)c; }).join();
    } else {
      registry.dispatch(ctx, std::move(call));
    }
  }

  // The one reply a view got, after the queue ran.
  Json reply(ViewId view) {
    // Replies are posted to the queue, so nothing reaches the sink before it is drained.
    queue.drain();
    auto got = sink.received(view);
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? Json() : got.back();
  }

  // Members are destroyed in reverse order, so the bridge goes before the queue and the sink that
  // its callbacks reach.
  FakeSink sink;
  MainQueue queue;
  testing::CommandBed bed;
  platform::Runtime& runtime = bed.runtime;
  commands::Registry registry;
  commands::Context ctx = bed.context();
  std::shared_ptr<Bridge> bridge;
  std::vector<std::string> clipboard;
  std::atomic<int> handled = 0;
  ViewId main = 0, popup = 0;
};

TEST_F(BridgeTest, ReplyGoesToTheCallingViewWithItsLabel) {
  bridge->receive(popup, invoke(7, "echo", {{"text", "salut"}}));
  // The reply carries the caller's id and the label of the view that sent the call.
  EXPECT_EQ(reply(popup), (Json{{"kind", "reply"}, {"id", 7}, {"ok", true},
                                {"value", {{"text", "salut"}, {"window", "popup"}}}}));
  EXPECT_TRUE(sink.received(main).empty());
}

TEST_F(BridgeTest, RefusalsComeBeforeAnyHandler) {
  struct Case {
    std::string label, uri, cmd;
  };
  // The refused cases are a label with no rights, a case mismatch, another site, a lookalike host,
  // and the file scheme for a host command.
  const std::vector<Case> cases = {
      {"other", kPage, "echo"},                         // no rights at all
      {"Popup", kPage, "echo"},                         // labels match exactly
      {"main", "https://example.com/", "echo"},         // not our page
      {"main", "sorvel://localhost.evil/", "echo"},
      {"main", "file:///index.html", "host:write_text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label + " " + c.uri + " " + c.cmd);
    sink.scripts.clear();
    ViewId v = open(c.label, c.uri);
    bridge->receive(v, invoke(1, c.cmd, {{"text", "x"}}));
    Json r = reply(v);
    EXPECT_EQ(r["ok"], false);
    EXPECT_NE(r["error"].get<std::string>().find("non autorisée"), std::string::npos);
  }
  // No handler ran, and no host write reached the clipboard.
  EXPECT_EQ(handled.load(), 0);
  EXPECT_TRUE(clipboard.empty());
}

TEST_F(BridgeTest, UnknownNamesGetTheUnknownCommandAnswer) {
  // Granted to no window, or granted but answered by no command; a near miss is no command.
  for (const std::string cmd : {"missing", "secret", "host:read_text", "Echo", "echo "}) {
    SCOPED_TRACE(cmd);
    sink.scripts.clear();
    bridge->receive(main, invoke(3, cmd, {{"text", "x"}}));
    Json r = reply(main);
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"], commands::unknown_command_error(cmd));
  }
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(BridgeTest, EveryCallAnswersExactlyOnce) {
  bridge->receive(main, invoke(1, "twice"));
  // Only the first answer is sent; reply() checks that a single message arrived.
  EXPECT_EQ(reply(main)["value"], "first");

  for (const char* dropping : {"drop", "drop_later"}) {
    sink.scripts.clear();
    bridge->receive(main, invoke(2, dropping));
    Json r = reply(main);
    EXPECT_EQ(r["id"], 2);
    EXPECT_EQ(r["ok"], false);
    // A call that ends unanswered gets this error with its own id.
    EXPECT_EQ(r["error"], std::string("La commande ") + dropping + " s'est terminée sans répondre.");
  }
}

TEST_F(BridgeTest, ChannelMessagesAreNumberedAndPrecedeTheAnswer) {
  // The page names channel 4 by this reference object; the handler sends through it.
  bridge->receive(main, invoke(9, "stream", {{"onEvent", {{"__sorvelChannel", 4}}}}));
  runtime.shutdown();  // the task has run to its end
  queue.drain();
  auto got = sink.received(main);
  // 52 = 50 deltas + "done" + the reply. Indices count from 0 within the channel, so "done" has
  // index 50.
  ASSERT_EQ(got.size(), 52u);
  for (std::size_t i = 0; i < 51; ++i) {
    EXPECT_EQ(got[i]["kind"], "channel");
    EXPECT_EQ(got[i]["channel"], 4);
    EXPECT_EQ(got[i]["index"], i);
  }
  EXPECT_EQ(got[50]["message"]["type"], "done");
  EXPECT_EQ(got[51], (Json{{"kind", "reply"}, {"id", 9}, {"ok", true}, {"value", nullptr}}));
}

TEST_F(BridgeTest, BadChannelReferenceRejectsTheCall) {
  // The refused references are a bare number, a negative channel id, and the wrong key.
  for (const Json& reference : {Json(4), Json{{"__sorvelChannel", -1}}, Json{{"channel", 4}}}) {
    sink.scripts.clear();
    bridge->receive(main, invoke(1, "inline_channel", {{"onEvent", reference}}));
    Json r = reply(main);
    EXPECT_EQ(r["ok"], false) << reference;
  }
}

TEST_F(BridgeTest, EventsToOneWindowOrToAll) {
  bridge->emit("main", "settings-changed", nullptr);
  bridge->emit("popup", "sorvel://focus", true);
  bridge->emit_all("engine-status", OrderedJson{{"state", "ready"}});
  // An event for a label with no view is dropped without error.
  bridge->emit("nobody", "x", 1);
  queue.drain();
  Json changed{{"kind", "event"}, {"name", "settings-changed"}, {"payload", nullptr}};
  Json focus{{"kind", "event"}, {"name", "sorvel://focus"}, {"payload", true}};
  Json status{{"kind", "event"}, {"name", "engine-status"}, {"payload", {{"state", "ready"}}}};
  // emit_all reaches each view, and each view keeps the order the events were emitted in.
  EXPECT_EQ(sink.received(main), (std::vector<Json>{changed, status}));
  EXPECT_EQ(sink.received(popup), (std::vector<Json>{focus, status}));
}

TEST_F(BridgeTest, MessagesWaitForReadyAndRepliesDoNotOutliveTheirDocument) {
  ViewId v = bridge->add_view("main");
  bridge->page_committed(v, kPage);
  bridge->receive(v, invoke(1, "echo", {{"text", "a"}}));  // before "ready": its reply waits
  bridge->emit("main", "first", 1);
  queue.drain();
  EXPECT_TRUE(sink.received(v).empty());

  bridge->receive(v, kReady);
  queue.drain();
  auto got = sink.received(v);
  ASSERT_EQ(got.size(), 2u);
  // Once ready, the held reply and event go out in arrival order.
  EXPECT_EQ(got[0]["id"], 1);
  EXPECT_EQ(got[1]["name"], "first");

  // A reply still waiting when the page is replaced is dropped; the event waits for the new page.
  sink.scripts.clear();
  bridge->receive(v, invoke(2, "echo", {{"text", "b"}}));
  bridge->page_committed(v, kPage);
  bridge->emit("main", "second", 2);
  queue.drain();
  bridge->receive(v, kReady);
  queue.drain();
  got = sink.received(v);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["name"], "second");
}

TEST_F(BridgeTest, WhatComesTogetherReachesThePageInOneScriptInOrder) {
  bridge->emit("main", "a", 1);
  bridge->emit("main", "b", 2);
  bridge->receive(main, invoke(3, "echo", {{"text", "c"}}));
  queue.drain();
  // Messages queued together for a view go out as one script of three lines.
  ASSERT_EQ(sink.scripts.size(), 1u);
  auto got = sink.received(main);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0]["name"], "a");
  EXPECT_EQ(got[1]["name"], "b");
  EXPECT_EQ(got[2]["id"], 3);

  // A page replaced while its batch waits: the event goes to the new page, the reply nowhere.
  sink.scripts.clear();
  bridge->emit("main", "d", 4);
  bridge->receive(main, invoke(5, "echo", {{"text", "e"}}));
  // Stepping the queue one piece at a time lets the page be replaced after the messages are queued
  // but before they are delivered.
  queue.step();
  queue.step();
  bridge->page_committed(main, kPage);
  queue.drain();
  EXPECT_TRUE(sink.scripts.empty());
  bridge->receive(main, kReady);
  queue.drain();
  got = sink.received(main);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["name"], "d");

  // What comes while the page runs a batch waits for it to end, then goes as the next batch.
  sink.scripts.clear();
  // While the first script is held, "g" and "h" wait; calling its completion sends them together
  // as the second script.
  sink.holding = true;
  bridge->emit("main", "f", 6);
  queue.drain();
  bridge->emit("main", "g", 7);
  bridge->emit("main", "h", 8);
  queue.drain();
  ASSERT_EQ(sink.scripts.size(), 1u);
  ASSERT_EQ(sink.running.size(), 1u);
  sink.running[0]();
  ASSERT_EQ(sink.scripts.size(), 2u);
  got = sink.received(main);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1]["name"], "g");
  EXPECT_EQ(got[2]["name"], "h");
  // A new document does not wait for what its last one was running.
  bridge->page_committed(main, kPage);
  bridge->receive(main, kReady);
  bridge->emit("main", "i", 9);
  queue.drain();
  // "i" is sent at once even though the old document's script never signalled completion, giving a
  // third script.
  EXPECT_EQ(sink.scripts.size(), 3u);
  // The stored completions are dropped without being called.
  sink.running.clear();
}

TEST_F(BridgeTest, AChannelOfAReplacedPageStopsSending) {
  // Keeps the channel beyond the handler, to send through it after the page changes.
  std::optional<commands::ChannelSink> kept;
  registry.add({"keep", commands::Runs::Inline, {{"onEvent", commands::Kind::Channel}},
                [&](const commands::Invocation& call) -> commands::Answer {
                  kept = call.args.channel("onEvent");
                  return OrderedJson(nullptr);
                }});
  auto permissions = Permissions::from_json(Json{{"windows", {"main"}}, {"commands", {"keep"}}});
  // This bridge has empty host commands and goes straight to the registry's handler.
  auto b = Bridge::create(sink, *permissions, {}, [&](Call c) { registry.invoke_handler(ctx, std::move(c)); },
                          [this](std::function<void()> f) { queue.post(std::move(f)); });
  ViewId v = b->add_view("main");
  b->page_committed(v, kPage);
  b->receive(v, kReady);
  b->receive(v, invoke(1, "keep", {{"onEvent", {{"__sorvelChannel", 1}}}}));
  ASSERT_TRUE(kept.has_value());
  // send reports whether the message can still go: true for the live page, false once the page is
  // replaced or the bridge is gone.
  EXPECT_TRUE(kept->send(OrderedJson(1)));
  b->page_committed(v, kPage);
  EXPECT_FALSE(kept->send(OrderedJson(2)));
  b.reset();
  EXPECT_FALSE(kept->send(OrderedJson(3)));
}

TEST_F(BridgeTest, ScriptsAreAsciiWhateverTheText) {
  // The text holds the two line-separator characters, non-ASCII letters and emoji, a script end
  // tag, a quote, a backslash and a newline. `invalid` is not valid UTF-8.
  const std::string text = "a\u2028b\u2029c é 😀 </script> \"q\" \\ \n";
  const std::string invalid = "x\xff\xfey";
  bridge->receive(main, invoke(1, "echo", {{"text", text}}));
  bridge->emit("main", "clip", OrderedJson(invalid));
  queue.drain();
  for (const auto& [_, script] : sink.scripts) {
    // Every byte must be ASCII, so all non-ASCII text is written as escapes.
    for (unsigned char c : script) ASSERT_LT(c, 0x80) << script;
    // A line break only ends a message: none comes from the text.
    for (auto at = script.find('\n'); at != std::string::npos; at = script.find('\n', at + 1)) {
      EXPECT_TRUE(at + 1 == script.size() || script.compare(at + 1, kPrefix.size(), kPrefix) == 0) << script;
    }
  }
  auto got = sink.received(main);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["value"]["text"], text);
  // Each invalid byte comes out as U+FFFD, so two bad bytes give two replacement characters.
  EXPECT_EQ(got[1]["payload"], "x\uFFFD\uFFFDy");
  // U+2028 is written as an escape rather than as raw bytes.
  EXPECT_NE(sink.scripts[0].second.find("\\u2028"), std::string::npos);
}

TEST_F(BridgeTest, OversizedMessagesAreRefusedNotSent) {
  bridge->receive(main, invoke(1, "big"));
  Json r = reply(main);
  EXPECT_EQ(r["ok"], false);
  EXPECT_NE(r["error"].get<std::string>().find("trop volumineux"), std::string::npos);

  sink.scripts.clear();
  // A string of exactly kMaxMessageBytes characters grows past the bound once quoted and wrapped
  // as an event, so it is dropped.
  bridge->emit("main", "huge", OrderedJson(std::string(kMaxMessageBytes, 'b')));
  queue.drain();
  EXPECT_TRUE(sink.scripts.empty());
}

TEST_F(BridgeTest, HostCommands) {
  bridge->receive(popup, invoke(1, "host:version"));
  EXPECT_EQ(reply(popup)["value"], "0.3.1");

  sink.scripts.clear();
  // A null label is accepted; the text reaches the clipboard and the answer is null.
  bridge->receive(popup, invoke(2, "host:write_text", {{"text", "copié"}, {"label", nullptr}}));
  EXPECT_EQ(reply(popup)["value"], nullptr);
  EXPECT_EQ(clipboard, std::vector<std::string>{"copié"});

  sink.scripts.clear();
  // A number as text is refused, and the clipboard keeps only the one earlier entry.
  bridge->receive(popup, invoke(3, "host:write_text", {{"text", 5}}));
  EXPECT_EQ(reply(popup)["ok"], false);
  EXPECT_EQ(clipboard.size(), 1u);
}

TEST_F(BridgeTest, MalformedMessages) {
  // Without a usable id nothing can be answered: the message is dropped.
  for (const char* text : {"not json", "[]", R"({"id":1})", R"({"kind":"invoke","cmd":"echo"})",
                           R"({"kind":"invoke","id":-1,"cmd":"echo"})", R"({"kind":"other"})"}) {
    bridge->receive(main, text);
  }
  queue.drain();
  EXPECT_TRUE(sink.received(main).empty());

  // With an id, a bad shape is answered.
  bridge->receive(main, R"({"kind":"invoke","id":4,"cmd":"echo","args":[1]})");
  Json r = reply(main);
  EXPECT_EQ(r["id"], 4);
  EXPECT_EQ(r["ok"], false);

  // A key named twice, in the arguments or deeper, never lets its last value through.
  for (const char* text : {R"({"kind":"invoke","id":5,"cmd":"echo","args":{"text":"a","text":"b"}})",
                           R"({"kind":"invoke","id":5,"cmd":"echo","args":{"r":{"skill":"a","skill":"b"}}})"}) {
    SCOPED_TRACE(text);
    sink.scripts.clear();
    bridge->receive(main, text);
    r = reply(main);
    EXPECT_EQ(r["id"], 5);
    EXPECT_EQ(r["ok"], false);
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("Appel invalide de echo : clé en double : « "))
        << r["error"];
  }
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(BridgeTest, AMessageThatCannotBeReadIsStillAnsweredWhenItNamesItsCall) {
  const std::string whole = invoke(6, "echo", {{"text", "une phrase assez longue"}});
  // JSON.stringify writes a lone surrogate as an escape that a strict reader refuses.
  const std::string lone = R"({"kind":"invoke","id":6,"cmd":"echo","args":{"text":"a\ud83d b"}})";
  std::string oversized = R"({"kind":"invoke","id":6,"cmd":"echo","args":{"text":")";
  oversized.append(kMaxMessageBytes, 'a').append(R"("}})");
  struct Case {
    std::string name, text, error;
  };
  const std::vector<Case> cases = {
      {"cut short", whole.substr(0, whole.size() - 5), "Appel illisible de echo : texte JSON invalide."},
      {"cut in the arguments' name", whole.substr(0, whole.find("args") + 2),
       "Appel illisible de echo : texte JSON invalide."},
      {"lone surrogate", lone, "Appel illisible de echo : texte JSON invalide."},
      {"oversized", oversized,
       fmt::format("Appel illisible de echo : message trop volumineux ({} octets, au plus {}).",
                   oversized.size(), kMaxMessageBytes)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink.scripts.clear();
    bridge->receive(main, c.text);
    EXPECT_EQ(reply(main), (Json{{"kind", "reply"}, {"id", 6}, {"ok", false}, {"error", c.error}}));
  }
  // Cut before its id, a call cannot be answered: nothing is sent, nothing runs.
  sink.scripts.clear();
  // The text ends just after the "id" key, before its value, so there is no id to answer.
  bridge->receive(main, whole.substr(0, whole.find("\"id\"") + 4));
  queue.drain();
  EXPECT_TRUE(sink.received(main).empty());
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(BridgeTest, ADeeplyNestedCallReachesNoHandlerAndTheNextCallIsAnswered) {
  const std::string deep = R"({"kind":"invoke","id":1,"cmd":"echo","args":{"text":"x","n":)" +
                           testing::nested_arrays() + "}}";
  bridge->receive(main, deep);
  bridge->receive(main, invoke(2, "echo", {{"text", "après"}}));
  queue.drain();
  auto got = sink.received(main);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.front(), (Json{{"kind", "reply"}, {"id", 1}, {"ok", false},
                               {"error", "Appel illisible de echo : texte JSON invalide."}}));
  EXPECT_EQ(got.back(), (Json{{"kind", "reply"}, {"id", 2}, {"ok", true},
                              {"value", {{"text", "après"}, {"window", "main"}}}}));
  EXPECT_EQ(handled.load(), 1);
}

}  // namespace
}  // namespace sorvel::host
