/*
 * Stands in for a panel over D-Bus. A background thread owns a GLib main context and connection,
 * exports a watcher object at /StatusNotifierWatcher and requests the watcher's bus name. Items
 * that register there are appended, under a GMutex, to a list the test thread copies with `items`.
 * The other public methods make synchronous calls from the test thread on the same connection.
 * They read an item's properties, its menu layout over dbusmenu, and send clicks. The constructor
 * returns only after the connection attempt, the registration and the name request have finished.
 */
#include "e2e/status_notifier_host.hpp"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "e2e/app_under_test.hpp"

namespace sorvel::e2e {
namespace {

// Every member is declared, but only item registration and the three properties have behaviour
// below.
constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

// User data for the exported object; the registration's destroy callback frees it.
struct Self {
  StatusNotifierHost* host;
  GMutex* mutex;
  std::vector<TrayItemRef>* items;
};

// Every method gets an empty reply; only item registration records anything. A second registration
// of the same item is appended again.
void on_method(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
               const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<Self*>(data);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    // A path-only argument names an object on the caller's connection: "/x" from ":1.7" gives
    // {":1.7", "/x"}. A bus name gets the default path: ":1.5" gives {":1.5",
    // "/StatusNotifierItem"}.
    TrayItemRef item = service[0] == '/' ? TrayItemRef{sender, service} : TrayItemRef{service, "/StatusNotifierItem"};
    g_mutex_lock(self->mutex);
    self->items->push_back(item);
    g_mutex_unlock(self->mutex);
    // The id is the name and the path joined with nothing between them, e.g.
    // ":1.5/StatusNotifierItem", the same form the item-list property uses.
    std::string id = item.bus_name + item.path;
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", id.c_str()), nullptr);
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                          GError**, gpointer data) {
  auto* self = static_cast<Self*>(data);
  // Fixed answers: a host is always reported registered and the version is 0.
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // Every other property name, not just RegisteredStatusNotifierItems, gets the item list.
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
  g_mutex_lock(self->mutex);
  for (const auto& item : *self->items) {
    std::string id = item.bus_name + item.path;
    g_variant_builder_add(&builder, "s", id.c_str());
  }
  g_mutex_unlock(self->mutex);
  return g_variant_builder_end(&builder);
}

// No set_property handler: the properties are read-only.
const GDBusInterfaceVTable kVTable = {on_method, on_get_property, nullptr, {}};

// Waits up to 5 s; any error is dropped and shows only as a null reply, which the caller must
// unref when it is not null.
GVariant* call(GDBusConnection* connection, const TrayItemRef& item, const char* interface, const char* method,
               GVariant* parameters, const char* reply_type) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(connection, item.bus_name.c_str(), item.path.c_str(), interface,
                                                method, parameters,
                                                reply_type != nullptr ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (error != nullptr) g_error_free(error);
  return reply;
}

}  // namespace

StatusNotifierHost::StatusNotifierHost(const std::string& bus_address) : address_(bus_address) {
  g_mutex_init(&mutex_);
  std::mutex started;
  std::condition_variable cv;
  bool done = false;
  thread_ = std::thread([&] {
    context_ = g_main_context_new();
    // Made thread-default before the connection is created, so the connection's handlers and
    // signals are dispatched in this thread's loop.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    // When the connection fails, `connection_` stays null and `owned_` false, but the loop is
    // still made and run so that destruction can proceed.
    if (connection_ != nullptr) {
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
      auto* self = new Self{this, &mutex_, &items_};
      g_dbus_connection_register_object(connection_, "/StatusNotifierWatcher", info->interfaces[0], &kVTable,
                                        self, [](gpointer p) { delete static_cast<Self*>(p); }, nullptr);
      g_dbus_node_info_unref(info);
      GVariant* owned = g_dbus_connection_call_sync(
          connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
          G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
      if (owned != nullptr) {
        guint32 code = 0;
        g_variant_get(owned, "(u)", &code);
        // `owned_` is true only for reply code 1; with no reply it stays false.
        owned_ = code == 1;
        g_variant_unref(owned);
      }
    } else if (error != nullptr) {
      g_error_free(error);
    }
    // Created before `done` is signalled, so the destructor always finds a loop to quit.
    loop_ = g_main_loop_new(context_, FALSE);
    {
      std::lock_guard lock(started);
      done = true;
    }
    cv.notify_all();
    g_main_loop_run(loop_);
    g_main_context_pop_thread_default(context_);
  });
  std::unique_lock lock(started);
  cv.wait(lock, [&] { return done; });
}

StatusNotifierHost::~StatusNotifierHost() {
  // The quit is queued on the loop's own context and runs on its thread; the join then waits for
  // the loop to return.
  g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, loop_);
  thread_.join();
  // Closed only after the join, so no handler runs against a closed connection.
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
  g_mutex_clear(&mutex_);
}

// Returns a copy taken under the mutex, because the loop thread may be appending at the same time.
std::vector<TrayItemRef> StatusNotifierHost::items() {
  g_mutex_lock(&mutex_);
  auto copy = items_;
  g_mutex_unlock(&mutex_);
  return copy;
}

std::optional<std::string> StatusNotifierHost::property(const TrayItemRef& item, const char* name) {
  GVariant* reply = call(connection_, item, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", name), "(v)");
  if (reply == nullptr) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> out;
  // Only string and object-path values give a result; any other type, or a failed call, gives
  // nullopt.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    out = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

// Reads the item's Menu path, then asks for the layout from the root (id 0) at full depth (-1)
// with no property filter. Only the root's direct children become entries; nested submenus are not
// flattened in.
std::vector<MenuEntry> StatusNotifierHost::menu(const TrayItemRef& item) {
  std::vector<MenuEntry> entries;
  auto path = property(item, "Menu");
  if (!path) return entries;
  TrayItemRef menu{item.bus_name, *path};
  const gchar* none[] = {nullptr};
  GVariant* reply = call(connection_, menu, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii^as)", 0, -1, none), "(u(ia{sv}av))");
  if (reply == nullptr) return entries;
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuEntry entry;
    GVariant* props = nullptr;
    // A null pointer for the last member skips the child's own children.
    g_variant_get(child, "(i@a{sv}av)", &entry.id, &props, nullptr);
    const gchar* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
    if (g_variant_lookup(props, "type", "&s", &text)) entry.type = text;
    if (g_variant_lookup(props, "toggle-type", "&s", &text)) entry.toggle_type = text;
    // A property absent from the entry keeps the default set in `MenuEntry`.
    gboolean enabled = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &enabled)) entry.enabled = enabled;
    gint32 state = -1;
    if (g_variant_lookup(props, "toggle-state", "i", &state)) entry.toggle_state = state;
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
    entries.push_back(entry);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

// Sends the "clicked" event with int32 0 as data and timestamp 0. True means only that a reply
// came back, not that the entry did anything.
bool StatusNotifierHost::click(const TrayItemRef& item, int id) {
  auto path = property(item, "Menu");
  if (!path) return false;
  GVariant* reply = call(connection_, {item.bus_name, *path}, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

// SecondaryActivate at coordinates (0, 0); true again means only that the item replied.
bool StatusNotifierHost::middle_click(const TrayItemRef& item) {
  GVariant* reply = call(connection_, item, "org.kde.StatusNotifierItem", "SecondaryActivate",
                         g_variant_new("(ii)", 0, 0), nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace sorvel::e2e
