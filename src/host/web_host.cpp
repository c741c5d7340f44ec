#include "host/web_host.hpp"

#include <gdk/gdkx.h>
#include <glib-unix.h>
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>

#include "base/diag.hpp"
#include "base/paths.hpp"
#include "host/bootstrap.hpp"
#include "host/main_thread.hpp"
#include "host/web_host_impl.hpp"
#include "host/window_config.hpp"

namespace sorvel::host {
const TestProbe* test_probe = nullptr;

namespace {

constexpr const char* kScheme = "sorvel";
constexpr const char* kMessageHandler = "sorvel";

// The pages need nothing outside their own scheme: a script that found its way into one can
// neither run inline nor send anything anywhere.
constexpr const char* kContentPolicy =
    "default-src sorvel:; script-src sorvel:; style-src sorvel: 'unsafe-inline'; img-src sorvel:; "
    "font-src sorvel:; connect-src sorvel:; media-src sorvel:; object-src 'none'; frame-src 'none'; "
    "worker-src 'none'; base-uri 'none'; form-action 'none'";
// The same, for every load of the web views whatever started it (the page's policy does not
// bind the scripts that the host runs beside it): everything is blocked but our scheme.
constexpr const char* kLoadRules =
    R"([{"trigger":{"url-filter":".*"},"action":{"type":"block"}},)"
    R"({"trigger":{"url-filter":"^sorvel:"},"action":{"type":"ignore-previous-rules"}}])";

HostWindow* window_of(gpointer data) { return static_cast<HostWindow*>(data); }

// --- the page scheme ---

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* impl = static_cast<WebHost::Impl*>(data);
  std::string_view uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<Asset> asset;
  if (uri.starts_with(kPageOrigin)) asset = impl->context->assets->resolve(webkit_uri_scheme_request_get_path(request));
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Page introuvable : %s", uri.data());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* bytes = new std::string(std::move(asset->bytes));
  GBytes* body = g_bytes_new_with_free_func(bytes->data(), bytes->size(),
                                            [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(body);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(body)));
  std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy", kContentPolicy);
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes it
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(body);
}

// --- web view signals ---

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (uri != nullptr && std::string_view(uri).starts_with(kPageOrigin)) {
    webkit_policy_decision_use(decision);
  } else {
    diag::line("Fenêtres : navigation refusée dans « {} » vers {}", window_of(data)->label,
               uri != nullptr ? uri : "?");
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// No page uses script dialogs, and one of them, waiting for a user in a hidden window, would
// hold up every page of the shared web process. Each is answered at once as dismissed (a page
// that asks to be left is let go).
gboolean on_script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
  diag::line("Fenêtres : boîte de dialogue refusée dans « {} »", window_of(data)->label);
  if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) {
    webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
  }
  return TRUE;
}

bool all_loaded(const WebHost::Impl& host) {
  return std::all_of(host.windows.begin(), host.windows.end(), [](const auto& w) { return w.second->loaded; });
}

// Serving the pages at start-up decodes their assets: megabytes the heap keeps once freed,
// while the program then sleeps for hours. The pages' scripts load their parts for a few
// seconds after the loads end; the free memory goes back to the system after that.
void return_memory_after_start_up() {
  constexpr guint kAfterLoadSeconds = 5;
  g_timeout_add_seconds(kAfterLoadSeconds, [](gpointer) -> gboolean {
    (void)malloc_trim(0);
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  HostWindow* w = window_of(data);
  if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view);
    w->host->bridge->page_committed(w->id, uri != nullptr ? uri : "");
  } else if (event == WEBKIT_LOAD_FINISHED && !w->loaded) {
    w->loaded = true;
    auto waiters = std::move(w->on_loaded);
    for (auto& f : waiters) f();
    if (all_loaded(*w->host)) return_memory_after_start_up();
  }
}

