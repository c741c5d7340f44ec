// The CLIPBOARD selection (and, in a second instance, PRIMARY). Reading asks the owner to convert the selection into a property of
// our own window, incrementally (INCR) when the owner sends it in pieces. Owning means
// answering every program's requests from the loop, in pieces too when the data is larger
// than one request may carry. One conversion is in flight at a time.


#include <poll.h>

#include <algorithm>

#include "base/diag.hpp"
#include "base/unicode.hpp"
#include "platform/x11_internal.hpp"

namespace sorvel::platform {
namespace {

using namespace std::chrono_literals;

// How long an owner may stay silent during one conversion.
constexpr auto kFetchSilence = 1000ms;
// How long a requestor may stay silent during an incremental transfer.
constexpr auto kSendSilence = 5000ms;
// Reading every form of the clipboard stops starting new conversions after this.
constexpr auto kSaveBound = 3000ms;
// A summon waits on the save: the forms other than text (pictures, rich text…) get this much
// of it in all, counted from its start. An owner that has not answered one of them by then
// loses it; a transfer in pieces already under way goes on while its pieces keep coming.
constexpr auto kOtherFormsBudget = 250ms;
// The answer a waiting thread gives up on (the loop's own time-outs end every job before).
constexpr auto kJobBound = 15s;
// How long the end of the session waits for the clipboard manager to take a copy.
constexpr auto kHandOverBound = 3000ms;

// Each byte is taken as a code point from 0 to 255 and encoded on its own. For example, byte 0xE9
// becomes U+00E9, which is the two UTF-8 bytes C3 A9; bytes below 0x80 pass through unchanged.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) unicode::append_utf8(out, c);
  return out;
}

// Narrows each code point to one byte while walking the text, then throws the result away if any
// code point was above 0xFF or the input is not valid UTF-8. "é" (U+00E9) gives the single byte
// 0xE9, while "€" (U+20AC) gives nullopt, so write_text offers STRING only for text that Latin-1
// can hold.
std::optional<std::string> utf8_to_latin1(std::string_view text) {
  std::string out;
  bool representable = true;
  unicode::for_each_code_point(text, [&](char32_t cp, std::size_t, std::size_t) {
    if (cp > 0xFF) representable = false;
    out.push_back(static_cast<char>(cp));
  });
  if (!representable || !unicode::is_valid_utf8(text)) return std::nullopt;
  return out;
}

// Xlib holds format-32 property data as an array of long in client memory, so the item count
// divides by sizeof(long) rather than 4. For example, 16 bytes of format-32 data with an 8-byte
// long is 2 items. Format 16 divides by sizeof(short), and any other format counts bytes.
unsigned long items_in(const std::string& data, int format) {
  std::size_t unit = format == 32 ? sizeof(long) : format == 16 ? sizeof(short) : 1;
  return static_cast<unsigned long>(data.size() / unit);
}

// Forms of text, read before the others: the text is what a summon wants of the clipboard.
bool is_text_form(std::string_view name) {
  // The whole "text/" family counts, so text/html also gets the longer text bound in a save.
  return name == "UTF8_STRING" || name == "STRING" || name == "TEXT" || name == "COMPOUND_TEXT" ||
         name.starts_with("text/");
}

// The caller waits at most kJobBound and gets `gone` both on time-out and when the promise is
// destroyed without a value.
template <class T>
T wait_on(std::future<T>& future, T gone) {
  // On time-out the future is left unread; the posted job may still finish later and set a promise
  // that nobody reads.
  if (future.wait_for(kJobBound) != std::future_status::ready) return gone;
  try {
    return future.get();
  } catch (const std::future_error&) {
    return gone;  // the loop closed before running the job
  }
}

}  // namespace

// Only the data bytes count, not the target or type names.
std::size_t ClipboardSnapshot::size() const {
  std::size_t total = 0;
  for (const auto& e : entries) total += e.data.size();
  return total;
}

