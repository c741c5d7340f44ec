
/*
 * Opens two connections to the X server, routes X errors through per-thread traps, reads window
 * properties, and drives the events connection from GLib's default main context. X11Session::open
 * creates Impl with an events connection and a direct connection. A GSource watches the events
 * connection and drains its queued events into Impl::dispatch, which hands them to the hot keys,
 * the keyboard and the two selections. The direct connection serves synchronous queries. Both
 * connections are registered with adopt_display, so on_x_error swallows their untrapped errors and
 * passes other displays' errors to the handler installed before it. Work queued with post or after
 * runs on the loop and is skipped once close has set closed.
 */
#include <algorithm>
#include <cstring>

#include "base/diag.hpp"
#include "platform/x11/internal.hpp"

namespace sorvel::platform {
namespace x11 {
namespace {

// Guards our_displays, which adopt_display, forget_display and on_x_error may touch from different
// threads.
std::mutex displays_mutex;
// Every connection the session opened, so the shared error handler can tell them from the
// toolkit's.
std::vector<Display*> our_displays;
// The process-wide handler found when on_x_error was installed; errors on displays not in
// our_displays still reach it.
XErrorHandler previous_handler = nullptr;
// Innermost ErrorTrap alive on this thread; each trap links to the one it shadows through outer_,
// so traps nest like a stack.
thread_local ErrorTrap* current_trap = nullptr;

bool is_ours(Display* display) {
  std::lock_guard lock(displays_mutex);
  return std::find(our_displays.begin(), our_displays.end(), display) != our_displays.end();
}

}  // namespace

// Xlib calls this on the thread that received the error. The innermost trap on this thread for
// that display, made before the failed request was sent, takes it.
int on_x_error(Display* display, XErrorEvent* error) {
  for (ErrorTrap* trap = current_trap; trap != nullptr; trap = trap->outer_) {
    // A request sent before the trap was made has a serial below first_serial_ and belongs to
    // whoever is outside it, so the search goes on down the chain.
    if (trap->display_ == display && error->serial >= trap->first_serial_) {
      // Only the first error is kept; later ones in the same trap are still swallowed.
      if (trap->code_ == 0) trap->code_ = error->error_code;
      return 0;
    }
  }
  // A window that vanished between two requests is ordinary on a desktop; nothing of ours
  // is worth ending the process for.
  if (is_ours(display)) return 0;
  // Errors on other displays go to the handler that was in place before, or are dropped when there
  // was none.
  return previous_handler != nullptr ? previous_handler(display, error) : 0;
}

// Records the serial of the next request, so only requests issued from here on are charged to this
// trap, then becomes the thread's innermost trap.
ErrorTrap::ErrorTrap(Display* display)
    : display_(display), first_serial_(NextRequest(display)), outer_(current_trap) {
  current_trap = this;
}

// The sync comes first, so errors from this trap's requests arrive while it is still current; only
// then is the outer trap restored. Traps must therefore end in reverse order of creation on the
// same thread.
ErrorTrap::~ErrorTrap() {
  XSync(display_, False);
  current_trap = outer_;
}

// Round-trips to the server so every error for requests sent so far has been handled, then reports
// the first one caught, or 0.
int ErrorTrap::sync() {
  XSync(display_, False);
  return code_;
}

// Each connection must be adopted before its untrapped errors are swallowed; the handler itself is
// installed once per process, however many displays are adopted.
void adopt_display(Display* display) {
  static std::once_flag installed;
  // Installed after the toolkit's handler (the session opens after the toolkit), which then
  // keeps receiving its own errors.
  std::call_once(installed, [] { previous_handler = XSetErrorHandler(on_x_error); });
  std::lock_guard lock(displays_mutex);
  our_displays.push_back(display);
}

void forget_display(Display* display) {
  std::lock_guard lock(displays_mutex);
  // Erase removes every match, so a pointer adopted twice leaves no copy behind.
  std::erase(our_displays, display);
}

// Creates the atom when the server does not know it yet, since only_if_exists is False.
Atom intern(Display* display, const char* name) { return XInternAtom(display, name, False); }

// Returns an empty string for None or for an atom the server rejects; the trap keeps a bad atom's
// error from reaching other handlers.
std::string atom_name(Display* display, Atom atom) {
  if (atom == None) return {};
  ErrorTrap trap(display);
  char* name = XGetAtomName(display, atom);
  if (name == nullptr) return {};
  std::string out(name);
  XFree(name);
  return out;
}

// Reads the whole property slice by slice into one Property, or returns nullopt when it is absent
// or a request fails. With remove set, the server deletes it once the last slice has been read.
std::optional<Property> read_property(Display* display, Window window, Atom property, bool remove) {
  ErrorTrap trap(display);
  Property out;
  long offset = 0;  // in 32-bit units
  for (;;) {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // Read in slices of 4 MiB so a large property never needs one huge reply buffer.
    int status = XGetWindowProperty(display, window, property, offset, 1 << 20,
                                    remove ? True : False, AnyPropertyType, &type, &format,
                                    &items, &after, &data);
    // A failure shows either in the status or in the code the trap caught; any partial data is
    // dropped.
    if (status != Success || trap.code() != 0) {
      if (data != nullptr) XFree(data);
      return std::nullopt;
    }
    // No type means no property: absent on the first slice it yields nullopt, otherwise what was
    // gathered so far.
    if (type == None) {
      if (data != nullptr) XFree(data);
      return offset == 0 ? std::nullopt : std::optional<Property>(std::move(out));
    }
    // Xlib hands 32-bit items back as longs, so on a 64-bit build each takes 8 bytes in data; 8-
    // and 16-bit items keep their own width.
    std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    out.type = type;
    out.format = format;
    out.items += items;
    if (data != nullptr) {
      out.data.append(reinterpret_cast<const char*>(data), items * unit);
      XFree(data);
    }
    // after counts the bytes still left on the server.
    if (after == 0) return out;
    // The offset counts 32-bit units of the server's data, not of the buffer. For example, 4194304
    // items of format 8 advance it by 1048576, and 3 items of format 32 advance it by 3.
    offset += static_cast<long>(items * static_cast<unsigned long>(format / 8) / 4);
  }
}

}  // namespace x11

namespace {

// base must come first: g_source_new allocates sizeof(WatchSource) and GLib treats its start as a
// GSource, which is what the casts below rely on.
struct WatchSource {
  GSource base;
  X11Session::Impl* session;
};

// Events Xlib has already read into its queue leave the socket quiet, so the fd alone would not
// wake the loop for them; prepare and check look at XPending too. A timeout of -1 lets the loop
// block indefinitely.
gboolean watch_prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  auto* self = reinterpret_cast<WatchSource*>(source);
  return !self->session->closed && XPending(self->session->events) > 0;
}

gboolean watch_check(GSource* source) {
  auto* self = reinterpret_cast<WatchSource*>(source);
  return !self->session->closed && XPending(self->session->events) > 0;
}

// Drains every queued event in one go, and stops as soon as a handler closes the session.
gboolean watch_dispatch(GSource* source, GSourceFunc, gpointer) {
  auto* self = reinterpret_cast<WatchSource*>(source);
  X11Session::Impl* session = self->session;
  while (!session->closed && XPending(session->events) > 0) {
    XEvent event;
    XNextEvent(session->events, &event);
    session->dispatch(event);
  }
  return G_SOURCE_CONTINUE;
}

// No finalize: the source owns nothing, and the session is only pointed to.
GSourceFuncs watch_funcs = {watch_prepare, watch_check, watch_dispatch, nullptr, nullptr, nullptr};

using Work = std::function<void()>;

// One-shot: returning G_SOURCE_REMOVE destroys the source after the first run, which in turn calls
// drop_work.
gboolean run_work(gpointer data) {
  (*static_cast<Work*>(data))();
  return G_SOURCE_REMOVE;
}

// Destroy notify for the Work allocated in post and after; it runs whether the work ran or its
// source was destroyed first.
void drop_work(gpointer data) { delete static_cast<Work*>(data); }

}  // namespace

