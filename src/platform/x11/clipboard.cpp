// The CLIPBOARD selection (and, in a second instance, PRIMARY). Reading asks the owner to convert the selection into a property of
// our own window, incrementally (INCR) when the owner sends it in pieces. Owning means
// answering every program's requests from the loop, in pieces too when the data is larger
// than one request may carry. One conversion is in flight at a time.


#include <poll.h>

#include <algorithm>

#include "base/diag.hpp"
#include "base/unicode.hpp"
#include "platform/x11/internal.hpp"

namespace sorvel::platform {
namespace {

using namespace std::chrono_literals;

// How long an owner may stay silent during one conversion outside a save (and between the
// pieces of a transfer).
constexpr auto kFetchSilence = 1000ms;
// How long a requestor may stay silent during an incremental transfer.
constexpr auto kSendSilence = 5000ms;
// A summon waits on the save: reading every form of the clipboard ends this long after its
// start, whatever is still coming. The text and the picture get all of it (a large picture
// from a program that encodes it when asked takes its time); the other forms (rich data of
// an application, files…) have this much of it in all, counted from the start.
constexpr auto kSaveBound = 4000ms;
constexpr auto kOtherFormsBudget = 250ms;
// Conversions land in these many properties of our window, in turn; one whose conversion was
// given up is replaced by a new one.
constexpr int kFetchProperties = 8;
// The answer a waiting thread gives up on (the loop's own time-outs end every job before).
constexpr auto kJobBound = 15s;
// How long the end of the session waits for the clipboard manager to take a copy.
constexpr auto kHandOverBound = 3000ms;

using clipboard_forms::items_in;
using clipboard_forms::latin1_to_utf8;
using clipboard_forms::utf8_to_latin1;

template <class T>
T wait_on(std::future<T>& future, T gone) {
  if (future.wait_for(kJobBound) != std::future_status::ready) return gone;
  try {
    return future.get();
  } catch (const std::future_error&) {
    return gone;  // the loop closed before running the job
  }
}

}  // namespace

std::size_t ClipboardSnapshot::size() const {
  std::size_t total = 0;
  for (const auto& e : entries) total += e.data.size();
  return total;
}

X11Clipboard::X11Clipboard(X11Session::Impl& session, const char* selection,
                           std::unique_ptr<ClipboardKeeper> keeper)
    : session_(session), keeper_(std::move(keeper)) {
  Display* d = session_.events;
  Window root = DefaultRootWindow(d);
  XSetWindowAttributes attributes{};
  attributes.event_mask = PropertyChangeMask;
  window_ = XCreateWindow(d, root, -10, -10, 1, 1, 0, CopyFromParent, InputOnly, CopyFromParent,
                          CWEventMask, &attributes);
  clipboard_ = x11::intern(d, selection);
  targets_ = x11::intern(d, "TARGETS");
  multiple_ = x11::intern(d, "MULTIPLE");
  timestamp_ = x11::intern(d, "TIMESTAMP");
  incr_ = x11::intern(d, "INCR");
  utf8_ = x11::intern(d, "UTF8_STRING");
  text_plain_utf8_ = x11::intern(d, "text/plain;charset=utf-8");
  atom_pair_ = x11::intern(d, "ATOM_PAIR");
  for (int i = 0; i < kFetchProperties; ++i) {
    properties_.push_back(x11::intern(d, fmt::format("SORVEL_CLIPBOARD_{}", ++property_names_).c_str()));
  }
  time_property_ = x11::intern(d, "SORVEL_TIME");
  manager_ = x11::intern(d, "CLIPBOARD_MANAGER");
  save_targets_ = x11::intern(d, "SAVE_TARGETS");
  save_property_ = x11::intern(d, "SORVEL_SAVE_TARGETS");
  long max_request = XExtendedMaxRequestSize(d);
  if (max_request == 0) max_request = XMaxRequestSize(d);
  chunk_ = std::min<std::size_t>(256 * 1024, static_cast<std::size_t>(max_request) * 4 - 1024);
  XFixesSelectSelectionInput(d, root, clipboard_,
                             XFixesSetSelectionOwnerNotifyMask |
                                 XFixesSelectionWindowDestroyNotifyMask |
                                 XFixesSelectionClientCloseNotifyMask);
}

X11Clipboard::~X11Clipboard() {
  if (keeper_) keeper_->when_ready(nullptr);
}

void X11Clipboard::hand_over_to_manager() {
  Display* d = session_.events;
  if (!owned_ || window_ == None) return;
  if (XGetSelectionOwner(d, manager_) == None) {
    if (keeper_) (void)keeper_->hand_over(window_, snapshot_of(owned_->items));
    return;
  }
  if (!g_main_context_acquire(session_.context)) return;  // another thread runs the loop
  // The forms to keep, named in the request's property.
  std::vector<long> targets;
  for (const auto& item : owned_->items) targets.push_back(static_cast<long>(item.target));
  XChangeProperty(d, window_, save_property_, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(targets.data()),
                  static_cast<int>(targets.size()));
  XConvertSelection(d, manager_, save_targets_, save_property_, window_, server_time());
  XFlush(d);
  // Only this connection's events are served meanwhile: nothing else of the program runs.
  handing_over_ = true;
  const auto end = std::chrono::steady_clock::now() + kHandOverBound;
  while (handing_over_) {
    while (handing_over_ && XPending(d) > 0) {
      XEvent event;
      XNextEvent(d, &event);
      session_.dispatch(event);
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (!handing_over_ || left.count() <= 0) break;
    pollfd ready{ConnectionNumber(d), POLLIN, 0};
    ::poll(&ready, 1, static_cast<int>(left.count()) + 1);
  }
  if (handing_over_) diag::line("Presse-papiers : le gestionnaire de presse-papiers n'a pas répondu à temps");
  handing_over_ = false;
  g_main_context_release(session_.context);
}

void X11Clipboard::close() {
  {
    // A summon or an insertion cut short by the end: the user's content comes back.
    std::lock_guard lock(armed_mutex_);
    if (armed_) (void)armed_->take(0);
    armed_.reset();
  }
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
      std::lock_guard lock(state_mutex_);  // so that a waiter cannot miss the change
      ++changes_;
      state_changed_.notify_all();
    }
    return;
  }
  switch (event.type) {
    case SelectionNotify: on_selection_notify(event.xselection); break;
    case SelectionRequest: on_request(event.xselectionrequest); break;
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
  XChangeProperty(d, window_, time_property_, XA_STRING, 8, PropModeAppend, nullptr, 0);
  XPropertyEvent want{};
  want.window = window_;
  want.atom = time_property_;
  XEvent event;
  XIfEvent(d, &event, is_time_stamp, reinterpret_cast<XPointer>(&want));
  return event.xproperty.time;
}

Result<ClipboardTicket> X11Clipboard::take(std::vector<Item> items) {
  Display* d = session_.events;
  Time now = server_time();
  XSetSelectionOwner(d, clipboard_, window_, now);
  if (XGetSelectionOwner(d, clipboard_) != window_) {
    return fail("le presse-papiers n'a pas pu être pris");
  }
  owned_ = Owned{++last_ticket_, now, std::move(items)};
  set_current(owned_->ticket);
  return owned_->ticket;
}

void X11Clipboard::set_current(ClipboardTicket ticket) {
  std::lock_guard lock(state_mutex_);
  current_ticket_ = ticket;
  fetch_count_ = 0;
  state_changed_.notify_all();
}

// A transfer of content we no longer hold (a large one still going) is not counted.
void X11Clipboard::mark_fetched(ClipboardTicket ticket) {
  std::lock_guard lock(state_mutex_);
  if (ticket != current_ticket_) return;
  ++fetch_count_;
  state_changed_.notify_all();
}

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
  if (owned_ && request.selection == clipboard_ &&
      (request.time == CurrentTime || request.time >= owned_->time)) {
    if (request.target == targets_) {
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
        if (item.format != 8 || item.data->size() <= chunk_) {
          XChangeProperty(d, request.requestor, property, item.type, item.format, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(item.data->data()),
                          static_cast<int>(item.items));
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
  if (trap.sync() != 0) {
    reply.property = None;  // the requestor went away
    completed = false;
  }
  XSendEvent(d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  XFlush(d);
  if (completed) mark_fetched(owned_->ticket);
}

void X11Clipboard::on_outgoing_property(const XPropertyEvent& event) {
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
  const std::string_view piece = clipboard_forms::piece_at(*out.item.data, out.offset, chunk_);
  const std::size_t n = piece.size();
  Window requestor = out.requestor;
  Atom property = out.property;
  int error = 0;
  {
    x11::ErrorTrap trap(d);
    XChangeProperty(d, requestor, property, out.item.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(piece.data()), static_cast<int>(n));
    error = trap.sync();
  }
  out.offset += n;
  if (error != 0) {
    end_outgoing(requestor, property, false);
  } else if (n == 0) {
    end_outgoing(requestor, property, true);  // the empty piece ends the transfer
  } else {
    if (out.timer != nullptr) g_source_destroy(out.timer);
    out.timer = session_.after(kSendSilence, [this, requestor, property] {
      for (auto& o : outgoing_) {
        if (o->requestor == requestor && o->property == property) o->timer = nullptr;
      }
      end_outgoing(requestor, property, false);
    });
  }
}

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

void X11Clipboard::fetch(Atom target, std::size_t limit, std::function<void(std::optional<Item>)> done,
                         Clock::time_point first_by, Clock::time_point until) {
  Fetch f;
  f.target = target;
  f.limit = limit;
  f.first_by = std::min(first_by, until);
  f.until = until;
  f.done = std::move(done);
  fetches_.push_back(std::move(f));
  if (fetches_.size() == 1) start_next_fetch();
}

void X11Clipboard::start_next_fetch() {
  Display* d = session_.events;
  Fetch& f = fetches_.front();
  f.property = properties_[next_property_];
  next_property_ = (next_property_ + 1) % properties_.size();
  XDeleteProperty(d, window_, f.property);
  XConvertSelection(d, clipboard_, f.target, f.property, window_, CurrentTime);
  XFlush(d);
  arm_fetch_timer();
}

void X11Clipboard::arm_fetch_timer() {
  Fetch& f = fetches_.front();
  if (f.timer != nullptr) g_source_destroy(f.timer);
  const auto now = Clock::now();
  auto left = [&](Clock::time_point t) { return std::chrono::ceil<std::chrono::milliseconds>(t - now); };
  auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(kFetchSilence);
  if (!f.incremental && f.first_by != Clock::time_point::max()) wait = left(f.first_by);
  if (f.until != Clock::time_point::max()) wait = std::min(wait, left(f.until));
  f.timer = session_.after(std::max(wait, 0ms), [this] {
    Fetch& given_up = fetches_.front();
    given_up.timer = nullptr;
    // Its owner may still answer or send pieces there: the next conversions land elsewhere.
    auto slot = std::find(properties_.begin(), properties_.end(), given_up.property);
    if (slot != properties_.end()) {
      *slot = x11::intern(session_.events, fmt::format("SORVEL_CLIPBOARD_{}", ++property_names_).c_str());
    }
    finish_fetch(std::nullopt);
  });
}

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
  if (fetches_.empty()) return;
  Fetch& f = fetches_.front();
  // A late answer to a conversion given up names another property (or is a refusal of it).
  if (f.incremental || event.target != f.target || (event.property != None && event.property != f.property)) return;
  if (event.property == None) {
    finish_fetch(std::nullopt);
    return;
  }
  auto prop = x11::read_property(session_.events, window_, f.property, true);
  if (!prop) {
    finish_fetch(std::nullopt);
    return;
  }
  if (prop->type == incr_) {
    // Deleting the announcement (done by the read) asks the owner for the first piece.
    f.incremental = true;
    f.pieces.emplace(f.limit);
    arm_fetch_timer();
    return;
  }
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
  if (event.state != PropertyNewValue || fetches_.empty() || !fetches_.front().incremental ||
      event.atom != fetches_.front().property) {
    return;
  }
  Fetch& f = fetches_.front();
  auto piece = x11::read_property(session_.events, window_, f.property, true);
  if (!piece) {
    finish_fetch(std::nullopt);
    return;
  }
  switch (f.pieces->add(piece->type, piece->format, piece->data)) {
    case clipboard_forms::Pieces::Step::More:
      arm_fetch_timer();
      return;
    case clipboard_forms::Pieces::Step::Refused:
      finish_fetch(std::nullopt);
      return;
    case clipboard_forms::Pieces::Step::Done: {
      Item item;
      item.target = f.target;
      item.type = f.pieces->type();
      item.format = f.pieces->format();
      item.data = std::make_shared<const std::string>(f.pieces->take());
      item.items = items_in(*item.data, item.format);
      finish_fetch(std::move(item));
      return;
    }
  }
}

// Any thread: atoms are the server's, so the request connection names them as well.
std::vector<X11Clipboard::Item> X11Clipboard::items_from(const ClipboardSnapshot& snapshot) {
  std::vector<Item> items;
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
  if (XGetSelectionOwner(session_.events, clipboard_) == None) {
    done(fail("le presse-papiers est vide"));
    return;
  }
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

// One reading of every form the owner offers, on the loop, in the order `forms_to_save`
// gives, within the bounds above. What it got is handed on in the order the owner listed it.
struct X11Clipboard::Save {
  using Form = clipboard_forms::Form;
  using Kind = clipboard_forms::FormKind;
  X11Clipboard* self = nullptr;
  std::vector<Form> forms;
  std::size_t next = 0;
  std::vector<std::pair<std::size_t, Item>> items;
  std::size_t total = 0;
  Clock::time_point end, others_until;
  bool text_offered = false, picture_offered = false;
  bool text_kept = false, picture_kept = false;
  std::vector<std::string> given_up;
  std::function<void(std::optional<ClipboardSnapshot>)> done;

  // A conversion of the form starts, and its owner's answer is waited for, only until this.
  Clock::time_point first_by(const Form& f) const { return f.kind == Kind::Other ? others_until : end; }

  void plan(std::vector<Form> chosen) {
    forms = std::move(chosen);
    for (const Form& f : forms) {
      text_offered |= f.kind == Kind::Text;
      picture_offered |= f.kind == Kind::Picture;
    }
  }

  static void run(std::shared_ptr<Save> s) {
    while (s->next < s->forms.size() && Clock::now() >= s->first_by(s->forms[s->next])) {
      s->give_up(s->forms[s->next++]);
    }
    if (s->next == s->forms.size()) {
      s->finish();
      return;
    }
    Form form = s->forms[s->next++];
    s->self->fetch(form.atom, Clipboard::kSnapshotLimit - s->total, [s, form](std::optional<Item> item) {
      if (item) {
        s->total += item->data->size();
        s->text_kept |= form.kind == Kind::Text;
        s->picture_kept |= form.kind == Kind::Picture;
        s->items.emplace_back(form.offered, std::move(*item));
      } else if (Clock::now() >= s->first_by(form)) {
        s->give_up(form);
      }
      run(s);
    }, s->first_by(form), s->end);
  }

  void give_up(const Form& form) {
    given_up.push_back(x11::atom_name(self->session_.events, form.atom));
  }

  void finish() {
    if (!given_up.empty()) {
      diag::line("Presse-papiers : formes non gardées, leur programme a tardé à les donner : {}",
                 fmt::join(given_up, ", "));
    }
    // The user's clipboard is its text, or its picture when it has no text.
    const bool cut_short = text_offered ? !text_kept : picture_offered && !picture_kept;
    if (cut_short) {
      diag::line("Presse-papiers : son contenu n'a pas pu être lu (programme trop lent ou refus), il ne sera pas rendu");
    }
    if (items.empty() && !cut_short) {
      done(std::nullopt);
      return;
    }
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Item> kept;
    for (auto& [offered, item] : items) kept.push_back(std::move(item));
    ClipboardSnapshot snapshot = self->snapshot_of(kept);
    snapshot.cut_short = cut_short;
    done(std::move(snapshot));
  }
};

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
  save->end = now + kSaveBound;
  save->others_until = now + kOtherFormsBudget;
  save->done = std::move(done);
  fetch(targets_, 1 << 20, [this, save](std::optional<Item> list) {
    std::optional<std::vector<clipboard_forms::AtomId>> offered;
    if (list) offered = clipboard_forms::atoms_in(*list->data, list->format, list->items);
    // An owner that does not list its forms (or did not in time: the save's clock then
    // gives its text up at once).
    if (!offered) offered = {{utf8_, Atom(XA_STRING)}};
    save->plan(clipboard_forms::forms_to_save(*offered, [this](clipboard_forms::AtomId a) {
      return x11::atom_name(session_.events, a);
    }));
    Save::run(save);
  }, save->end, save->end);
}

// ----- the interface, from other threads -----

Result<std::string> X11Clipboard::read_text() {
  if (session_.on_loop()) return fail("le presse-papiers ne se lit pas depuis la boucle principale");
  auto promise = std::make_shared<std::promise<Result<std::string>>>();
  auto future = promise->get_future();
  session_.post([this, promise] {
    read_text_on_loop([promise](Result<std::string> text) { promise->set_value(std::move(text)); });
  });
  return wait_on<Result<std::string>>(future, fail("le presse-papiers ne répond pas"));
}

std::optional<ClipboardSnapshot> X11Clipboard::save() {
  if (session_.on_loop()) return std::nullopt;
  auto promise = std::make_shared<std::promise<std::optional<ClipboardSnapshot>>>();
  auto future = promise->get_future();
  session_.post([this, promise] {
    save_on_loop([promise](std::optional<ClipboardSnapshot> s) { promise->set_value(std::move(s)); });
  });
  auto saved = wait_on<std::optional<ClipboardSnapshot>>(future, std::nullopt);
  if (keeper_) {
    std::lock_guard lock(armed_mutex_);
    armed_.reset();
    if (saved && !saved->cut_short && !saved->entries.empty()) armed_ = keeper_->arm(*saved);
  }
  return saved;
}

void X11Clipboard::drop_saved() {
  std::lock_guard lock(armed_mutex_);
  armed_.reset();
}

std::unique_ptr<ClipboardKeeper::Armed> X11Clipboard::take_armed(const ClipboardSnapshot& snapshot) {
  std::lock_guard lock(armed_mutex_);
  if (!armed_ || armed_->snapshot().entries.size() != snapshot.entries.size()) return nullptr;
  for (std::size_t i = 0; i < snapshot.entries.size(); ++i) {
    const auto &a = armed_->snapshot().entries[i], &b = snapshot.entries[i];
    if (a.target != b.target || a.type != b.type || a.format != b.format || a.data != b.data) return nullptr;
  }
  return std::move(armed_);
}

Result<ClipboardTicket> X11Clipboard::write_text(const std::string& text) {
  std::lock_guard writing(writing_mutex_);
  return session_.call<Result<ClipboardTicket>>(
      [this, text]() -> Result<ClipboardTicket> {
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

Result<ClipboardTicket> X11Clipboard::restore(const ClipboardSnapshot& snapshot) {
  std::lock_guard writing(writing_mutex_);
  // The holder keeping it takes the clipboard itself, from whoever holds it.
  if (auto armed = take_armed(snapshot); armed && armed->take(0).value_or(false)) return ClipboardTicket{0};
  auto ticket = session_.call<Result<ClipboardTicket>>(
      [this, items = items_from(snapshot)]() { return take(items); },
      fail("le presse-papiers ne répond pas"));
  if (ticket) hand_to_holder(*ticket, false);  // on a summon's way: no wait for a holder
  return ticket;
}

bool X11Clipboard::restore_if_held(ClipboardTicket ticket, const ClipboardSnapshot& snapshot) {
  std::lock_guard writing(writing_mutex_);
  // The holder keeping it takes the clipboard only from our window, and only while it holds
  // this ticket's content; it answers whether it did.
  if (auto armed = take_armed(snapshot)) {
    const bool ours = session_.call<bool>([this, ticket] { return owned_ && owned_->ticket == ticket; }, false);
    if (!ours) return false;
    if (auto held = armed->take(window_)) return *held;
  }
  auto restored = session_.call<std::optional<ClipboardTicket>>(
      [this, ticket, items = items_from(snapshot)]() -> std::optional<ClipboardTicket> {
        if (!owned_ || owned_->ticket != ticket) return std::nullopt;
        auto taken = take(items);
        return taken ? std::optional(*taken) : std::nullopt;
      },
      std::nullopt);
  if (restored) hand_to_holder(*restored, true);
  return restored.has_value();
}

// The holder takes the clipboard from our window only while it still holds this content; we
// hold it meanwhile, so no program asking in between goes without.
void X11Clipboard::keep_beyond_process(ClipboardTicket ticket) {
  std::lock_guard writing(writing_mutex_);
  hand_to_holder(ticket, true);
}

void X11Clipboard::hand_to_holder(ClipboardTicket ticket, bool wait) {
  if (!keeper_ || session_.on_loop()) return;
  auto held = session_.call<std::optional<ClipboardSnapshot>>(
      [this, ticket]() -> std::optional<ClipboardSnapshot> {
        if (!owned_ || owned_->ticket != ticket) return std::nullopt;
        return snapshot_of(owned_->items);
      },
      std::nullopt);
  if (!held || keeper_->hand_over(window_, *held, wait)) return;
  diag::line("Presse-papiers : aucun gardien n'a pris le contenu, il ira au prochain prêt");
  // Meanwhile this process holds it; a holder still starting (a loaded machine, a first summon
  // right after login) takes it once ready, so a crash later does not lose it.
  keeper_->when_ready([this, ticket, window = window_, content = std::move(*held)] {
    std::lock_guard writing(writing_mutex_);
    {
      std::lock_guard lock(state_mutex_);
      if (current_ticket_ != ticket) return;  // replaced, or taken by another program
    }
    if (!keeper_->hand_over(window, content, false)) {
      diag::line("Presse-papiers : le gardien n'a pas pris le contenu, il reste tenu par ce programme");
    }
  });
}

bool X11Clipboard::hold(const ClipboardSnapshot& snapshot, Window from) {
  if (from != None && XGetSelectionOwner(session_.events, clipboard_) != from) return false;
  return take(items_from(snapshot)).has_value();
}

void X11Clipboard::serve_until_taken() {
  while (owned_) g_main_context_iteration(session_.context, TRUE);
}

std::uint64_t X11Clipboard::fetch_count() {
  std::lock_guard lock(state_mutex_);
  return fetch_count_;
}

bool X11Clipboard::wait_changed(std::uint64_t seen, std::chrono::milliseconds bound) {
  std::unique_lock lock(state_mutex_);
  return state_changed_.wait_for(lock, bound, [&] { return changes_.load() != seen; });
}

bool X11Clipboard::wait_fetched(ClipboardTicket ticket, std::uint64_t after, std::chrono::milliseconds bound) {
  std::unique_lock lock(state_mutex_);
  auto fetched = [&] { return current_ticket_ == ticket && fetch_count_ > after; };
  state_changed_.wait_for(lock, bound, [&] { return fetched() || current_ticket_ != ticket; });
  return fetched();
}

}  // namespace sorvel::platform