// The off-screen 1x1 InputOnly window owns the selection and receives every conversion. Its
// PropertyChangeMask is what lets server_time and incremental reading see PropertyNotify events on
// it.
X11Clipboard::X11Clipboard(X11Session::Impl& session, const char* selection) : session_(session) {
  Display* d = session_.events;
  Window root = DefaultRootWindow(d);
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  window_ = XCreateWindow(d, root, -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                          CWEventMask, &attributes);
  // `selection` picks which selection this instance serves; every other atom here is fixed.
  clipboard_ = x11::intern(d, selection);
  targets_ = x11::intern(d, "TARGETS");
  multiple_ = x11::intern(d, "MULTIPLE");
  timestamp_ = x11::intern(d, "TIMESTAMP");
  incr_ = x11::intern(d, "INCR");
  utf8_ = x11::intern(d, "UTF8_STRING");
  text_plain_utf8_ = x11::intern(d, "text/plain;charset=utf-8");
  atom_pair_ = x11::intern(d, "ATOM_PAIR");
  property_ = x11::intern(d, "SORVEL_CLIPBOARD");
  time_property_ = x11::intern(d, "SORVEL_TIME");
  manager_ = x11::intern(d, "CLIPBOARD_MANAGER");
  save_targets_ = x11::intern(d, "SAVE_TARGETS");
  save_property_ = x11::intern(d, "SORVEL_SAVE_TARGETS");
  // XExtendedMaxRequestSize gives 0 when the server has no big-requests support, and then the core
  // limit is used. Both are in 4-byte units, so *4 gives bytes and 1024 is left for the rest of
  // the request. With a core limit of 65535, that is 262140 − 1024 = 261116, which is below 256
  // KiB, so chunk_ is 261116.
  long max_request = XExtendedMaxRequestSize(d);
  if (max_request == 0) max_request = XMaxRequestSize(d);
  chunk_ = std::min<std::size_t>(256 * 1024, static_cast<std::size_t>(max_request) * 4 - 1024);
  // Any change of owner, including the owner's window or client going away, reaches on_event.
  // There it bumps changes_ for wait_changed.
  XFixesSelectSelectionInput(d, root, clipboard_,
                             XFixesSetSelectionOwnerNotifyMask |
                                 XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
}

X11Clipboard::~X11Clipboard() = default;

// Asks an existing clipboard manager to copy our forms through SAVE_TARGETS. It then serves this
// connection's events itself until the manager's SelectionNotify clears handing_over_ or
// kHandOverBound passes. It returns at once when we own nothing, when there is no manager, or when
// another thread holds the loop's context.
void X11Clipboard::hand_over_to_manager() {
  Display* d = session_.events;
  if (!owned_ || window_ == None || XGetSelectionOwner(d, manager_) == None) return;
  if (!g_main_context_acquire(session_.context)) return;  // another thread runs the loop
  // The forms to keep, named in the request's property.
  std::vector<long> targets;
  // Target atoms go in as longs, as Xlib wants for format 32.
  for (const auto& item : owned_->items) targets.push_back(static_cast<long>(item.target));
  XChangeProperty(d, window_, save_property_, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(targets.data()),
                  static_cast<int>(targets.size()));
  // Uses a real server timestamp. server_time blocks on our own PropertyNotify, which works here
  // because this thread now holds the context.
  XConvertSelection(d, manager_, save_targets_, save_property_, window_, server_time());
  XFlush(d);
  // Only this connection's events are served meanwhile: nothing else of the program runs.
  handing_over_ = true;
  const auto end = std::chrono::steady_clock::now() + kHandOverBound;
  // Dispatching queued events lets on_request answer the manager's conversions of each form, and
  // lets on_selection_notify clear handing_over_ when the manager answers.
  while (handing_over_) {
    while (handing_over_ && XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      session_.dispatch(event);
    }
    // Milliseconds are truncated, so poll waits one more than `left` rather than waking just short
    // of `end` and spinning.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (!handing_over_ || left.count() <= 0) break;
    pollfd ready{ConnectionNumber(d), POLLIN, 0};
    ::poll(&ready, 1, static_cast<int>(left.count()) + 1);
  }
  // The flag is still set only when no SAVE_TARGETS answer came before the bound.
  if (handing_over_) diag::line("Presse-papiers : le gestionnaire de presse-papiers n'a pas répondu à temps");
  handing_over_ = false;
  g_main_context_release(session_.context);
}

// Destroys every pending timer so none fires on the cleared queues. Pending fetches and transfers
// are dropped without calling their callbacks. Resetting the ticket to 0 wakes wait_fetched
// waiters, which then see their ticket gone.
void X11Clipboard::close() {
  for (auto& f : fetches_) {
    if (f.timer != nullptr) g_source_destroy(f.timer);
  }
  fetches_.clear();
  for (auto& out : outgoing_) {
    if (out->timer != nullptr) g_source_destroy(out->timer);
  }
  outgoing_.clear();
  if (window_ != None) XDestroyWindow(session_.events, window_);
  window_ = None;
  owned_.reset();
  set_current(0);
}

// Claims selection events addressed to our window. It also claims PropertyNotify on our window or
// on any requestor we are sending pieces to; on_request selected PropertyChangeMask on those
// windows.
bool X11Clipboard::handles(const XEvent& event) const {
  switch (event.type) {
    case SelectionNotify: return event.xselection.requestor == window_;
    case SelectionRequest: return event.xselectionrequest.owner == window_;
    case SelectionClear: return event.xselectionclear.window == window_;
    case PropertyNotify:
      if (event.xproperty.window == window_) return true;
      for (const auto& out : outgoing_) {
        if (out->requestor == event.xproperty.window) return true;
      }
      return false;
    default: return false;
  }
}

void X11Clipboard::on_event(const XEvent& event) {
  if (event.type == session_.xfixes_event_base + XFixesSelectionNotify) {
    if (reinterpret_cast<const XFixesSelectionNotifyEvent&>(event).selection == clipboard_) {
      // Incrementing under the mutex means a waiter that holds it while checking its predicate
      // cannot miss the increment between its check and its wait.
      std::lock_guard lock(state_mutex_);  // so that a waiter cannot miss the change
      ++changes_;
      state_changed_.notify_all();
    }
    return;
  }
  switch (event.type) {
    case SelectionNotify: on_selection_notify(event.xselection); break;
    case SelectionRequest: on_request(event.xselectionrequest); break;
    // A clear stamped before our take belongs to an earlier ownership and must not drop the
    // current one; CurrentTime is accepted.
    case SelectionClear:
      if (event.xselectionclear.selection == clipboard_ && owned_ &&
          (event.xselectionclear.time == CurrentTime ||
           event.xselectionclear.time >= owned_->time)) {
        owned_.reset();
        set_current(0);
      }
      break;
    case PropertyNotify:
      if (event.xproperty.window == window_) {
        on_own_property(event.xproperty);
      } else {
        on_outgoing_property(event.xproperty);
      }
      break;
    default: break;
  }
}

// ----- owning -----

namespace {
// Predicate for XIfEvent: matches only the PropertyNotify of the window and atom passed in through
// the XPointer.
Bool is_time_stamp(Display*, XEvent* event, XPointer arg) {
  auto* want = reinterpret_cast<XPropertyEvent*>(arg);
  return event->type == PropertyNotify && event->xproperty.window == want->window &&
         event->xproperty.atom == want->atom;
}
}  // namespace

// The server's clock, read from the notification of an empty change to our own property
// (taking a selection "at the current time" is what the protocol asks clients not to do).
Time X11Clipboard::server_time() {
  Display* d = session_.events;
  // Appending zero bytes leaves the property unchanged, but the server still sends PropertyNotify
  // with its time. XIfEvent blocks until that event arrives and removes only it, leaving other
  // events queued for the loop.
  XChangeProperty(d, window_, time_property_, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XPropertyEvent want{};
  want.window = window_;
  want.atom = time_property_;
  XEvent event;
  XIfEvent(d, &event, is_time_stamp, reinterpret_cast<XPointer>(&want));
  return event.xproperty.time;
}

// The owner is checked again because XSetSelectionOwner reports nothing when the server ignores
// it. last_ticket_ moves only on success, so each successful take gets a new ticket.
Result<ClipboardTicket> X11Clipboard::take(std::vector<Item> items) {
  Display* d = session_.events;
  Time now = server_time();
  XSetSelectionOwner(d, clipboard_, window_, now);
  if (XGetSelectionOwner(d, clipboard_) != window_) {
    return fail("le presse-papiers n'a pas pu être pris");
  }
  owned_ = Owned{++last_ticket_, now, std::move(items)};
  // A new ticket starts its fetch count at zero.
  set_current(owned_->ticket);
  return owned_->ticket;
}

// Wakes wait_fetched waiters, which stop waiting as soon as the current ticket differs from
// theirs.
void X11Clipboard::set_current(ClipboardTicket ticket) {
  std::lock_guard lock(state_mutex_);
  current_ticket_ = ticket;
  fetch_count_ = 0;
  state_changed_.notify_all();
}

// A transfer of content we no longer hold (a large one still going) is not counted.
void X11Clipboard::mark_fetched(ClipboardTicket ticket) {
  std::lock_guard lock(state_mutex_);
  // Transfers that finish after another take or a clear are dropped here, since their ticket is no
  // longer current.
  if (ticket != current_ticket_) return;
  ++fetch_count_;
  state_changed_.notify_all();
}

// Every request gets a SelectionNotify reply, and property None in it means refusal. Requests for
// another selection, stamped before our take, for MULTIPLE, or for a target we don't hold are all
// refused.
void X11Clipboard::on_request(const XSelectionRequestEvent& request) {
  Display* d = session_.events;
  XSelectionEvent reply{};
  reply.type = SelectionNotify;
  reply.display = d;
  reply.requestor = request.requestor;
  reply.selection = request.selection;
  reply.target = request.target;
  reply.time = request.time;
  reply.property = None;
  // Clients of the first protocol version name no property: the target is used then.
  Atom property = request.property != None ? request.property : request.target;
  bool completed = false;
  x11::ErrorTrap trap(d);
  // A request stamped before our take was meant for an earlier owner.
  if (owned_ && request.selection == clipboard_ &&
      (request.time == CurrentTime || request.time >= owned_->time)) {
    if (request.target == targets_) {
      // TARGETS and TIMESTAMP come first, then each item's target once. Text written by write_text
      // with a Latin-1 copy gives 6 atoms: these two plus UTF8_STRING, text/plain;charset=utf-8,
      // TEXT and STRING.
      std::vector<long> atoms = {static_cast<long>(targets_), static_cast<long>(timestamp_)};
      for (const auto& item : owned_->items) {
        long a = static_cast<long>(item.target);
        if (std::find(atoms.begin(), atoms.end(), a) == atoms.end()) atoms.push_back(a);
      }
      XChangeProperty(d, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(atoms.data()),
                      static_cast<int>(atoms.size()));
      reply.property = property;
    } else if (request.target == timestamp_) {
      long time = static_cast<long>(owned_->time);
      XChangeProperty(d, request.requestor, property, XA_INTEGER, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&time), 1);
      reply.property = property;
    } else if (request.target != multiple_) {
      auto it = std::find_if(owned_->items.begin(), owned_->items.end(),
                             [&](const Item& i) { return i.target == request.target; });
      if (it != owned_->items.end()) {
        const Item& item = *it;
        // Only format-8 data is split, so items of other formats always go in one property
        // whatever their size.
        if (item.format != 8 || item.data->size() <= chunk_) {
          XChangeProperty(d, request.requestor, property, item.type, item.format, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(item.data->data()),
                          static_cast<int>(item.items));
          // Only a whole transfer done here counts; a transfer in pieces is counted by
          // end_outgoing.
          completed = true;
        } else {
          // Too large for one request: announce the size, then send a piece each time the
          // requestor deletes the property.
          XSelectInput(d, request.requestor, PropertyChangeMask);
          long size = static_cast<long>(item.data->size());
          XChangeProperty(d, request.requestor, property, incr_, 32, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(&size), 1);
          auto out = std::make_unique<Outgoing>();
          out->requestor = request.requestor;
          out->property = property;
          out->item = item;
          out->ticket = owned_->ticket;
          Window requestor = out->requestor;
          // The lambda captures the requestor and property rather than the Outgoing, so it ends
          // the transfer only if the transfer still exists. It clears its own timer pointer first
          // so end_outgoing does not destroy the source that is firing.
          out->timer = session_.after(kSendSilence, [this, requestor, property] {
            for (auto& o : outgoing_) {
              if (o->requestor == requestor && o->property == property) o->timer = nullptr;
            }
            end_outgoing(requestor, property, false);
          });
          outgoing_.push_back(std::move(out));
        }
        reply.property = property;
      }
    }
  }
  // sync makes a round trip and returns any X error raised by the calls above, such as the
  // requestor's window being gone.
  if (trap.sync() != 0) {
    reply.property = None;  // the requestor went away
    completed = false;
  }
  XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(d);
  // completed was set only inside the branch where owned_ holds, and nothing since has reset it.
  if (completed) mark_fetched(owned_->ticket);
}

void X11Clipboard::on_outgoing_property(const XPropertyEvent& event) {
  // A delete by the requestor asks for the next piece; the first delete after the INCR
  // announcement asks for the first one.
  if (event.state != PropertyDelete) return;
  for (auto& out : outgoing_) {
    if (out->requestor == event.window && out->property == event.atom) {
      send_chunk(*out);
      return;
    }
  }
}

void X11Clipboard::send_chunk(Outgoing& out) {
  Display* d = session_.events;
  const std::string& data = *out.item.data;
  // Once offset reaches the end, n is 0 and the empty piece is sent. For example, 600000 bytes
  // with chunk_ 261116 go as 261116, 261116 and 77768 bytes, then 0.
  std::size_t n = std::min(chunk_, data.size() - out.offset);
  Window requestor = out.requestor;
  Atom property = out.property;
  int error = 0;
  {
    x11::ErrorTrap trap(d);
    // Always format 8, since on_request splits only format-8 items.
    XChangeProperty(d, requestor, property, out.item.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(data.data() + out.offset),
                    static_cast<int>(n));
    error = trap.sync();
  }
  // end_outgoing below destroys `out`, so requestor and property were copied beforehand and
  // nothing reads `out` after it.
  out.offset += n;
  if (error != 0) {
    end_outgoing(requestor, property, false);
  } else if (n == 0) {
    end_outgoing(requestor, property, true);  // the empty piece ends the transfer
  } else {
    // Each piece restarts the kSendSilence window for the requestor's next delete.
    if (out.timer != nullptr) g_source_destroy(out.timer);
    out.timer = session_.after(kSendSilence, [this, requestor, property] {
      for (auto& o : outgoing_) {
        if (o->requestor == requestor && o->property == property) o->timer = nullptr;
      }
      end_outgoing(requestor, property, false);
    });
  }
}

// Does nothing when the transfer has already ended. The requestor's event mask is dropped only
// once no other transfer to that window remains, inside an error trap because the window may
// already be gone. The count goes to the transfer's own ticket, which mark_fetched ignores if that
// ticket is no longer current.
void X11Clipboard::end_outgoing(Window requestor, Atom property, bool completed) {
  auto it = std::find_if(outgoing_.begin(), outgoing_.end(), [&](const auto& o) {
    return o->requestor == requestor && o->property == property;
  });
  if (it == outgoing_.end()) return;
  std::unique_ptr<Outgoing> out = std::move(*it);
  outgoing_.erase(it);
  if (out->timer != nullptr) g_source_destroy(out->timer);
  bool still_sending = std::any_of(outgoing_.begin(), outgoing_.end(),
                                   [&](const auto& o) { return o->requestor == requestor; });
  if (!still_sending) {
    x11::ErrorTrap trap(session_.events);
    XSelectInput(session_.events, requestor, NoEventMask);
  }
  if (completed) mark_fetched(out->ticket);
}

// ----- reading -----

void X11Clipboard::fetch(Atom target, std::size_t limit,
                         std::function<void(std::optional<Item>)> done, Clock::time_point until) {
  Fetch f;
  f.target = target;
  f.limit = limit;
  f.until = until;
  f.done = std::move(done);
  fetches_.push_back(std::move(f));
  // Only an empty queue starts the conversion here; otherwise finish_fetch starts it when the one
  // ahead ends, so one conversion is in flight at a time.
  if (fetches_.size() == 1) start_next_fetch();
}

void X11Clipboard::start_next_fetch() {
  Display* d = session_.events;
  Fetch& f = fetches_.front();
  // Clears any leftover value, so an old answer cannot be read as this one.
  XDeleteProperty(d, window_, property_);
  XConvertSelection(d, clipboard_, f.target, property_, window_, CurrentTime);
  XFlush(d);
  arm_fetch_timer();
}

// A non-incremental wait lasts kFetchSilence, cut to the time left before `until` and at least 0.
// If `until` is 120 ms away the wait is 120 ms, and if it has passed the timer fires at once. Once
// the transfer is in pieces, each piece gets the full kFetchSilence whatever `until` is.
void X11Clipboard::arm_fetch_timer() {
  Fetch& f = fetches_.front();
  if (f.timer != nullptr) g_source_destroy(f.timer);
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kFetchSilence);
  if (!f.incremental) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(f.until - Clock::now());
    wait = std::clamp(left, 0ms, wait);
  }
  f.timer = session_.after(wait, [this] {
    // Clears its pointer first, so finish_fetch does not destroy the source that is firing.
    fetches_.front().timer = nullptr;
    finish_fetch(std::nullopt);
  });
}