bool X11Session::Impl::on_loop() const { return g_main_context_is_owner(context) != FALSE; }

// The work runs later on the thread iterating context. The captured shared pointer keeps Impl
// alive until then, even past ~X11Session.
void X11Session::Impl::post(std::function<void()> work) {
  auto self = shared_from_this();
  GSource* idle = g_idle_source_new();
  // Idle sources default to a lower priority; at the default one, posted work is not held back
  // behind a busy X watch.
  g_source_set_priority(idle, G_PRIORITY_DEFAULT);
  g_source_set_callback(idle, run_work, new Work([self, work = std::move(work)] {
                          if (!self->closed) work();
                        }),
                        drop_work);
  g_source_attach(idle, context);
  g_source_unref(idle);
}

// Holds only a raw pointer to the session, unlike post. The returned source stays valid only until
// it fires or the context drops it.
GSource* X11Session::Impl::after(std::chrono::milliseconds delay, std::function<void()> work) {
  GSource* timer = g_timeout_source_new(static_cast<guint>(delay.count()));
  g_source_set_callback(timer, run_work, new Work([this, work = std::move(work)] {
                          if (!closed) work();
                        }),
                        drop_work);
  g_source_attach(timer, context);
  g_source_unref(timer);  // the context keeps it until it fires or is destroyed
  return timer;
}

