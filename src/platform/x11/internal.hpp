#pragma once
// Inside the X11 session: the connections, the error trap, and the pieces that serve events
// on GLib's main loop. Included only by the X11 implementation files.

// Every X11 header the implementation uses comes in here, before ours: Xlib defines `Status`
// as a macro, which is taken back so that our own `Status` can be seen.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>
#undef Status
#include <glib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/x11/clipboard_forms.hpp"
#include "platform/x11/clipboard_keeper.hpp"
#include "platform/x11/session.hpp"
#include "platform/x11/toolkit_scales.hpp"

namespace sorvel::platform::x11 {

// Catches the errors of the requests made on `display` by this thread while it lives, instead
// of letting Xlib's handler end the process. Errors on our own connections outside any trap
// are dropped; errors on other connections (the toolkit's) go to the handler that was there
// before ours.
class ErrorTrap {
 public:
  explicit ErrorTrap(Display* display);
  ~ErrorTrap();
  ErrorTrap(const ErrorTrap&) = delete;
  ErrorTrap& operator=(const ErrorTrap&) = delete;

  // Waits until the server has handled every request sent so far; the first error code seen
  // (0 for none).
  int sync();
  int code() const { return code_; }

 private:
  friend int on_x_error(Display*, XErrorEvent*);
  Display* display_;
  unsigned long first_serial_;  // errors of earlier requests are not this trap's
  int code_ = 0;
  ErrorTrap* outer_;
};

void adopt_display(Display* display);
void forget_display(Display* display);

Atom intern(Display* display, const char* name);
std::string atom_name(Display* display, Atom atom);

// One window property, read whole; none when absent or on error.
struct Property {
  Atom type = None;
  int format = 0;
  unsigned long items = 0;
  std::string data;  // as Xlib hands it: format 32 items are `long`s
};
std::optional<Property> read_property(Display* display, Window window, Atom property,
                                      bool remove = false);

}  // namespace sorvel::platform::x11

namespace sorvel::platform {

class X11HotKeys;
class X11Clipboard;
class X11Keyboard;
class X11Windows;

struct X11Session::Impl : std::enable_shared_from_this<X11Session::Impl> {
  ~Impl();

  // The event connection: owned by the main-loop thread, which reads its events.
  Display* events = nullptr;
  // The request connection: any thread, one at a time under `direct_mutex`.
  Display* direct = nullptr;
  std::mutex direct_mutex;

  GMainContext* context = nullptr;
  GSource* watch = nullptr;
  bool closed = false;  // loop thread

  std::unique_ptr<X11HotKeys> hot_keys;
  std::unique_ptr<X11Clipboard> clipboard;
  std::unique_ptr<X11Clipboard> primary;
  std::unique_ptr<X11Keyboard> keyboard;
  std::unique_ptr<X11Windows> windows;

  int xfixes_event_base = -1;
  int xinput_opcode = -1;  // -1 without XInput 2.2

  bool on_loop() const;
  // Runs `work` on the loop thread, after what was posted before.
  void post(std::function<void()> work);
  // Runs `work` on the loop thread and waits for its value; in place when already there, or
  // when no thread runs the loop.
  // `gone` is the answer when the loop does not run it in time.
  template <class T>
  T call(std::function<T()> work, T gone);
  // A one-shot timer on the loop; destroy the returned source to cancel it.
  GSource* after(std::chrono::milliseconds delay, std::function<void()> work);

  void dispatch(XEvent& event);
  void close();
};

template <class T>
T X11Session::Impl::call(std::function<T()> work, T gone) {
  if (on_loop()) return work();
  // No loop runs yet (start-up): the caller may serve the connection itself meanwhile.
  if (g_main_context_acquire(context)) {
    T value = work();
    g_main_context_release(context);
    return value;
  }
  auto promise = std::make_shared<std::promise<T>>();
  auto future = promise->get_future();
  post([promise, work = std::move(work)] { promise->set_value(work()); });
  // Every job on the loop ends on its own time-outs; this bound only covers a loop that has
  // stopped running.
  if (future.wait_for(std::chrono::seconds(15)) != std::future_status::ready) return gone;
  return future.get();
}

// Hot keys: served on the loop. Grabs are made on the keys of the keyboard as it is when they
// are made, and made again on every change of the keyboard's layout or mapping.
class X11HotKeys final : public HotKeys {
 public:
  explicit X11HotKeys(X11Session::Impl& session);
  [[nodiscard]] Status register_hot_key(const HotKey& key, HotKeyHandler handler) override;
  [[nodiscard]] Status unregister_hot_key(const HotKey& key) override;
  void set_keyboard_change_handler(KeyboardChangeHandler handler) override;
  void set_paused(bool paused) override;
  void release_keyboard() override;

  // Whether `event` tells of a change of the keyboard's layout or mapping.
  bool handles(const XEvent& event) const;
  // Such a notice: every hot key is grabbed again, once for a burst of them.
  void on_keyboard_notice(XEvent& event);
  void on_key(const XKeyEvent& event);
  // A key went up, whoever had the keyboard.
  void on_any_release(unsigned keycode);
  void ungrab_all();