// The front is removed and the next conversion started before `done` runs. That way a `done` that
// calls fetch again, as Attempt and Save do, queues behind it or starts at once if the queue is
// empty.
void X11Clipboard::finish_fetch(std::optional<Item> item) {
  Fetch f = std::move(fetches_.front());
  fetches_.pop_front();
  if (f.timer != nullptr) g_source_destroy(f.timer);
  if (!fetches_.empty()) start_next_fetch();
  f.done(std::move(item));
}

void X11Clipboard::on_selection_notify(const XSelectionEvent& event) {
  if (event.selection == manager_) {
    if (event.target == save_targets_) handing_over_ = false;  // kept, or refused: done
    return;
  }
  // Answers whose target does not match the conversion at the front are ignored.
  if (fetches_.empty() || event.target != fetches_.front().target) return;
  Fetch& f = fetches_.front();
  // Once the transfer is in pieces, progress arrives as PropertyNotify and is handled by
  // on_own_property.
  if (f.incremental) return;
  if (event.property == None) {
    finish_fetch(std::nullopt);
    return;
  }
  auto prop = x11::read_property(session_.events, window_, property_, true);
  if (!prop) {
    finish_fetch(std::nullopt);
    return;
  }
  if (prop->type == incr_) {
    // Deleting the announcement (done by the read) asks the owner for the first piece.
    f.incremental = true;
    arm_fetch_timer();
    return;
  }
  // Data over the limit fails the fetch.
  if (prop->data.size() > f.limit) {
    finish_fetch(std::nullopt);
    return;
  }
  Item item;
  item.target = f.target;
  item.type = prop->type;
  item.format = prop->format;
  item.items = prop->items;
  item.data = std::make_shared<const std::string>(std::move(prop->data));
  finish_fetch(std::move(item));
}