// WebKit may end a page's process on its own before the first load finishes (seen on a loaded
// machine at start-up, with the windows still hidden) without telling the view that the process
// ended: the load just stops, and the window would stay blank for the whole session. The load
// stopping is noticed here; whether it finished is known only once the same dispatch has
// delivered its end, hence the check from the idle queue.
void on_is_loading(WebKitWebView* view, GParamSpec*, gpointer data) {
  if (webkit_web_view_is_loading(view) || window_of(data)->loaded) return;
  g_idle_add([](gpointer d) -> gboolean {
    HostWindow* w = window_of(d);
    if (!w->loaded && !webkit_web_view_is_loading(w->view)) {
      diag::line("Fenêtres : le chargement de « {} » s'est arrêté avant la fin, rechargement", w->label);
      webkit_web_view_load_uri(w->view, w->start_url.c_str());
    }
    return G_SOURCE_REMOVE;
  }, data);
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
  // A crashed page would leave the window blank for the rest of the session.
  diag::line("Fenêtres : la page de « {} » s'est arrêtée, rechargement", window_of(data)->label);
  webkit_web_view_reload(view);
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  HostWindow* w = window_of(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (!jsc_value_is_string(value)) {
    diag::line("Passerelle : message non textuel de la fenêtre « {} »", w->label);
    return;
  }
  char* text = jsc_value_to_string(value);
  w->host->bridge->receive(w->id, text);
  g_free(text);
}

// --- window signals ---

// A window lives as long as the application (its page, its bridge, the flows that show it):
// a close request that the handler lets through hides it, and never destroys it.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  HostWindow* w = window_of(data);
  if (w->host->close_handler && !w->host->close_handler(w->label)) return TRUE;  // kept
  gtk_widget_hide(w->window);
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  HostWindow* w = window_of(data);
  w->window = nullptr;
  w->view = nullptr;
  w->host->bridge->remove_view(w->id);
}

// The window's bounding shape: its whole area, or the rounded card of `w->card`, one band of
// rows per corner line so the arcs stay round at any size.
void apply_shape(HostWindow* w) {
  if (w->window == nullptr) return;
  if (!w->card || !w->card->cut) {
    gtk_widget_shape_combine_region(w->window, nullptr);
    return;
  }
  const int width = gtk_widget_get_allocated_width(w->window);
  const int height = gtk_widget_get_allocated_height(w->window);
  const int inset = std::max(0, static_cast<int>(w->card->inset));
  const int card_w = std::max(1, width - 2 * inset);
  const int card_h = std::max(1, height - 2 * inset);
  const int r = std::clamp(static_cast<int>(w->card->radius), 0, std::min(card_w, card_h) / 2);
  cairo_region_t* region = cairo_region_create();
  cairo_rectangle_int_t middle{inset, inset + r, card_w, card_h - 2 * r};
  cairo_region_union_rectangle(region, &middle);
  for (int row = 0; row < r; ++row) {
    const double dy = r - row - 0.5;
    const int cut = static_cast<int>(std::lround(r - std::sqrt(r * r - dy * dy)));
    cairo_rectangle_int_t top{inset + cut, inset + row, card_w - 2 * cut, 1};
    cairo_rectangle_int_t bottom{inset + cut, inset + card_h - 1 - row, card_w - 2 * cut, 1};
    cairo_region_union_rectangle(region, &top);
    cairo_region_union_rectangle(region, &bottom);
  }
  gtk_widget_shape_combine_region(w->window, region);
  cairo_region_destroy(region);
}

void on_size_allocate(GtkWidget*, GdkRectangle*, gpointer data) {
  HostWindow* w = window_of(data);
  if (w->card && w->card->cut) apply_shape(w);
}

// After the page's paint of a window kept to a card it is not cut to: the host's own paint of
// everything outside the card, so that none of the page's earlier paints shows there.
gboolean on_draw_around_card(GtkWidget* widget, cairo_t* cr, gpointer data) {
  HostWindow* w = window_of(data);
  if (!w->card || w->card->cut) return FALSE;
  const CardPlace place{gtk_widget_get_allocated_width(widget), gtk_widget_get_allocated_height(widget),
                        w->card->inset, w->card->radius};
  const int scale = std::max(1, gtk_widget_get_scale_factor(widget));
  if (!w->surround || w->surround_place != place || w->surround_scale != scale) {
    w->surround.reset(card_shadow(place, scale));
    w->surround_place = place;
    w->surround_scale = scale;
  }
  paint_around_card(cr, place, w->surround.get());
  return FALSE;
}

