/*
 * Stands in for the application's windows during desktop tests: a GTK main window and an
 * undecorated, always-on-top popup, created and destroyed on the GTK loop. Every window call goes
 * through on_loop. Events sent to the page are recorded in a mutex-guarded list instead of being
 * delivered. Each emit wakes the callers blocked in wait_sent.
 */
#include "e2e/desktop_gtk_windows.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cmath>

namespace sorvel::testing {

// When the calling thread already owns the default GLib main context, the work runs directly
// instead of going through loop_.call. This covers calls made from inside loop callbacks.
template <class F>
void GtkWindows::on_loop(F work) {
  if (g_main_context_is_owner(g_main_context_default())) {
    work();
  } else {
    loop_.call([&] { work(); });
  }
}

GtkWindows::GtkWindows(GtkLoop& loop) : loop_(loop) {
  loop_.call([this] {
    GtkWidget* main = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(main), "sorvel");
    gtk_window_set_default_size(GTK_WINDOW(main), 800, 600);
    main_ = main;
    GtkWidget* popup = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(popup), "sorvel");
    gtk_window_set_decorated(GTK_WINDOW(popup), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(popup), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(popup), TRUE);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(popup), TRUE);
    gtk_widget_set_app_paintable(popup, TRUE);
    GdkScreen* screen = gtk_widget_get_screen(popup);
    // When the screen offers an RGBA visual, the popup uses it so it can be drawn with
    // transparency. Otherwise it keeps the default visual.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen)) gtk_widget_set_visual(popup, rgba);
    gtk_widget_set_size_request(popup, 600, 360);
    popup_ = popup;
  });
}

GtkWindows::~GtkWindows() {
  loop_.call([this] {
    gtk_widget_destroy(GTK_WIDGET(main_));
    gtk_widget_destroy(GTK_WIDGET(popup_));
  });
}

// Only "main" and "popup" name windows; any other label gives null, and exists reports false for
// it.
void* GtkWindows::window(std::string_view label) {
  if (label == "main") return main_;
  if (label == "popup") return popup_;
  return nullptr;
}

bool GtkWindows::exists(std::string_view label) { return window(label) != nullptr; }

void GtkWindows::show(std::string_view label) {
  on_loop([&] { gtk_widget_show(GTK_WIDGET(window(label))); });
}

void GtkWindows::hide(std::string_view label) {
  on_loop([&] { gtk_widget_hide(GTK_WIDGET(window(label))); });
}

void GtkWindows::unminimize(std::string_view label) {
  on_loop([&] { gtk_window_deiconify(GTK_WINDOW(window(label))); });
}

void GtkWindows::focus(std::string_view label) {
  on_loop([&] { gtk_window_present(GTK_WINDOW(window(label))); });
}

void GtkWindows::set_focusable(std::string_view label, bool focusable) {
  on_loop([&] {
    gtk_window_set_accept_focus(GTK_WINDOW(window(label)), focusable);
    gtk_window_set_focus_on_map(GTK_WINDOW(window(label)), focusable);
  });
}

void GtkWindows::set_always_on_top(std::string_view label, bool on_top) {
  on_loop([&] { gtk_window_set_keep_above(GTK_WINDOW(window(label)), on_top); });
}

void GtkWindows::set_size(std::string_view label, double width, double height) {
  on_loop([&] {
    GtkWidget* w = GTK_WIDGET(window(label));
    // Sizes are rounded to the nearest pixel, so 271.5 becomes 272. The size request pins the
    // non-resizable popup to this size, and resize applies it at once.
    int pw = static_cast<int>(std::lround(width)), ph = static_cast<int>(std::lround(height));
    gtk_widget_set_size_request(w, pw, ph);
    gtk_window_resize(GTK_WINDOW(w), pw, ph);
  });
}

void GtkWindows::set_position(std::string_view label, int x, int y) {
  on_loop([&] {
    GtkWindow* w = GTK_WINDOW(window(label));
    // Coordinates are divided by the scale factor using integer division: at scale 2, x = 645
    // becomes 322.
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w));
    gtk_window_move(w, x / scale, y / scale);
  });
}

std::optional<platform::WindowId> GtkWindows::native_window(std::string_view label) {
  std::optional<platform::WindowId> id;
  on_loop([&] {
    // A window that has not been realized yet has no GdkWindow, so the result stays empty.
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window(label)));
    if (gdk != nullptr) id = gdk_x11_window_get_xid(gdk);
  });
  return id;
}

bool GtkWindows::emit(std::string_view label, std::string_view event, const OrderedJson& payload) {
  // This measures the serialized payload. Above refuse_above, nothing is recorded or notified and
  // false is returned, like a page refusing an oversized message.
  if (payload.dump().size() > refuse_above) return false;
  std::lock_guard lock(mutex_);
  sent_.push_back({std::string(label), std::string(event), payload, std::chrono::steady_clock::now()});
  changed_.notify_all();
  return true;
}

std::vector<SentEvent> GtkWindows::sent(const std::string& name) {
  std::lock_guard lock(mutex_);
  std::vector<SentEvent> out;
  for (const auto& e : sent_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

bool GtkWindows::wait_sent(const std::string& name, std::size_t count, std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  // Matching events are recounted on every wake, so events recorded before the call also count.
  // Returns true once count are present, or false if bound passes first.
  return changed_.wait_for(lock, bound, [&] {
    std::size_t n = 0;
    for (const auto& e : sent_) n += e.name == name;
    return n >= count;
  });
}

void GtkWindows::forget_sent() {
  std::lock_guard lock(mutex_);
  sent_.clear();
}

bool GtkWindows::visible(std::string_view label) {
  bool shown = false;
  on_loop([&] { shown = gtk_widget_get_visible(GTK_WIDGET(window(label))); });
  return shown;
}

}  // namespace sorvel::testing