void X11Clipboard::on_own_property(const XPropertyEvent& event) {
  // The delete that read_property itself causes comes back as a PropertyDelete event and is
  // filtered out here, as is every event outside an incremental fetch.
  if (event.atom != property_ || event.state != PropertyNewValue || fetches_.empty() ||
      !fetches_.front().incremental) {
    return;
  }
  Fetch& f = fetches_.front();
  auto piece = x11::read_property(session_.events, window_, property_, true);
  if (!piece) {
    finish_fetch(std::nullopt);
    return;
  }
  // The empty piece ends the transfer. The item's type and format are those of this last piece.
  if (piece->data.empty()) {
    if (f.too_big) {
      finish_fetch(std::nullopt);
      return;
    }
    Item item;
    item.target = f.target;
    item.type = piece->type;
    item.format = piece->format;
    // Each piece counts only its own items, so the count is worked out again from all the bytes
    // gathered.
    item.items = items_in(f.bytes, piece->format);
    item.data = std::make_shared<const std::string>(std::move(f.bytes));
    finish_fetch(std::move(item));
    return;
  }
  // Pieces go on being taken after the limit is passed, so that the owner is not left waiting.
  if (!f.too_big) {
    f.bytes += piece->data;
    // Past the limit, the bytes are dropped and later pieces are read and discarded. The fetch
    // then ends with nullopt when the empty piece arrives.
    if (f.bytes.size() > f.limit) {
      f.too_big = true;
      f.bytes = {};
    }
  }
  // Every piece restarts the silence timer.
  arm_fetch_timer();
}