gboolean on_focus(GtkWidget*, GdkEventFocus* event, gpointer data) {
  HostWindow* w = window_of(data);
  w->host->bridge->emit(w->label, "sorvel://focus", OrderedJson(event->in != 0));
  return FALSE;
}

void apply_definition(GtkWindow* window, const WindowConfig& c) {
  gtk_window_set_title(window, c.title.c_str());
  gtk_window_set_role(window, c.label.c_str());
  gtk_window_set_default_size(window, static_cast<int>(c.width), static_cast<int>(c.height));
  GdkGeometry hints{};
  int mask = 0;
  if (c.min_width || c.min_height) {
    hints.min_width = static_cast<int>(c.min_width.value_or(1));
    hints.min_height = static_cast<int>(c.min_height.value_or(1));
    mask |= GDK_HINT_MIN_SIZE;
  }
  if (c.max_width || c.max_height) {
    hints.max_width = static_cast<int>(c.max_width.value_or(G_MAXINT16));
    hints.max_height = static_cast<int>(c.max_height.value_or(G_MAXINT16));
    mask |= GDK_HINT_MAX_SIZE;
  }
  if (mask != 0) gtk_window_set_geometry_hints(window, nullptr, &hints, static_cast<GdkWindowHints>(mask));
  gtk_window_set_resizable(window, c.resizable);
  gtk_window_set_deletable(window, c.closable);
  gtk_window_set_decorated(window, c.decorations);
  gtk_window_set_keep_above(window, c.always_on_top);
  gtk_window_set_skip_taskbar_hint(window, c.skip_taskbar);
  gtk_window_set_skip_pager_hint(window, c.skip_taskbar);
  gtk_window_set_focus_on_map(window, c.focus);
  gtk_window_set_accept_focus(window, c.focusable);
  if (c.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  if (c.transparent) {
    GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(window)));
    if (visual != nullptr) gtk_widget_set_visual(GTK_WIDGET(window), visual);
    gtk_widget_set_app_paintable(GTK_WIDGET(window), TRUE);
  }
}

GdkPixbuf* pixbuf_of(const RgbaImage& image) {
  auto* copy = new std::vector<std::uint8_t>(image.pixels);
  return gdk_pixbuf_new_from_data(
      copy->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(image.width),
      static_cast<int>(image.height), static_cast<int>(image.width * 4),
      [](guchar*, gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, copy);
}

// A hidden window has no size until it is first shown, and its page lays itself out in no
// room at all. Given its size now, the page lays out as it will show (a popup page can report
// its height before its first showing); being hidden, it still paints nothing.
void give_size_while_hidden(GtkWidget* window) {
  gtk_widget_realize(window);
  GtkRequisition natural{};
  gtk_widget_get_preferred_size(window, nullptr, &natural);
  int width = 0, height = 0;
  gtk_window_get_default_size(GTK_WINDOW(window), &width, &height);
  GtkAllocation size{0, 0, std::max(width, natural.width), std::max(height, natural.height)};
  gtk_widget_size_allocate(window, &size);
}

void create_window(WebHost::Impl& impl, const WindowConfig& c) {
  auto w = std::make_unique<HostWindow>();
  w->host = &impl;
  w->label = c.label;
  w->id = impl.bridge->add_view(c.label);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  std::string bootstrap = bootstrap_script(c.label, impl.context->version,
                                           test_probe != nullptr && test_probe->requested());
  WebKitUserScript* script = webkit_user_script_new(
      bootstrap.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-received::sorvel", G_CALLBACK(on_script_message), w.get());
  webkit_user_content_manager_register_script_message_handler(content, kMessageHandler);

  WebKitSettings* settings = webkit_settings_new();
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);  // never in a release build
#else
  webkit_settings_set_enable_developer_extras(settings, FALSE);
#endif
  webkit_settings_set_javascript_can_access_clipboard(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // A page that comes back from the page cache would run no bootstrap, and the bridge would
  // wait for it for ever: going back loads the page afresh.
  webkit_settings_set_enable_page_cache(settings, FALSE);

  // Every window after the first shares the first one's web process: our pages are small, and
  // a process of their own would cost as much memory again as the page itself.
  // A related view takes its web context from the view it is related to, and WebKit refuses
  // to be given both.
  if (impl.windows.empty()) {
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl.web_context,
                                           "user-content-manager", content, "settings", settings, nullptr));
  } else {
    w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", impl.windows.begin()->second->view,
                                           "user-content-manager", content, "settings", settings, nullptr));
  }
  g_object_unref(content);
  g_object_unref(settings);
  if (c.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w->view, &clear);
  }
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
  g_signal_connect(w->view, "create", G_CALLBACK(on_create), w.get());
  g_signal_connect(w->view, "script-dialog", G_CALLBACK(on_script_dialog), w.get());
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());
  g_signal_connect(w->view, "notify::is-loading", G_CALLBACK(on_is_loading), w.get());

  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  apply_definition(GTK_WINDOW(w->window), c);
  gtk_container_add(GTK_CONTAINER(w->window), GTK_WIDGET(w->view));
  gtk_widget_show(GTK_WIDGET(w->view));
  g_signal_connect(w->window, "delete-event", G_CALLBACK(on_delete), w.get());
  g_signal_connect(w->window, "destroy", G_CALLBACK(on_destroy), w.get());
  g_signal_connect(w->window, "focus-in-event", G_CALLBACK(on_focus), w.get());
  g_signal_connect(w->window, "focus-out-event", G_CALLBACK(on_focus), w.get());
  g_signal_connect(w->window, "size-allocate", G_CALLBACK(on_size_allocate), w.get());
  if (c.transparent) g_signal_connect_after(w->window, "draw", G_CALLBACK(on_draw_around_card), w.get());

  w->start_url = std::string(kPageOrigin) + c.url;
  if (c.visible) {
    gtk_widget_show(w->window);
  } else {
    give_size_while_hidden(w->window);
  }
  impl.windows.emplace(c.label, std::move(w));
}

