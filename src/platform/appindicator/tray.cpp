/*
 * Shows the program's icon and menu in the desktop's notification area through Ayatana
 * AppIndicator. `Tray::create` builds a GTK menu from the spec's items, ties each clickable item's
 * activate signal to `on_item` with that item's id, writes the icon picture to a PNG the indicator
 * can name by file, then creates and activates the indicator. It only writes a diagnostic line
 * when no host seems able to show the icon. Later calls find items by id in the shared `Impl` map.
 * The destructor releases the indicator and the menu that `create` took ownership of.
 */
#include "platform/tray.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#undef Status  // Xlib's, through gdkx.h: ours is a type

#include <map>

#include "base/diag.hpp"
#include "base/files.hpp"
#include "base/paths.hpp"

namespace sorvel::platform {

struct Tray::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  // A menu widget and its "activate" handler id; `set_checked` needs the id to block that handler.
  struct Entry {
    GtkWidget* widget = nullptr;
    gulong handler = 0;
  };
  // Keyed by item id; separators are never entered. A later item with the same id replaces the
  // earlier entry here, though both widgets still report that id when clicked.
  std::map<std::string, Entry> items;
  std::function<void(const std::string&)> on_item;
  // Keeps the ids alive for the signal handlers' data.
  std::vector<std::unique_ptr<std::pair<Impl*, std::string>>> ids;
};

namespace {

// Whether anything can show the icon: a StatusNotifier host (through its watcher on the
// session bus) or, for the fallback icon, an XEmbed system tray on the screen.
bool tray_host_running() {
  // No session bus gives a null connection, and only the X tray check is left.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus != nullptr) {
    // NameHasOwner is asked with a 1000 ms timeout; a null reply (error or timeout) leaves `owned`
    // false.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    g_object_unref(bus);
    gboolean owned = FALSE;
    if (reply != nullptr) {
      g_variant_get(reply, "(b)", &owned);
      g_variant_unref(reply);
    }
    if (owned) return true;
  }
  // An X tray owns the selection "_NET_SYSTEM_TRAY_S" followed by the screen number, e.g.
  // "_NET_SYSTEM_TRAY_S0" on screen 0. A display that is not X11 gets false.
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  std::string name = "_NET_SYSTEM_TRAY_S" + std::to_string(gdk_x11_screen_get_screen_number(screen));
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  return XGetSelectionOwner(x, XInternAtom(x, name.c_str(), False)) != None;
}

// `data` is an element of `Impl::ids`; each pair lives in its own heap block, so its address holds
// however that vector grows.
void on_activate(GtkMenuItem*, gpointer data) {
  auto* slot = static_cast<std::pair<Tray::Impl*, std::string>*>(data);
  if (slot->first->on_item) slot->first->on_item(slot->second);
}

// The image as a file the indicator can name (its API takes icon names, not pixels). Empty
// when it cannot be written: the icon then has no image of its own. The folder must be the
// user's own, and the file is written new and renamed into place, so that no link planted there
// can turn the write onto another file.
std::string write_icon(const TrayImage& image, const std::filesystem::path& folder, const std::string& name) {
  // The pixel buffer must be exactly 4 bytes per pixel: a 16×16 image needs 1024 bytes. Any other
  // size gives no file.
  if (folder.empty() || image.width == 0 || image.height == 0 ||
      image.rgba.size() != std::size_t(image.width) * image.height * 4) {
    return {};
  }
  if (auto ours = paths::ensure_own_private_dir(folder); !ours) {
    diag::line("Zone de notification : image de l'icône non écrite ({})", ours.error());
    return {};
  }
  // The pixbuf points into `image.rgba` without copying it and frees nothing itself; it is
  // released right after encoding, while `image` is still alive. Each row is `width * 4` bytes.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                               static_cast<int>(image.width), static_cast<int>(image.height),
                                               static_cast<int>(image.width * 4), nullptr, nullptr);
  gchar* png = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  bool encoded = gdk_pixbuf_save_to_buffer(pixbuf, &png, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!encoded) {
    diag::line("Zone de notification : image de l'icône non écrite ({})", error->message);
    g_error_free(error);
    return {};
  }
  // The indicator looks up the returned name, without ".png", in `folder`, which is passed as its
  // theme path.
  auto written = files::write_atomic(folder / (name + ".png"), std::string_view(png, size), 0600);
  g_free(png);
  if (!written) {
    diag::line("Zone de notification : image de l'icône non écrite ({})", written.error());
    return {};
  }
  return name;
}

}  // namespace

