/*
 * Holds the CLIPBOARD on a `SelectionClient` and answers three kinds of target, each after a
 * configured sleep: TARGETS, UTF8_STRING (whole, or as an INCR transfer) and the image forms. All
 * answering runs on the client's thread. The `between` hook advances an INCR transfer one piece at
 * a time and performs `take` requests. `take` blocks its caller on a mutex and condition variable
 * until that thread has taken ownership and reset the counters.
 */
#include "e2e/slow_clipboard_owner.hpp"

#include <X11/Xatom.h>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

#include "e2e/selection_client.hpp"

namespace sorvel::testing {

struct SlowClipboardOwner::Impl {
  SelectionClient client;
  // Initialised after `client` because it is declared after it, so the connection is already open.
  Display* d = client.display();
  Atom clipboard = client.atom("CLIPBOARD"), targets = client.atom("TARGETS"), utf8 = client.atom("UTF8_STRING"),
       incr = client.atom("INCR");
  // One atom per image form, filled by the constructor from `image_form(i)`.
  std::vector<Atom> images;

  // The text going out in pieces: the next one is written once the requestor has taken the
  // last (deleted the property) and the pause has passed.
  struct Transfer {
    Window requestor = 0;
    Atom property = 0;
    std::size_t offset = 0;
    std::chrono::steady_clock::time_point next;
  };
  // At most one transfer: a new UTF8_STRING request replaces any transfer in progress.
  std::optional<Transfer> transfer;

  void put(const XSelectionRequestEvent& request, Atom type, const std::string& bytes, XSelectionEvent& reply) const {
    XChangeProperty(d, request.requestor, request.property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    reply.property = request.property;
  }

  // Reads zero bytes only to learn the property's type. A type of None means the property is gone,
  // which is the requestor's sign that it took the last piece.
  bool taken(const Transfer& t) const {
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    int status = XGetWindowProperty(d, t.requestor, t.property, 0, 0, False, AnyPropertyType, &type, &format,
                                    &items, &after, &data);
    if (data != nullptr) XFree(data);
    return status == Success && type == None;
  }

  // Returns early until the pause has passed and the requestor has deleted the property. Example:
  // 10 bytes in pieces of 4 go as 4, 4, 2, then a 0-byte piece. That empty write is the INCR end
  // marker, and `transfer` is cleared after it.
  void send_piece(const SlowOwnerOptions& o, std::atomic<std::size_t>& sent) {
    if (!transfer || std::chrono::steady_clock::now() < transfer->next || !taken(*transfer)) return;
    Transfer& t = *transfer;
    const std::size_t n = std::min(o.piece, o.text.size() - t.offset);
    XChangeProperty(d, t.requestor, t.property, utf8, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(o.text.data() + t.offset), static_cast<int>(n));
    XFlush(d);
    t.offset += n;
    // Counts only bytes sent in pieces; a whole-text answer adds nothing.
    sent += n;
    t.next = std::chrono::steady_clock::now() + o.per_piece;
    if (n == 0) transfer.reset();
  }
};

// `options_` is built before `impl_` by declaration order, so the lambdas below can keep a
// reference to it. Constructing `Impl` opens the display and throws without one.
SlowClipboardOwner::SlowClipboardOwner(SlowOwnerOptions options) : options_(std::move(options)), impl_(new Impl) {
  Impl& m = *impl_;
  const SlowOwnerOptions& o = options_;
  for (int i = 0; i < o.image_forms; ++i) m.images.push_back(m.client.atom(image_form(i).c_str()));
  // Each sleep blocks the serving thread, so no other answer and no INCR piece goes out during it.
  auto answer = [this, &m, &o](const XSelectionRequestEvent& request, XSelectionEvent& reply) {
    if (request.target == m.targets) {
      std::this_thread::sleep_for(o.per_answer);
      // Format-32 property data is passed as an array of long, as Xlib expects, whatever the
      // platform's int size.
      std::vector<long> offered = {static_cast<long>(m.targets), static_cast<long>(m.utf8)};
      for (Atom a : m.images) offered.push_back(static_cast<long>(a));
      XChangeProperty(m.d, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
      reply.property = request.property;
    } else if (request.target == m.utf8) {
      std::this_thread::sleep_for(o.per_answer);
      if (o.piece == 0) {
        m.put(request, m.utf8, o.text, reply);
        return;
      }
      // The INCR property carries the total size. The first piece waits both for `per_piece` and
      // for the requestor to delete this property.
      long size = static_cast<long>(o.text.size());
      XChangeProperty(m.d, request.requestor, request.property, m.incr, 32, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(&size), 1);
      reply.property = request.property;
      m.transfer = Impl::Transfer{request.requestor, request.property, 0,
                                  std::chrono::steady_clock::now() + o.per_piece};
    } else if (std::find(m.images.begin(), m.images.end(), request.target) != m.images.end()) {
      ++image_requests_;
      std::this_thread::sleep_for(o.per_image);
      m.put(request, request.target, "pixels", reply);
    }
  };
  // Runs before each wait of the serving thread, so pieces and `take` requests are handled about
  // every 10 ms at most.
  auto between = [this, &m, &o] {
    m.send_piece(o, text_bytes_sent_);
    std::lock_guard lock(mutex_);
    if (!take_asked_) return;
    XSetSelectionOwner(m.d, m.clipboard, m.client.window(), CurrentTime);
    // Sync so the server has recorded the ownership before `take` returns.
    XSync(m.d, False);
    m.transfer.reset();
    image_requests_ = 0;
    text_bytes_sent_ = 0;
    take_asked_ = false;
    taken_.notify_all();
  };
  m.client.serve(answer, between);
}

// Deleting `Impl` destroys the client, whose destructor joins the serving thread before the mutex
// and counters go.
SlowClipboardOwner::~SlowClipboardOwner() { delete impl_; }

// Must not be called from the serving thread: the wait would never end.
void SlowClipboardOwner::take() {
  std::unique_lock lock(mutex_);
  take_asked_ = true;
  taken_.wait(lock, [&] { return !take_asked_; });
}

}  // namespace sorvel::testing