// The pages load once the load rules are in place in every view; without them (a rule store
// that cannot be written), the pages' own policy still holds.
struct RulesWait {
  WebHost::Impl* impl;
  GCancellable* host_gone;
};

void on_load_rules(GObject* store, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RulesWait> wait(static_cast<RulesWait*>(data));
  GError* error = nullptr;
  WebKitUserContentFilter* rules =
      webkit_user_content_filter_store_save_finish(WEBKIT_USER_CONTENT_FILTER_STORE(store), result, &error);
  const bool gone = g_cancellable_is_cancelled(wait->host_gone);
  g_object_unref(wait->host_gone);
  if (gone) {
    if (error != nullptr) g_error_free(error);
    if (rules != nullptr) webkit_user_content_filter_unref(rules);
    return;
  }
  WebHost::Impl* impl = wait->impl;
  if (rules == nullptr) {
    diag::line("Fenêtres : règles de chargement indisponibles ({})", error != nullptr ? error->message : "?");
    if (error != nullptr) g_error_free(error);
  }
  for (auto& [_, w] : impl->windows) {
    if (w->view == nullptr) continue;
    if (rules != nullptr) webkit_user_content_manager_add_filter(webkit_web_view_get_user_content_manager(w->view), rules);
    webkit_web_view_load_uri(w->view, w->start_url.c_str());
  }
  if (rules != nullptr) webkit_user_content_filter_unref(rules);
}

void load_pages(WebHost::Impl& impl) {
  std::string folder = (paths::cache_home() / paths::kAppId / "webview" / "regles").string();
  impl.load_rules = webkit_user_content_filter_store_new(folder.c_str());
  GBytes* source = g_bytes_new_static(kLoadRules, std::strlen(kLoadRules));
  impl.loading = g_cancellable_new();
  auto* wait = new RulesWait{&impl, G_CANCELLABLE(g_object_ref(impl.loading))};
  webkit_user_content_filter_store_save(impl.load_rules, "pages", source, impl.loading, on_load_rules, wait);
  g_bytes_unref(source);
}

}  // namespace

HostWindow* WebHost::Impl::find(std::string_view label) const {
  auto it = windows.find(label);
  if (it == windows.end() || it->second->window == nullptr) return nullptr;
  return it->second.get();
}