 private:
  // One combination held on the root window: the key, the modifiers, and the variants of the
  // lock keys that were grabbed with it. No key (0) holds nothing.
  struct Grab {
    unsigned keycode = 0;
    unsigned mask = 0;
    unsigned locks[4] = {};
    bool holds(unsigned code, unsigned modifiers) const;
  };
  struct Entry {
    HotKey key;
    Grab grab;
    HotKeyHandler handler;
    bool down = false;
    bool let_go = false;  // its handler released the keyboard: its release goes elsewhere
  };
  class Keymap;
  void regrab_all();
  void read_modifiers(const Keymap& keymap);
  [[nodiscard]] Result<Grab> grab(const HotKey& key, const Keymap& keymap, const Entry* self);
  void ungrab(const Grab& grab);
  // Ungrabs `old`, but the combinations that a hot key holds now.
  void ungrab_unheld(const Grab& old);
  Entry* find(const HotKey& key);

  X11Session::Impl& session_;
  int xkb_event_ = -1;  // XKB's event type, -1 without the extension
  unsigned lock_masks_[4] = {};
  unsigned alt_mask_ = Mod1Mask;
  unsigned super_mask_ = Mod4Mask;
  std::mutex table_mutex_;  // guards `table_` against readers off the loop
  std::vector<std::unique_ptr<Entry>> table_;
  KeyboardChangeHandler keyboard_changed_;  // loop
  Entry* dispatching_ = nullptr;
  bool regrab_posted_ = false;  // loop: a burst of notices makes one pass
  // Loop: no grab is held; entries keep the grab they will take again.
  bool paused_ = false;
};

// Clipboard: conversions and ownership are served on the loop; other threads wait on them.
// `selection` names the selection served: "CLIPBOARD", or "PRIMARY" (the text selected with
// the mouse, which terminals copy to and paste from).
class X11Clipboard final : public Clipboard {
 public:
  // `keeper`: where restored content goes to outlive the process; none keeps it here only.
  X11Clipboard(X11Session::Impl& session, const char* selection,
               std::unique_ptr<ClipboardKeeper> keeper);
  ~X11Clipboard() override;

  std::uint64_t change_count() override { return changes_.load(); }
  bool wait_changed(std::uint64_t seen, std::chrono::milliseconds bound) override;
  [[nodiscard]] Result<std::string> read_text() override;
  [[nodiscard]] Result<ClipboardTicket> write_text(const std::string& text) override;
  std::optional<ClipboardSnapshot> save() override;
  [[nodiscard]] Result<ClipboardTicket> restore(const ClipboardSnapshot& snapshot) override;
  std::uint64_t fetch_count() override;
  bool wait_fetched(ClipboardTicket ticket, std::uint64_t after, std::chrono::milliseconds bound) override;
  bool restore_if_held(ClipboardTicket ticket, const ClipboardSnapshot& snapshot) override;
  void keep_beyond_process(ClipboardTicket ticket) override;
  void drop_saved() override;

  // In the holder program, on the loop's thread: takes the clipboard with `snapshot` when the
  // window `from` holds it (whoever does, for None); then serves it until it is taken.
  bool hold(const ClipboardSnapshot& snapshot, Window from);
  void serve_until_taken();

  // Loop side.
  bool handles(const XEvent& event) const;
  void on_event(const XEvent& event);
  // At the end of the session: content this process still holds (the user's, given back
  // after a summon or an insertion) would go with it, so a running clipboard manager is asked
  // to keep it (SAVE_TARGETS), and its requests are served, from the event connection alone,
  // until it answers, for a few seconds at most. Nothing is done without a manager. On the
  // thread that runs the loop's context, or while no thread runs it.
  void hand_over_to_manager();
  void close();

 private:
  struct Item {
    Atom target = None;
    Atom type = None;
    int format = 8;
    unsigned long items = 0;
    std::shared_ptr<const std::string> data;
  };
  struct Owned {
    ClipboardTicket ticket = 0;
    Time time = CurrentTime;
    std::vector<Item> items;
  };
  using Clock = std::chrono::steady_clock;
  struct Save;
  struct Fetch {
    Atom target = None;
    Atom property = None;  // of our window, a fresh one per conversion
    std::size_t limit = 0;
    // The owner's first answer is waited for until `first_by` (its silence bound when never);
    // nothing of the form is taken after `until`, however its pieces come.
    Clock::time_point first_by = Clock::time_point::max();
    Clock::time_point until = Clock::time_point::max();
    std::function<void(std::optional<Item>)> done;
    bool incremental = false;
    std::optional<clipboard_forms::Pieces> pieces;
    GSource* timer = nullptr;
  };
  struct Outgoing {
    Window requestor = None;
    Atom property = None;
    Item item;
    std::size_t offset = 0;
    ClipboardTicket ticket = 0;
    GSource* timer = nullptr;
  };