// Key events go to the hot keys, and raw XInput releases go to the hot keys and the keyboard.
// Anything else the hot keys claim goes to them, and the rest goes to the selections.
void X11Session::Impl::dispatch(XEvent& event) {
  switch (event.type) {
    case KeyPress:
    case KeyRelease:
      hot_keys->on_key(event.xkey);
      return;
    case GenericEvent:
      // xinput_opcode is -1 when XInput 2.2 is missing, so no cookie matches; XGetEventData fills
      // the cookie's data, which XFreeEventData must release once it is read.
      if (event.xcookie.extension == xinput_opcode && XGetEventData(events, &event.xcookie)) {
        if (event.xcookie.evtype == XI_RawKeyRelease) {
          // The detail of a raw key event is the keycode, reported whoever holds the keyboard
          // grab.
          hot_keys->on_any_release(static_cast<unsigned>(static_cast<XIRawEvent*>(event.xcookie.data)->detail));
          keyboard->on_any_release();
        }
        XFreeEventData(events, &event.xcookie);
      }
      return;
    default:
      break;
  }
  if (hot_keys->handles(event)) {
    hot_keys->on_keyboard_notice(event);
    return;
  }
  // An XFixes selection notice is passed to both CLIPBOARD and PRIMARY; any other event goes only
  // to the selection that claims it.
  for (X11Clipboard* selection : {clipboard.get(), primary.get()}) {
    if (event.type == xfixes_event_base + XFixesSelectionNotify || selection->handles(event)) {
      selection->on_event(event);
    }
  }
}

// Idempotent; runs from ~X11Session and again from ~Impl.
void X11Session::Impl::close() {
  if (closed) return;
  if (hot_keys) hot_keys->ungrab_all();
  if (clipboard) {
    // The hand-over happens while the clipboard is still open and before closed is set.
    clipboard->hand_over_to_manager();
    clipboard->close();
  }
  if (primary) primary->close();
  // From here on, the watch and any posted or delayed work do nothing.
  closed = true;
  // The reference taken at g_source_new is dropped only here, after the source has been detached.
  if (watch != nullptr) {
    g_source_destroy(watch);
    g_source_unref(watch);
    watch = nullptr;
  }
}

// Components go before the displays they use, and each display leaves our_displays before it is
// closed.
X11Session::Impl::~Impl() {
  close();
  clipboard.reset();
  primary.reset();
  hot_keys.reset();
  keyboard.reset();
  windows.reset();
  for (Display* display : {events, direct}) {
    if (display == nullptr) continue;
    x11::forget_display(display);
    XCloseDisplay(display);
  }
}