HostWindow* WebHost::Impl::find(ViewId id) const {
  for (const auto& [_, w] : windows) {
    if (w->id == id && w->window != nullptr) return w.get();
  }
  return nullptr;
}

Result<std::unique_ptr<WebHost>> WebHost::create(const AppContext& context, Bridge::Dispatch dispatch) {
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) return fail("affichage X11 indisponible");
  bind_main_thread();
  g_set_application_name(context.product_name.c_str());

  auto impl = std::make_unique<Impl>();
  impl->context = &context;
  std::unique_ptr<WebHost> host(new WebHost(std::move(impl)));
  Impl& h = *host->impl_;

  HostCommands commands;
  commands.version = context.version;
  commands.write_text = [](const std::string& text) {
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(),
                           static_cast<gint>(text.size()));
  };
  h.bridge = Bridge::create(*host, context.permissions, std::move(commands), std::move(dispatch),
                            [](std::function<void()> work) { post(std::move(work)); });

  // WebKit's memory watch reads the whole system's memory figures every few seconds and, on a
  // busy machine, has every page collect its garbage again and again: our pages are small and
  // hidden most of the time, so the program is left asleep instead. (Asked before the first web
  // context exists; a value the user set stays.)
  g_setenv("WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR", "1", FALSE);
  // Our pages' scripts are small and run in short bursts (a summon, a click): the interpreter
  // draws the bar as fast as compiled code does, and the compilers' code and profiles cost the
  // web process about a tenth of its memory for the whole session.
  g_setenv("JSC_useJIT", "0", FALSE);
  std::string data = paths::webview_data_dir().string();
  std::string cache = paths::webview_cache_dir().string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  h.web_context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  webkit_web_context_register_uri_scheme(h.web_context, kScheme, on_scheme_request, &h, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(h.web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  if (context.default_window_icon) {
    GdkPixbuf* icon = pixbuf_of(*context.default_window_icon);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
  }
  for (const auto& definition : context.windows) create_window(h, definition);
  load_pages(h);
  if (test_probe != nullptr) test_probe->start(h);
  return host;
}

WebHost::WebHost(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WebHost::~WebHost() {
  if (impl_->probe != nullptr) {
    g_socket_service_stop(impl_->probe);
    g_object_unref(impl_->probe);
  }
  for (auto& [_, w] : impl_->windows) {
    if (w->window != nullptr) gtk_widget_destroy(w->window);
  }
  if (impl_->web_context != nullptr) g_object_unref(impl_->web_context);
  if (impl_->loading != nullptr) {
    g_cancellable_cancel(impl_->loading);
    g_object_unref(impl_->loading);
  }
  if (impl_->load_rules != nullptr) g_object_unref(impl_->load_rules);
}

Bridge& WebHost::bridge() { return *impl_->bridge; }

bool WebHost::show(std::string_view label) {
  HostWindow* w = impl_->find(label);
  if (w == nullptr) return false;
  gtk_widget_show(w->window);
  return true;
}

bool WebHost::hide(std::string_view label) {
  HostWindow* w = impl_->find(label);
  if (w == nullptr) return false;
  gtk_widget_hide(w->window);
  return true;
}

bool WebHost::unminimize(std::string_view label) {
  HostWindow* w = impl_->find(label);
  if (w == nullptr) return false;
  gtk_window_deiconify(GTK_WINDOW(w->window));
  return true;
}

bool WebHost::focus(std::string_view label) {
  HostWindow* w = impl_->find(label);
  if (w == nullptr) return false;
  // A request stamped with the server's time passes the window manager's focus-stealing check.
  GdkWindow* gdk_window = gtk_widget_get_window(w->window);
  guint32 time = gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window) ? gdk_x11_get_server_time(gdk_window)
                                                                         : GDK_CURRENT_TIME;
  gtk_window_present_with_time(GTK_WINDOW(w->window), time);
  gtk_widget_grab_focus(GTK_WIDGET(w->view));
  return true;
}

bool WebHost::present(std::string_view label) {
  return show(label) && unminimize(label) && focus(label);
}

bool WebHost::set_focusable(std::string_view label, bool focusable) {
  HostWindow* w = impl_->find(label);
  if (w == nullptr) return false;
  gtk_window_set_accept_focus(GTK_WINDOW(w->window), focusable);
  gtk_window_set_focus_on_map(GTK_WINDOW(w->window), focusable);
  return true;
}

bool WebHost::set_always_on_top(std::string_view label, bool on_top) {
  HostWindow* w = impl_->find(label);
  if (w == nullptr) return false;
  gtk_window_set_keep_above(GTK_WINDOW(w->window), on_top);
  return true;
}

bool WebHost::set_size(std::string_view label, double width, double height) {
  HostWindow* w = impl_->find(label);
  if (w == nullptr) return false;
  const int w_px = window_extent(width);
  const int h_px = window_extent(height);
  // A window that is not resizable keeps its size request as its minimum: set both, or it
  // can grow but never shrink.
  gtk_widget_set_size_request(w->window, w_px, h_px);
  gtk_window_resize(GTK_WINDOW(w->window), w_px, h_px);
  return true;
}

bool WebHost::set_position(std::string_view label, int x, int y) {
  HostWindow* w = impl_->find(label);
  if (w == nullptr) return false;
  // GTK places windows in logical pixels.
  int scale = std::max(1, gtk_widget_get_scale_factor(w->window));
  gtk_window_move(GTK_WINDOW(w->window), x / scale, y / scale);
  return true;
}

bool WebHost::set_card_shape(std::string_view label, std::optional<WindowCard> card) {
  HostWindow* w = impl_->find(label);
  if (w == nullptr) return false;
  if (w->card == card) return true;
  w->card = card;
  w->surround.reset();
  apply_shape(w);
  // Inside the card nothing needs to show through; an opaque page background also keeps WebKit
  // from piling its translucent colours up where it repaints over its earlier paint, and gives
  // the card's edge something to blend with.
  GdkRGBA background = w->card ? GdkRGBA{1, 1, 1, 1} : GdkRGBA{0, 0, 0, 0};
  webkit_web_view_set_background_color(w->view, &background);
  if (w->window != nullptr) gtk_widget_queue_draw(w->window);
  return true;
}

std::optional<unsigned long> WebHost::native_window(std::string_view label) const {
  HostWindow* w = impl_->find(label);
  if (w == nullptr) return std::nullopt;
  GdkWindow* gdk_window = gtk_widget_get_window(w->window);
  if (gdk_window == nullptr || !GDK_IS_X11_WINDOW(gdk_window)) return std::nullopt;
  return GDK_WINDOW_XID(gdk_window);
}

bool WebHost::exists(std::string_view label) const { return impl_->find(label) != nullptr; }

void WebHost::on_close_request(std::function<bool(const std::string&)> handler) {
  impl_->close_handler = std::move(handler);
}

int WebHost::run() {
  // The session's end (or an interrupt) ends the loop as the tray's quit does, so that what
  // runs after it (stopping the local engine) still happens.
  auto on_signal = [](gpointer data) -> gboolean {
    static_cast<WebHost*>(data)->quit(0);
    return G_SOURCE_CONTINUE;
  };
  guint term = g_unix_signal_add(SIGTERM, on_signal, this);
  guint interrupt = g_unix_signal_add(SIGINT, on_signal, this);
  gtk_main();
  g_source_remove(term);
  g_source_remove(interrupt);
  close_main_thread();
  return impl_->exit_code;
}

void WebHost::quit(int exit_code) {
  Impl* impl = impl_.get();
  auto stop = [impl, exit_code] {
    impl->exit_code = exit_code;
    gtk_main_quit();
  };
  if (on_main_thread()) {
    stop();
  } else {
    post(stop);
  }
}

void WebHost::evaluate(ViewId view, const std::string& script, std::function<void()> evaluated) {
  HostWindow* w = impl_->find(view);
  if (w == nullptr) {
    evaluated();
    return;
  }
  // WebKit answers every evaluation, with an error when the page went away before running it.
  auto* done = new std::function<void()>(std::move(evaluated));
  webkit_web_view_evaluate_javascript(
      w->view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void()>> done(static_cast<std::function<void()>*>(data));
        GError* error = nullptr;
        if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error)) {
          g_object_unref(value);
        }
        g_clear_error(&error);
        (*done)();
      },
      done);
}

}  // namespace sorvel::host