// Any thread: atoms are the server's, so the request connection names them as well.
std::vector<X11Clipboard::Item> X11Clipboard::items_from(const ClipboardSnapshot& snapshot) {
  std::vector<Item> items;
  // session_.direct is shared across threads, so interning on it holds direct_mutex. Each entry's
  // data is copied into a new shared buffer.
  std::lock_guard lock(session_.direct_mutex);
  for (const auto& e : snapshot.entries) {
    Item item;
    item.target = x11::intern(session_.direct, e.target.c_str());
    item.type = x11::intern(session_.direct, e.type.c_str());
    item.format = e.format;
    item.items = items_in(e.data, e.format);
    item.data = std::make_shared<const std::string>(e.data);
    items.push_back(std::move(item));
  }
  return items;
}

// Names atoms on the events connection, so it is only called from the loop: in save_on_loop and
// Save::finish. The items keep their order.
ClipboardSnapshot X11Clipboard::snapshot_of(const std::vector<Item>& items) {
  ClipboardSnapshot snapshot;
  for (const auto& item : items) {
    snapshot.entries.push_back({x11::atom_name(session_.events, item.target),
                                x11::atom_name(session_.events, item.type), item.format,
                                *item.data});
  }
  return snapshot;
}

void X11Clipboard::read_text_on_loop(std::function<void(Result<std::string>)> done) {
  // While we own the selection, the text comes from our own items without a round trip.
  // UTF8_STRING is preferred, then text/plain;charset=utf-8, then STRING converted from Latin-1.
  if (owned_) {
    for (Atom want : {utf8_, text_plain_utf8_, Atom(XA_STRING)}) {
      for (const auto& item : owned_->items) {
        if (item.target != want) continue;
        done(want == XA_STRING ? latin1_to_utf8(*item.data) : *item.data);
        return;
      }
    }
    done(fail("le presse-papiers ne contient pas de texte"));
    return;
  }
  // With no owner at all, it fails at once instead of waiting for three conversions to time out.
  if (XGetSelectionOwner(session_.events, clipboard_) == None) {
    done(fail("le presse-papiers est vide"));
    return;
  }
  // Each callback holds a shared_ptr to the attempt, so the list and `done` live until one answer
  // is given.
  struct Attempt {
    X11Clipboard* self;
    std::vector<Atom> targets;
    std::size_t next = 0;
    std::function<void(Result<std::string>)> done;

    static void run(std::shared_ptr<Attempt> a) {
      if (a->next == a->targets.size()) {
        a->done(fail("le presse-papiers ne contient pas de texte"));
        return;
      }
      Atom target = a->targets[a->next++];
      a->self->fetch(target, Clipboard::kSnapshotLimit, [a, target](std::optional<Item> item) {
        // A failed, refused or non-8-bit answer moves on to the next target; after the third, run
        // reports that there is no text.
        if (!item || item->format != 8) {
          run(a);
          return;
        }
        a->done(target == XA_STRING ? latin1_to_utf8(*item->data) : *item->data);
      });
    }
  };
  auto attempt = std::make_shared<Attempt>(
      Attempt{this, {utf8_, text_plain_utf8_, Atom(XA_STRING)}, 0, std::move(done)});
  Attempt::run(attempt);
}