  // Loop side.
  Time server_time();
  [[nodiscard]] Result<ClipboardTicket> take(std::vector<Item> items);
  void fetch(Atom target, std::size_t limit, std::function<void(std::optional<Item>)> done,
             Clock::time_point first_by = Clock::time_point::max(),
             Clock::time_point until = Clock::time_point::max());
  void start_next_fetch();
  void finish_fetch(std::optional<Item> item);
  void arm_fetch_timer();
  void on_selection_notify(const XSelectionEvent& event);
  void on_own_property(const XPropertyEvent& event);
  void on_request(const XSelectionRequestEvent& event);
  void on_outgoing_property(const XPropertyEvent& event);
  void send_chunk(Outgoing& out);
  void end_outgoing(Window requestor, Atom property, bool completed);
  void mark_fetched(ClipboardTicket ticket);
  void set_current(ClipboardTicket ticket);
  std::vector<Item> items_from(const ClipboardSnapshot& snapshot);
  ClipboardSnapshot snapshot_of(const std::vector<Item>& items);
  void read_text_on_loop(std::function<void(Result<std::string>)> done);
  void save_on_loop(std::function<void(std::optional<ClipboardSnapshot>)> done);

  X11Session::Impl& session_;
  const std::unique_ptr<ClipboardKeeper> keeper_;
  std::mutex armed_mutex_;
  std::unique_ptr<ClipboardKeeper::Armed> armed_;  // the last saved content, kept ready
  // What `ticket` holds, to a holder (`wait`: one still starting too); failing that, to the
  // next one ready, if it is still ours then. Called under `writing_mutex_`.
  void hand_to_holder(ClipboardTicket ticket, bool wait);
  // Held while the content is replaced from another thread than the loop's, or handed to a
  // holder late: a late hand-over never puts back a content replaced meanwhile.
  std::mutex writing_mutex_;
  // The armed holder of `snapshot`, taken out; none for another content.
  std::unique_ptr<ClipboardKeeper::Armed> take_armed(const ClipboardSnapshot& snapshot);
  Window window_ = None;
  Atom clipboard_, targets_, multiple_, timestamp_, incr_, utf8_, text_plain_utf8_, atom_pair_,
      time_property_, manager_, save_targets_, save_property_;
  // The properties conversions land in, in turn (loop): the late answer or pieces of a
  // conversion given up never reach another one's.
  std::vector<Atom> properties_;
  std::size_t next_property_ = 0;
  int property_names_ = 0;  // names handed out so far
  bool handing_over_ = false;  // loop: a save asked of the clipboard manager is unanswered
  std::size_t chunk_ = 0;

  std::atomic<std::uint64_t> changes_{0};  // written under state_mutex_, read without it
  ClipboardTicket last_ticket_ = 0;  // loop
  std::optional<Owned> owned_;       // loop
  std::deque<Fetch> fetches_;        // loop; the front one is in flight
  std::vector<std::unique_ptr<Outgoing>> outgoing_;  // loop

  // Read by waiting threads.
  std::mutex state_mutex_;
  std::condition_variable state_changed_;
  ClipboardTicket current_ticket_ = 0;  // 0 when another program holds the clipboard
  std::uint64_t fetch_count_ = 0;       // of the current ticket's content
};

// Synthetic keys and the modifier state, on the request connection. The releases of every key
// (raw events, read on the event loop's thread) wake the threads waiting for the modifiers to
// go up; `release_mutex_` guards their count.
class X11Keyboard final : public Keyboard {
 public:
  explicit X11Keyboard(X11Session::Impl& session);
  std::vector<WatchedKey> held_modifiers() override;
  bool wait_modifiers_released(std::chrono::milliseconds bound) override;
  // A key went up, whoever had the keyboard (event loop's thread).
  void on_any_release();
  void release_held() override;
  void send_chord(const Chord& chord) override;

 private:
  std::vector<unsigned> keycodes(WatchedKey key);
  X11Session::Impl& session_;
  bool has_xtest_ = false;
  std::mutex release_mutex_;
  std::condition_variable released_;
  std::uint64_t releases_ = 0;
};

// Windows and monitors, on the request connection.
class X11Windows final : public DesktopWindows, public Monitors {
 public:
  // On the loop's thread, after the toolkit has opened its display.
  explicit X11Windows(X11Session::Impl& session);
  ~X11Windows() override;

  WindowId active_window() override;
  std::optional<Rect> window_rect(WindowId window) override;
  bool window_exists(WindowId window) override;
  std::optional<WindowClass> window_class(WindowId window) override;
  bool holds_primary_selection(WindowId window) override;
  bool activate(WindowId window) override;

  std::optional<Monitor> monitor_at(Point point) override;
  std::optional<Point> cursor_position() override;
  std::optional<Monitor> primary() override;

  bool composited();

 private:
  struct Screen {
    Rect area;
    bool primary = false;
  };
  std::vector<Screen> screens_locked();
  Monitor monitor_of_locked(const Rect& area);
  bool window_manager_locked();
  X11Session::Impl& session_;
  ToolkitScales scales_;
};

}  // namespace sorvel::platform
