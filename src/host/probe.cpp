// Test harness. When the environment variable SORVEL_TEST_PROBE names a socket path, the host
// listens there for one-line JSON requests, one per connection, and answers one line:
//   {"window": "main", "script": "document.title"} -> {"ok": true, "value": <JSON of the result>}
//   {"window": "main", "script": "…", "world": "page"} -> the same, in the page's own world
//   {"window": "main", "wait": "load"}             -> {"ok": true, "value": true} once the
//                                                     window's first page load has finished
//                                                     and its page can take calls
//   {"window": "popup", "sent": "sorvel-summon"}   -> {"ok": true, "value": <ms since 1970 of
//                                                     the last emit of that event, or null>}
// Under the harness the pages know it (`window.__SORVEL__.probe`) and note when they have
// painted, so that a benchmark can time an event from its emit to the frame that shows it.
// Scripts run in a script world of their own, beside the page's: they see and change the page's
// document, so through it (a button pressed, a script element added) they reach whatever the
// page reaches, the bridge and every command the window is granted. Anyone who can open the
// socket drives the program as its pages do: this file is linked only into the test build of
// the program, never into the one that is installed.

#include <gio/gunixsocketaddress.h>

#include <mutex>
#include <string_view>

#include "base/diag.hpp"
#include "base/json.hpp"
#include "base/paths.hpp"
#include "host/web_host_impl.hpp"

namespace sorvel::host {
namespace {

// When each event was last emitted, in ms since 1970; written from any emitting thread.
std::mutex sent_mutex;
std::map<std::string, double, std::less<>> sent_at;

Json last_sent(const std::string& name) {
  std::lock_guard lock(sent_mutex);
  auto it = sent_at.find(name);
  return it == sent_at.end() ? Json(nullptr) : Json(it->second);
}

struct Exchange {
  WebHost::Impl* host;
  GSocketConnection* connection;
  GDataInputStream* input;
};

void answer(Exchange* x, const Json& reply) {
  std::string line = dump_json(reply) + "\n";
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(x->connection));
  g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
  g_io_stream_close(G_IO_STREAM(x->connection), nullptr, nullptr);
  g_object_unref(x->input);
  g_object_unref(x->connection);
  delete x;
}

void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) {
  auto* x = static_cast<Exchange*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (value == nullptr) {
    Json reply{{"ok", false}, {"error", error != nullptr ? error->message : "?"}};
    if (error != nullptr) g_error_free(error);
    answer(x, reply);
    return;
  }
  Json v = nullptr;
  if (!jsc_value_is_undefined(value)) {
    char* json = jsc_value_to_json(value, 0);
    if (json != nullptr) {
      if (auto parsed = parse_json(json)) v = std::move(*parsed);
      g_free(json);
    }
  }
  g_object_unref(value);
  answer(x, Json{{"ok", true}, {"value", v}});
}

// A page can take calls once its module has put its receiver in place of the bootstrap's
// stand-in: until then a reply to a call made from the page's world is kept for the module,
// which drops what it did not ask. Asked in the page's world, where that receiver lives, until
// it holds.
constexpr std::string_view kCanTakeCalls =
    "(() => { const b = window.__SORVEL__; return !!b && b.receive !== b.keep; })()";
constexpr guint kRecheckMs = 20;

struct LoadWait {
  Exchange* x;
  HostWindow* w;
};

void ask_can_take_calls(LoadWait* wait);

void on_can_take_calls(GObject* source, GAsyncResult* result, gpointer data) {
  auto* wait = static_cast<LoadWait*>(data);
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, nullptr);
  const bool can = value != nullptr && jsc_value_is_boolean(value) && jsc_value_to_boolean(value);
  if (value != nullptr) g_object_unref(value);
  if (can) {
    answer(wait->x, Json{{"ok", true}, {"value", true}});
    delete wait;
    return;
  }
  g_timeout_add(kRecheckMs, [](gpointer d) -> gboolean {
    ask_can_take_calls(static_cast<LoadWait*>(d));
    return G_SOURCE_REMOVE;
  }, wait);
}

void ask_can_take_calls(LoadWait* wait) {
  webkit_web_view_evaluate_javascript(wait->w->view, kCanTakeCalls.data(), static_cast<gssize>(kCanTakeCalls.size()),
                                      nullptr, nullptr, nullptr, on_can_take_calls, wait);
}

void on_line(GObject* source, GAsyncResult* result, gpointer data) {
  auto* x = static_cast<Exchange*>(data);
  gsize length = 0;
  char* line = g_data_input_stream_read_line_finish_utf8(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
  auto request = parse_json(line != nullptr ? std::string_view(line, length) : std::string_view());
  g_free(line);
  if (!request || !request->is_object() || !request->value("window", Json()).is_string()) {
    answer(x, Json{{"ok", false}, {"error", "requête illisible"}});
    return;
  }
  HostWindow* w = x->host->find(request->at("window").get<std::string>());
  if (w == nullptr) {
    answer(x, Json{{"ok", false}, {"error", "fenêtre inconnue"}});
    return;
  }
  if (request->value("wait", "") == "load") {
    auto* wait = new LoadWait{x, w};
    if (w->loaded) {
      ask_can_take_calls(wait);
    } else {
      w->on_loaded.push_back([wait] { ask_can_take_calls(wait); });
    }
    return;
  }
  if (request->contains("sent")) {
    const Json& name = request->at("sent");
    answer(x, name.is_string() ? Json{{"ok", true}, {"value", last_sent(name.get<std::string>())}}
                               : Json{{"ok", false}, {"error", "requête illisible"}});
    return;
  }
  std::string script = request->value("script", "");
  // The page's own world when asked: a test that stands where the page's module stands (its
  // receiver, its calls) cannot get there through a script element, which the pages' content
  // policy refuses.
  const char* world = request->value("world", "") == "page" ? nullptr : "sorvel-probe";
  webkit_web_view_evaluate_javascript(w->view, script.data(), static_cast<gssize>(script.size()),
                                      world, nullptr, nullptr, on_evaluated, x);
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer data) {
  auto* x = new Exchange{static_cast<WebHost::Impl*>(data), G_SOCKET_CONNECTION(g_object_ref(connection)),
                         g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)))};
  g_data_input_stream_read_line_async(x->input, G_PRIORITY_DEFAULT, nullptr, on_line, x);
  return TRUE;
}

bool test_probe_requested() {
  auto path = paths::env_text("SORVEL_TEST_PROBE");
  return path && !path->empty();
}

void start_test_probe(WebHost::Impl& host) {
  if (!test_probe_requested()) return;
  auto path = paths::env_text("SORVEL_TEST_PROBE");
  host.bridge->observe_emits([](const std::string& name) {
    std::lock_guard lock(sent_mutex);
    sent_at[name] = static_cast<double>(g_get_real_time()) / 1000.0;
  });
  GSocketAddress* address = g_unix_socket_address_new(path->c_str());
  host.probe = g_socket_service_new();
  GError* error = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(host.probe), address, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error)) {
    diag::line("Sonde de test : {}", error->message);
    g_error_free(error);
  }
  g_object_unref(address);
  g_signal_connect(host.probe, "incoming", G_CALLBACK(on_incoming), &host);
  g_socket_service_start(host.probe);
}

const TestProbe kProbe{test_probe_requested, start_test_probe};

// Set before main runs: the probe is there for as long as this file is linked in.
[[maybe_unused]] const bool registered = (test_probe = &kProbe, true);

}  // namespace

}  // namespace sorvel::host
