
/*
 * Answers questions about the desktop's windows and monitors over the session's direct connection.
 * Each public method takes session_.direct_mutex, and the methods ending in _locked expect it
 * held. When a window manager is shown alive by its check window, its EWMH properties and messages
 * are used; otherwise plain X calls on the focus, the window tree and the window itself. Requests
 * on windows that may have vanished run inside an ErrorTrap, so a gone window yields an empty
 * answer. Monitors come from RandR, are clipped to the current desktop's work area, and carry the
 * toolkit's scale from scales_.
 */
#include <algorithm>
#include <thread>

#include "platform/x11/internal.hpp"

namespace sorvel::platform {
namespace {

using namespace std::chrono_literals;

// First item of a 32-bit property, which Xlib stores as longs; nullopt for a missing, empty or
// other-format property.
std::optional<long> first_long(const std::optional<x11::Property>& p) {
  if (!p || p->format != 32 || p->items == 0) return std::nullopt;
  return reinterpret_cast<const long*>(p->data.data())[0];
}

// Example: {0,0,100,100} and {50,60,100,100} give {50,60,50,40}; rectangles that only touch or do
// not meet give Rect{}.
Rect intersect(const Rect& a, const Rect& b) {
  int left = std::max(a.x, b.x), top = std::max(a.y, b.y);
  int right = std::min(a.x + a.width, b.x + b.width);
  int bottom = std::min(a.y + a.height, b.y + b.height);
  if (right <= left || bottom <= top) return {};
  return {left, top, right - left, bottom - top};
}

// Half-open: the right and bottom edges lie outside.
bool contains(const Rect& r, Point p) {
  return p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
}

}  // namespace

X11Windows::X11Windows(X11Session::Impl& session) : session_(session) {}

X11Windows::~X11Windows() = default;

// The caller holds direct_mutex. The root names a check window, and a live manager sets the same
// property on that window to its own id; any other value means no manager.
bool X11Windows::window_manager_locked() {
  Display* d = session_.direct;
  Window root = DefaultRootWindow(d);
  auto check = first_long(x11::read_property(d, root, x11::intern(d, "_NET_SUPPORTING_WM_CHECK")));
  if (!check || *check == 0) return false;
  // The check window names itself too when the manager is alive (a stale property does not).
  auto self = first_long(x11::read_property(d, static_cast<Window>(*check),
                                            x11::intern(d, "_NET_SUPPORTING_WM_CHECK")));
  return self && *self == *check;
}

// Under a live manager, the active window is the root's _NET_ACTIVE_WINDOW, or 0 when that is
// empty or not 32-bit.
WindowId X11Windows::active_window() {
  std::lock_guard lock(session_.direct_mutex);
  Display* d = session_.direct;
  Window root = DefaultRootWindow(d);
  auto active = x11::read_property(d, root, x11::intern(d, "_NET_ACTIVE_WINDOW"));
  if (active && window_manager_locked()) return static_cast<WindowId>(first_long(active).value_or(0));
  // Without a window manager: the top-level window that holds the input focus.
  Window focus = None;
  int revert = 0;
  XGetInputFocus(d, &focus, &revert);
  // PointerRoot and root mean no particular window has the focus.
  if (focus == None || focus == PointerRoot || focus == root) return 0;
  x11::ErrorTrap trap(d);
  // Climbs from the focus to its ancestor that is a direct child of the root, the top-level window
  // or the manager's frame around it.
  for (;;) {
    Window root_return = None, parent = None, *children = nullptr;
    unsigned count = 0;
    // A window that vanished during the climb fails here, with the trap keeping its error.
    if (!XQueryTree(d, focus, &root_return, &parent, &children, &count)) return 0;
    if (children != nullptr) XFree(children);
    if (parent == root || parent == None) return static_cast<WindowId>(focus);
    focus = parent;
  }
}

// The window origin's position in root coordinates and the window's own size, without any frame a
// manager draws; nullopt for 0 or a window that is gone.
std::optional<Rect> X11Windows::window_rect(WindowId window) {
  if (window == 0) return std::nullopt;
  std::lock_guard lock(session_.direct_mutex);
  Display* d = session_.direct;
  x11::ErrorTrap trap(d);
  XWindowAttributes attributes;
  // sync makes sure any error for the request has arrived before the answer is trusted.
  if (!XGetWindowAttributes(d, static_cast<Window>(window), &attributes) || trap.sync() != 0) {
    return std::nullopt;
  }
  int x = 0, y = 0;
  Window child = None;
  if (!XTranslateCoordinates(d, static_cast<Window>(window), attributes.root, 0, 0, &x, &y, &child) ||
      trap.sync() != 0) {
    return std::nullopt;
  }
  return Rect{x, y, attributes.width, attributes.height};
}

// True only when the server describes the window without an error.
bool X11Windows::window_exists(WindowId window) {
  if (window == 0) return false;
  std::lock_guard lock(session_.direct_mutex);
  Display* d = session_.direct;
  x11::ErrorTrap trap(d);
  XWindowAttributes attributes;
  return XGetWindowAttributes(d, static_cast<Window>(window), &attributes) && trap.sync() == 0;
}

// A missing name or class becomes an empty string; nullopt when the window has no WM_CLASS or is
// gone.
std::optional<WindowClass> X11Windows::window_class(WindowId window) {
  if (window == 0) return std::nullopt;
  std::lock_guard lock(session_.direct_mutex);
  Display* d = session_.direct;
  x11::ErrorTrap trap(d);
  XClassHint hint{};
  if (!XGetClassHint(d, static_cast<Window>(window), &hint)) return std::nullopt;
  WindowClass out{hint.res_name != nullptr ? hint.res_name : "", hint.res_class != nullptr ? hint.res_class : ""};
  if (hint.res_name != nullptr) XFree(hint.res_name);
  if (hint.res_class != nullptr) XFree(hint.res_class);
  return out;
}

bool X11Windows::holds_primary_selection(WindowId window) {
  if (window == 0) return false;
  std::lock_guard lock(session_.direct_mutex);
  Display* d = session_.direct;
  const Window owner = XGetSelectionOwner(d, XA_PRIMARY);
  if (owner == None) return false;
  // A program often owns a selection through a hidden window of its own (toolkits do), so the
  // owner is matched by the program: the X server hands each connection ids that differ from
  // every other connection's outside the bits of the resource mask.
  const unsigned long program_bits = ~static_cast<unsigned long>(xcb_get_setup(XGetXCBConnection(d))->resource_id_mask);
  return (owner & program_bits) == (static_cast<Window>(window) & program_bits);
}

// Returns false for 0 or for a window that disappears while waiting, otherwise true when the
// request raised no error. Whether the focus actually moves is up to the window manager.
bool X11Windows::activate(WindowId id) {
  if (id == 0) return false;
  auto window = static_cast<Window>(id);
  Display* d = session_.direct;
  // A window that was just shown may not be on screen yet, and the window manager ignores
  // requests about windows it does not manage: wait a moment for it to appear.
  for (int i = 0; i < 60; ++i) {
    {
      std::lock_guard lock(session_.direct_mutex);
      x11::ErrorTrap trap(d);
      XWindowAttributes attributes;
      if (!XGetWindowAttributes(d, window, &attributes) || trap.sync() != 0) return false;
      if (attributes.map_state == IsViewable) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  std::lock_guard lock(session_.direct_mutex);
  x11::ErrorTrap trap(d);
  Window root = DefaultRootWindow(d);
  if (window_manager_locked()) {
    // Asked as a pager would (source 2): window managers grant such requests.
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = x11::intern(d, "_NET_ACTIVE_WINDOW");
    event.xclient.format = 32;
    event.xclient.data.l[0] = 2;
    event.xclient.data.l[1] = CurrentTime;
    // No window of ours is named as currently active.
    event.xclient.data.l[2] = 0;
    // EWMH messages go to the root with these masks, which the manager selects in order to
    // intercept them.
    XSendEvent(d, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    XRaiseWindow(d, window);
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
  }
  return trap.sync() == 0;
}

// The caller holds direct_mutex. The result is never empty: without RandR or any monitor, the
// whole default screen stands in as one primary monitor.
std::vector<X11Windows::Screen> X11Windows::screens_locked() {
  Display* d = session_.direct;
  Window root = DefaultRootWindow(d);
  std::vector<Screen> screens;
  int event_base = 0, error_base = 0;
  if (XRRQueryExtension(d, &event_base, &error_base)) {
    int count = 0;
    // True asks only for active monitors.
    XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &count);
    for (int i = 0; i < count; ++i) {
      screens.push_back({{monitors[i].x, monitors[i].y, monitors[i].width, monitors[i].height},
                         monitors[i].primary != 0});
    }
    if (monitors != nullptr) XRRFreeMonitors(monitors);
  }
  if (screens.empty()) {
    int s = DefaultScreen(d);
    screens.push_back({{0, 0, DisplayWidth(d, s), DisplayHeight(d, s)}, true});
  }
  return screens;
}

// The monitor less the panels and docks that the window manager keeps clear of windows.
Monitor X11Windows::monitor_of_locked(const Rect& area) {
  Display* d = session_.direct;
  Window root = DefaultRootWindow(d);
  Monitor monitor{area, static_cast<double>(scales_.scale_of(area))};
  auto workarea = x11::read_property(d, root, x11::intern(d, "_NET_WORKAREA"));
  // Without a usable work area, the monitor is returned as built from area and scale.
  if (!workarea || workarea->format != 32 || workarea->items < 4) return monitor;
  long desktop = first_long(x11::read_property(d, root, x11::intern(d, "_NET_CURRENT_DESKTOP"))).value_or(0);
  // _NET_WORKAREA holds four longs per desktop. Example: with 8 items, desktop 1 uses items 4 to
  // 7, and desktop 2 falls back to desktop 0.
  if (desktop < 0 || static_cast<unsigned long>(desktop * 4 + 4) > workarea->items) desktop = 0;
  const long* v = reinterpret_cast<const long*>(workarea->data.data()) + desktop * 4;
  Rect clipped = intersect(area, {static_cast<int>(v[0]), static_cast<int>(v[1]),
                                  static_cast<int>(v[2]), static_cast<int>(v[3])});
  // The work area spans all monitors, so it is cut down to this one; an empty result leaves
  // work_area as built.
  if (clipped.width > 0) monitor.work_area = clipped;
  return monitor;
}

// The first screen that contains point wins; nullopt when the point lies off every screen.
std::optional<Monitor> X11Windows::monitor_at(Point point) {
  std::lock_guard lock(session_.direct_mutex);
  for (const auto& screen : screens_locked()) {
    if (contains(screen.area, point)) return monitor_of_locked(screen.area);
  }
  return std::nullopt;
}

// Pointer position in the default root window's coordinates; nullopt when XQueryPointer reports
// the pointer on another screen.
std::optional<Point> X11Windows::cursor_position() {
  std::lock_guard lock(session_.direct_mutex);
  Display* d = session_.direct;
  Window root_return = None, child = None;
  int x = 0, y = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  if (!XQueryPointer(d, DefaultRootWindow(d), &root_return, &child, &x, &y, &wx, &wy, &mask)) {
    return std::nullopt;
  }
  return Point{x, y};
}

// The RandR primary, else the first screen; screens_locked never returns an empty list, so front()
// always has a screen.
std::optional<Monitor> X11Windows::primary() {
  std::lock_guard lock(session_.direct_mutex);
  auto screens = screens_locked();
  auto it = std::find_if(screens.begin(), screens.end(), [](const Screen& s) { return s.primary; });
  return monitor_of_locked(it != screens.end() ? it->area : screens.front().area);
}

// A compositing manager owns the selection named _NET_WM_CM_S followed by the screen number, e.g.
// _NET_WM_CM_S0 for screen 0.
bool X11Windows::composited() {
  std::lock_guard lock(session_.direct_mutex);
  Display* d = session_.direct;
  std::string name = "_NET_WM_CM_S" + std::to_string(DefaultScreen(d));
  return XGetSelectionOwner(d, x11::intern(d, name.c_str())) != None;
}

}  // namespace sorvel::platform