// One reading of every form the owner offers, on the loop: the text forms first, then the
// others within their budget. What it got is handed on in the order the owner listed it.
struct X11Clipboard::Save {
  struct Form {
    Atom target = None;
    std::size_t offered = 0;  // its place in the owner's list
    bool text = false;
  };
  // Every field below is touched only on the loop, through run and the fetch callbacks.
  X11Clipboard* self = nullptr;
  std::vector<Form> forms;  // the text forms first
  std::size_t next = 0;
  // Pairs each item read with its form's place in the owner's list; finish sorts by that place.
  std::vector<std::pair<std::size_t, Item>> items;
  // Each fetch is limited to kSnapshotLimit − total and rejects anything larger. total therefore
  // never exceeds kSnapshotLimit, and the subtraction never wraps.
  std::size_t total = 0;
  // Both bounds are fixed when the save starts: text forms at start + kSaveBound, others at start
  // + kOtherFormsBudget.
  Clock::time_point text_until, others_until;
  std::vector<std::string> given_up;
  std::function<void(std::optional<ClipboardSnapshot>)> done;

  // A conversion of the form starts only before this.
  Clock::time_point start_until(const Form& f) const { return f.text ? text_until : others_until; }

  // Forms whose start bound has passed are skipped without a conversion. In a save started at t =
  // 0, a picture form reached at 300 ms is skipped, while a text form can still start up to 3000
  // ms.
  static void run(std::shared_ptr<Save> s) {
    while (s->next < s->forms.size() && Clock::now() >= s->start_until(s->forms[s->next])) {
      s->give_up(s->forms[s->next++]);
    }
    if (s->next == s->forms.size()) {
      s->finish();
      return;
    }
    Form form = s->forms[s->next++];
    // A text form waits on the owner as long as it answers; the others until their budget ends.
    Clock::time_point until = form.text ? Clock::time_point::max() : s->others_until;
    s->self->fetch(form.target, Clipboard::kSnapshotLimit - s->total, [s, form, until](std::optional<Item> item) {
      if (item) {
        s->total += item->data->size();
        s->items.emplace_back(form.offered, std::move(*item));
      } else if (Clock::now() >= until) {
        s->give_up(form);
      }
      run(s);
    }, until);
  }

