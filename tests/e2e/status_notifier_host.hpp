#pragma once
// A stand-in for the desktop's panel: the StatusNotifier watcher and host on a session bus,
// so that a test sees the program's tray item, reads its menu (over the dbusmenu protocol)
// and clicks its entries exactly as a panel would.

#include <glib.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

typedef struct _GDBusConnection GDBusConnection;

namespace sorvel::e2e {

struct TrayItemRef {
  std::string bus_name;
  std::string path;
};

struct MenuEntry {
  int id = 0;
  std::string label;
  std::string type;  // "separator" or empty
  bool enabled = true;
  std::string toggle_type;  // "checkmark" for a check item
  int toggle_state = -1;
};

class StatusNotifierHost {
 public:
  explicit StatusNotifierHost(const std::string& bus_address);
  ~StatusNotifierHost();
  StatusNotifierHost(const StatusNotifierHost&) = delete;
  StatusNotifierHost& operator=(const StatusNotifierHost&) = delete;

  bool ready() const { return owned_; }
  std::vector<TrayItemRef> items();

  std::optional<std::string> property(const TrayItemRef& item, const char* name);
  std::vector<MenuEntry> menu(const TrayItemRef& item);
  bool click(const TrayItemRef& item, int id);
  bool middle_click(const TrayItemRef& item);

 private:
  void run();

  std::string address_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* connection_ = nullptr;
  GMutex mutex_;
  std::vector<TrayItemRef> items_;
  bool owned_ = false;
  std::thread thread_;
};

}  // namespace sorvel::e2e
