/*
 * Keeps a copy of the toolkit's monitors, each with its rectangle in physical pixels and its
 * integer scale, for the threads that place windows. The constructor connects Watch to the
 * display, its default screen and each monitor. Every signal calls refresh, which reads all
 * monitors again on the toolkit's thread and swaps the list in under mutex_. scale_of only reads
 * that list, under the same lock.
 */
#include "platform/x11/toolkit_scales.hpp"

#include <gdk/gdk.h>

#include <algorithm>

namespace sorvel::platform {

// The toolkit's signals that can change a monitor's scale or place; each reads them all again.
struct ToolkitScales::Watch {
  // The ToolkitScales refreshed on each signal; handlers are connected with this Watch as their
  // data, which is how they are found again to disconnect.
  ToolkitScales* owner = nullptr;
  // Referenced for the Watch's lifetime and released in ~ToolkitScales.
  GdkDisplay* display = nullptr;

  static void changed(ToolkitScales::Watch* self) { self->owner->refresh(); }
  static void on_notify(GObject*, GParamSpec*, gpointer self) { changed(static_cast<Watch*>(self)); }
  static void on_screen(GdkScreen*, gpointer self) { changed(static_cast<Watch*>(self)); }
  // A new monitor is followed before the list is read again, so its later changes reach refresh
  // too.
  static void on_added(GdkDisplay*, GdkMonitor* monitor, gpointer self) {
    static_cast<Watch*>(self)->follow(monitor);
    changed(static_cast<Watch*>(self));
  }
  // The removed monitor's handlers go with it; the refresh then reads the remaining monitors.
  static void on_removed(GdkDisplay*, GdkMonitor* monitor, gpointer self) {
    g_signal_handlers_disconnect_by_data(monitor, self);
    changed(static_cast<Watch*>(self));
  }

  void follow(GdkMonitor* monitor) {
    g_signal_connect(monitor, "notify::scale-factor", G_CALLBACK(&Watch::on_notify), this);
    g_signal_connect(monitor, "notify::geometry", G_CALLBACK(&Watch::on_notify), this);
  }
};

ToolkitScales::ToolkitScales() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr) return;
  // Without a display no Watch exists, monitors_ stays empty and scale_of answers 1.
  watch_ = std::make_unique<Watch>(Watch{this, GDK_DISPLAY(g_object_ref(display))});
  Watch* watch = watch_.get();
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) watch->follow(gdk_display_get_monitor(display, i));
  g_signal_connect(display, "monitor-added", G_CALLBACK(&Watch::on_added), watch);
  g_signal_connect(display, "monitor-removed", G_CALLBACK(&Watch::on_removed), watch);
  g_signal_connect(gdk_display_get_default_screen(display), "monitors-changed", G_CALLBACK(&Watch::on_screen), watch);
  refresh();
}

// Disconnects every handler that carries this Watch before the reference to the display is
// dropped.
ToolkitScales::~ToolkitScales() {
  if (!watch_) return;
  GdkDisplay* display = watch_->display;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    g_signal_handlers_disconnect_by_data(gdk_display_get_monitor(display, i), watch_.get());
  }
  g_signal_handlers_disconnect_by_data(gdk_display_get_default_screen(display), watch_.get());
  g_signal_handlers_disconnect_by_data(display, watch_.get());
  g_object_unref(display);
}

// Reads outside the lock and holds it only for the swap; reached only when watch_ exists.
void ToolkitScales::refresh() {
  GdkDisplay* display = watch_->display;
  std::vector<Scaled> read;
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle g{};
    gdk_monitor_get_geometry(monitor, &g);  // in the toolkit's pixels
    // Scales below 1 count as 1. Example: a 1920×1080 monitor at (1920,0) with scale 2 is kept as
    // 3840×2160 at (3840,0).
    int s = std::max(1, gdk_monitor_get_scale_factor(monitor));
    read.push_back({{g.x * s, g.y * s, g.width * s, g.height * s}, s});
  }
  std::lock_guard lock(mutex_);
  monitors_ = std::move(read);
}

// Example: area {100,100,800,600} has its centre at (500,400). A point on a monitor's right or
// bottom edge belongs to the next monitor, not this one.
int ToolkitScales::scale_of(const Rect& area) const {
  const long cx = area.x + area.width / 2, cy = area.y + area.height / 2;
  std::lock_guard lock(mutex_);
  for (const Scaled& m : monitors_) {
    if (cx >= m.area.x && cx < m.area.x + m.area.width && cy >= m.area.y && cy < m.area.y + m.area.height) {
      return m.scale;
    }
  }
  return monitors_.empty() ? 1 : monitors_.front().scale;
}

}  // namespace sorvel::platform