  // Only forms other than text are named in the log.
  void give_up(const Form& form) {
    if (!form.text) given_up.push_back(x11::atom_name(self->session_.events, form.target));
  }

  // Returns nullopt when nothing was read. Otherwise the items are sorted back into the owner's
  // order. The offered places are distinct, so the order of equal keys never matters.
  void finish() {
    if (!given_up.empty()) {
      diag::line("Presse-papiers : formes non gardées, leur programme a tardé à les donner : {}",
                 fmt::join(given_up, ", "));
    }
    if (items.empty()) {
      done(std::nullopt);
      return;
    }
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Item> kept;
    for (auto& [offered, item] : items) kept.push_back(std::move(item));
    done(self->snapshot_of(kept));
  }
};

// While we own the selection, the snapshot comes from our own items. Otherwise TARGETS is asked
// for first, with a 1 MiB cap, and the forms are built from its answer. An owner-less selection
// gives nullopt at once.
void X11Clipboard::save_on_loop(std::function<void(std::optional<ClipboardSnapshot>)> done) {
  if (owned_) {
    done(snapshot_of(owned_->items));
    return;
  }
  if (XGetSelectionOwner(session_.events, clipboard_) == None) {
    done(std::nullopt);
    return;
  }
  auto save = std::make_shared<Save>();
  save->self = this;
  const auto now = Clock::now();
  save->text_until = now + kSaveBound;
  save->others_until = now + kOtherFormsBudget;
  save->done = std::move(done);
  fetch(targets_, 1 << 20, [this, save](std::optional<Item> list) {
    std::vector<Atom> offered;
    // Format-32 atoms arrive as longs in client memory.
    if (list && list->format == 32) {
      const long* atoms = reinterpret_cast<const long*>(list->data->data());
      for (unsigned long i = 0; i < list->items; ++i) offered.push_back(static_cast<Atom>(atoms[i]));
    } else {
      offered = {utf8_, Atom(XA_STRING)};  // an owner that does not list its forms
    }
    // Requests about the selection itself, not forms of its content.
    const char* meta[] = {"TARGETS", "MULTIPLE", "TIMESTAMP", "SAVE_TARGETS", "DELETE",
                          "INSERT_SELECTION", "INSERT_PROPERTY"};
    // Duplicates, None, atoms with no name and the meta targets are dropped before a form is made.
    std::vector<Save::Form> texts, others;
    for (Atom a : offered) {
      if (a == None) continue;
      auto same = [a](const Save::Form& f) { return f.target == a; };
      if (std::any_of(texts.begin(), texts.end(), same) || std::any_of(others.begin(), others.end(), same)) {
        continue;
      }
      std::string name = x11::atom_name(session_.events, a);
      if (name.empty()) continue;
      if (std::any_of(std::begin(meta), std::end(meta), [&](const char* m) { return name == m; })) {
        continue;
      }
      // The place is the number of forms kept so far, so it follows the owner's order among the
      // kept forms. From TARGETS, image/png, UTF8_STRING: TARGETS is dropped, image/png gets place
      // 0 and UTF8_STRING place 1. They are read as UTF8_STRING then image/png, and handed on as
      // image/png, UTF8_STRING.
      Save::Form form{a, texts.size() + others.size(), is_text_form(name)};
      (form.text ? texts : others).push_back(form);
    }
    save->forms = std::move(texts);
    save->forms.insert(save->forms.end(), others.begin(), others.end());
    Save::run(save);
  });
}