Result<std::unique_ptr<Tray>> Tray::create(TraySpec spec) {
  auto impl = std::make_unique<Impl>();
  impl->on_item = std::move(spec.on_item);
  impl->menu = gtk_menu_new();
  // Sinks the floating reference so the menu belongs to `Impl`; the destructor pairs this with
  // `gtk_widget_destroy` and `g_object_unref`.
  g_object_ref_sink(impl->menu);
  for (const auto& item : spec.items) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case TrayItem::Kind::Separator:
        widget = gtk_separator_menu_item_new();
        break;
      case TrayItem::Kind::Check:
        widget = gtk_check_menu_item_new_with_label(item.text.c_str());
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        break;
      case TrayItem::Kind::Item:
        widget = gtk_menu_item_new_with_label(item.text.c_str());
        break;
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu), widget);
    gtk_widget_show(widget);
    // Separators get no handler and no map entry, so the setters ignore them.
    if (item.kind == TrayItem::Kind::Separator) continue;
    // `impl.get()` stays valid after `impl` is moved into the `Tray`: only the owning pointer
    // moves, not the object.
    auto& slot = impl->ids.emplace_back(std::make_unique<std::pair<Impl*, std::string>>(impl.get(), item.id));
    gulong handler = g_signal_connect(widget, "activate", G_CALLBACK(on_activate), slot.get());
    impl->items[item.id] = {widget, handler};
  }

  // When there is no image or it could not be written, both name and theme path stay empty and the
  // indicator has no picture of its own.
  std::string icon_name = spec.icon ? write_icon(*spec.icon, spec.icon_folder, spec.id) : std::string();
  std::string theme_path = icon_name.empty() ? std::string() : spec.icon_folder.string();
  impl->indicator = app_indicator_new_with_path(spec.id.c_str(), icon_name.c_str(),
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                theme_path.empty() ? nullptr : theme_path.c_str());
  if (impl->indicator == nullptr) return fail("indicateur non créé");
  app_indicator_set_title(impl->indicator, spec.title.c_str());
  app_indicator_set_menu(impl->indicator, GTK_MENU(impl->menu));
  // An id that is unknown or names a separator sets no middle-click target.
  if (auto it = impl->items.find(spec.middle_click); it != impl->items.end()) {
    app_indicator_set_secondary_activate_target(impl->indicator, it->second.widget);
  }
  app_indicator_set_status(impl->indicator, APP_INDICATOR_STATUS_ACTIVE);
  // The tray is still created and returned; the check only decides whether a diagnostic line is
  // written.
  if (!tray_host_running()) {
    diag::line("Zone de notification : rien n'y affiche les icônes, celle de {} reste invisible ; "
               "relancer {} ouvre sa fenêtre",
               spec.title, spec.title);
  }
  return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Tray::~Tray() {
  if (impl_->indicator != nullptr) g_object_unref(impl_->indicator);
  if (impl_->menu != nullptr) {
    gtk_widget_destroy(impl_->menu);
    g_object_unref(impl_->menu);
  }
}

void Tray::set_checked(const std::string& id, bool checked) {
  auto it = impl_->items.find(id);
  if (it == impl_->items.end() || !GTK_IS_CHECK_MENU_ITEM(it->second.widget)) return;
  // Setting the mark activates the item in GTK; the program's own change is not a click.
  g_signal_handler_block(it->second.widget, it->second.handler);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(it->second.widget), checked);
  g_signal_handler_unblock(it->second.widget, it->second.handler);
}

// False both for an unknown id and for an item that has no check mark.
bool Tray::checked(const std::string& id) const {
  auto it = impl_->items.find(id);
  if (it == impl_->items.end() || !GTK_IS_CHECK_MENU_ITEM(it->second.widget)) return false;
  return gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(it->second.widget));
}

void Tray::set_text(const std::string& id, const std::string& text) {
  auto it = impl_->items.find(id);
  if (it != impl_->items.end()) gtk_menu_item_set_label(GTK_MENU_ITEM(it->second.widget), text.c_str());
}

void Tray::set_enabled(const std::string& id, bool enabled) {
  auto it = impl_->items.find(id);
  if (it != impl_->items.end()) gtk_widget_set_sensitive(it->second.widget, enabled);
}

}  // namespace sorvel::platform