// Fails without $DISPLAY, without a connection or without XFIXES; on any failure, impl's
// destructor closes whatever was opened.
Result<std::unique_ptr<X11Session>> X11Session::open(std::optional<std::filesystem::path> holder) {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return fail("aucun écran X11 (DISPLAY n'est pas défini)");
  auto impl = std::make_shared<Impl>();
  // Two connections to the same display: events is read only by the main loop's watch, and direct
  // serves the synchronous queries that take direct_mutex.
  impl->events = XOpenDisplay(name);
  // direct is tried only when events opened, so one null check covers both.
  impl->direct = impl->events != nullptr ? XOpenDisplay(name) : nullptr;
  if (impl->direct == nullptr) {
    return fail(fmt::format("impossible d'ouvrir l'écran X11 « {} »", name));
  }
  x11::adopt_display(impl->events);
  x11::adopt_display(impl->direct);

  int event_base = 0, error_base = 0;
  if (!XFixesQueryExtension(impl->events, &event_base, &error_base)) {
    return fail("l'écran X11 n'offre pas l'extension XFIXES");
  }
  // Kept for dispatch, which recognises XFixesSelectionNotify as this base plus its number.
  impl->xfixes_event_base = event_base;
  // 2.2 goes in as the version asked for; XIQueryVersion overwrites major and minor with what the
  // server offers.
  int xi_event = 0, xi_error = 0, major = 2, minor = 2;
  if (XQueryExtension(impl->events, "XInputExtension", &impl->xinput_opcode, &xi_event, &xi_error) &&
      XIQueryVersion(impl->events, &major, &minor) == Success && (major > 2 || (major == 2 && minor >= 2))) {
    // raw events reach us whoever holds the keyboard
  } else {
    impl->xinput_opcode = -1;
    diag::line("Raccourcis : l'écran n'offre pas XInput 2.2, un raccourci tenu peut se répéter");
  }
  // A held hot key then repeats as presses only, and its single release is the real one.
  Bool supported = False;
  XkbSetDetectableAutoRepeat(impl->events, True, &supported);
  if (!supported) diag::line("Raccourcis : répétition des touches non détectable sur cet écran");

  // The context the application's main loop iterates, so every watch and posted callback runs on
  // the main thread.
  impl->context = g_main_context_default();
  // Every component receives *impl, so they are built only after the displays and context are set.
  impl->hot_keys = std::make_unique<X11HotKeys>(*impl);
  impl->clipboard = std::make_unique<X11Clipboard>(
      *impl, "CLIPBOARD", holder ? std::make_unique<ClipboardKeeper>(std::move(*holder)) : nullptr);
  impl->primary = std::make_unique<X11Clipboard>(*impl, "PRIMARY", nullptr);
  impl->keyboard = std::make_unique<X11Keyboard>(*impl);
  impl->windows = std::make_unique<X11Windows>(*impl);

  // The watch polls the events connection's socket for input.
  GSource* watch = g_source_new(&watch_funcs, sizeof(WatchSource));
  reinterpret_cast<WatchSource*>(watch)->session = impl.get();
  g_source_add_unix_fd(watch, ConnectionNumber(impl->events), G_IO_IN);
  g_source_set_priority(watch, G_PRIORITY_DEFAULT);
  g_source_attach(watch, impl->context);
  impl->watch = watch;
  // Sends whatever the setup queued on the events connection now, rather than at the loop's first
  // XPending.
  XFlush(impl->events);
  return std::unique_ptr<X11Session>(new X11Session(std::move(impl)));
}

X11Session::X11Session(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

X11Session::~X11Session() {
  // Work already posted keeps the state alive until it has run (and found it closed).
  impl_->close();
}

HotKeys& X11Session::hot_keys() { return *impl_->hot_keys; }
Clipboard& X11Session::clipboard() { return *impl_->clipboard; }
Clipboard& X11Session::primary() { return *impl_->primary; }
Keyboard& X11Session::keyboard() { return *impl_->keyboard; }
DesktopWindows& X11Session::windows() { return *impl_->windows; }
// X11Windows serves both the window and monitor interfaces.
Monitors& X11Session::monitors() { return *impl_->windows; }
bool X11Session::composited() { return impl_->windows->composited(); }

// A from of 0 passes through as Window None.
bool X11Session::hold_clipboard(const ClipboardSnapshot& snapshot, unsigned long from) {
  return impl_->clipboard->hold(snapshot, static_cast<Window>(from));
}

void X11Session::serve_clipboard_until_taken() { impl_->clipboard->serve_until_taken(); }

// Skipped after close, which has already handed the clipboard over.
void X11Session::hand_over_clipboard() {
  if (!impl_->closed && impl_->clipboard) impl_->clipboard->hand_over_to_manager();
}

}  // namespace sorvel::platform