// ----- the interface, from other threads -----

Result<std::string> X11Clipboard::read_text() {
  // On the loop, waiting on the future would block the very thread that has to run the job.
  if (session_.on_loop()) return fail("le presse-papiers ne se lit pas depuis la boucle principale");
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  session_.post([this, promise] {
    read_text_on_loop([promise](Result<std::string> text) { promise->set_value(std::move(text)); });
  });
  // After kJobBound with no answer, the reader gets the "does not answer" failure.
  return wait_on<Result<std::string>>(future, fail("le presse-papiers ne répond pas"));
}

std::optional<ClipboardSnapshot> X11Clipboard::save() {
  // For the same reason as read_text, nothing is saved from the loop.
  if (session_.on_loop()) return std::nullopt;
  auto promise = std::make_shared<std::promise<std::optional<ClipboardSnapshot>>>();
  auto future = promise->get_future();
  session_.post([this, promise] {
    save_on_loop([promise](std::optional<ClipboardSnapshot> s) { promise->set_value(std::move(s)); });
  });
  return wait_on<std::optional<ClipboardSnapshot>>(future, std::nullopt);
}

Result<ClipboardTicket> X11Clipboard::write_text(const std::string& text) {
  return session_.call<Result<ClipboardTicket>>(
      [this, text]() -> Result<ClipboardTicket> {
        // UTF8_STRING, text/plain;charset=utf-8 and TEXT share one buffer, and TEXT is typed
        // UTF8_STRING. STRING is added only when Latin-1 can hold the text, with its own bytes.
        auto data = std::make_shared<const std::string>(text);
        auto item = [&](Atom target, Atom type, std::shared_ptr<const std::string> bytes) {
          return Item{target, type, 8, static_cast<unsigned long>(bytes->size()), bytes};
        };
        std::vector<Item> items = {item(utf8_, utf8_, data),
                                   item(text_plain_utf8_, text_plain_utf8_, data),
                                   item(x11::intern(session_.events, "TEXT"), utf8_, data)};
        if (auto latin1 = utf8_to_latin1(text)) {
          items.push_back(item(XA_STRING, XA_STRING, std::make_shared<const std::string>(*latin1)));
        }
        return take(std::move(items));
      },
      fail("le presse-papiers ne répond pas"));
}

// The init-capture runs items_from on the calling thread before the job is posted; only take runs
// on the loop.
Result<ClipboardTicket> X11Clipboard::restore(const ClipboardSnapshot& snapshot) {
  return session_.call<Result<ClipboardTicket>>(
      [this, items = items_from(snapshot)]() { return take(items); },
      fail("le presse-papiers ne répond pas"));
}

// The ticket is compared on the loop, so if another take or a loss of ownership has come in
// between, the snapshot is not put back. It returns false in that case, when take fails, or when
// the loop does not answer.
bool X11Clipboard::restore_if_held(ClipboardTicket ticket, const ClipboardSnapshot& snapshot) {
  return session_.call<bool>(
      [this, ticket, items = items_from(snapshot)] {
        if (!owned_ || owned_->ticket != ticket) return false;
        return take(items).has_value();
      },
      false);
}

std::uint64_t X11Clipboard::fetch_count() {
  std::lock_guard lock(state_mutex_);
  return fetch_count_;
}

bool X11Clipboard::wait_changed(std::uint64_t seen, std::chrono::milliseconds bound) {
  std::unique_lock lock(state_mutex_);
  // Returns true as soon as the change count differs from `seen`, and false if `bound` passes
  // first.
  return state_changed_.wait_for(lock, bound, [&] { return changes_.load() != seen; });
}

// Wakes on a new fetch of this ticket or on any change of ticket. For example, after = 2 with the
// count now at 3 gives true, while a replaced ticket gives false.
bool X11Clipboard::wait_fetched(ClipboardTicket ticket, std::uint64_t after, std::chrono::milliseconds bound) {
  std::unique_lock lock(state_mutex_);
  auto fetched = [&] { return current_ticket_ == ticket && fetch_count_ > after; };
  state_changed_.wait_for(lock, bound, [&] { return fetched() || current_ticket_ != ticket; });
  return fetched();
}

}  // namespace sorvel::platform
