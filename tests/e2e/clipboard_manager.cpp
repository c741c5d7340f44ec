/*
 * Stands in for a desktop clipboard manager on the test display. The constructor takes
 * CLIPBOARD_MANAGER with the SelectionClient's window and hands serve a handler for selection
 * requests. A SAVE_TARGETS request on that selection runs keep, which asks the clipboard's owner
 * for TARGETS and then, when UTF8_STRING is listed, for the text; each conversion waits at most
 * two seconds. The request count and the text are stored under the mutex, so the test can read
 * them through requests and saved_text while the handler runs.
 */
#include "e2e/clipboard_manager.hpp"

#include <X11/Xatom.h>
#include <poll.h>

#include <chrono>
#include <vector>

#include "e2e/selection_client.hpp"

namespace sorvel::testing {

struct ClipboardManagerStandIn::Impl {
  SelectionClient client;
  Display* d = client.display();
  Window window = client.window();
  Atom manager = client.atom("CLIPBOARD_MANAGER"), save_targets = client.atom("SAVE_TARGETS"),
       clipboard = client.atom("CLIPBOARD"), targets = client.atom("TARGETS"), utf8 = client.atom("UTF8_STRING"),
       property = client.atom("STAND_IN_SAVED");

  // Waits (bounded) for the answer to a conversion of the clipboard into `property`.
  std::optional<std::string> convert(Atom target, Atom* type = nullptr) {
    // Clearing the property first keeps a value left by an earlier conversion from being read as
    // this answer.
    XDeleteProperty(d, window, property);
    XConvertSelection(d, clipboard, target, property, window, CurrentTime);
    XFlush(d);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    XEvent event;
    // Polls the connection's socket in 10 ms steps instead of blocking, so a silent owner costs at
    // most the two-second bound.
    while (!XCheckTypedWindowEvent(d, window, SelectionNotify, &event)) {
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      poll(&fd, 1, 10);
    }
    // A property of None (0) means the owner refused this target.
    if (event.xselection.property == 0) return std::nullopt;
    Atom actual = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is counted in 32-bit units, so up to 4 MiB is read, and True deletes the property
    // once it is read.
    XGetWindowProperty(d, window, property, 0, 1 << 20, True, AnyPropertyType, &actual, &format,
                       &items, &after, &data);
    if (data == nullptr) return std::nullopt;
    // Xlib returns format-32 data as an array of long, so on a 64-bit build each item takes 8
    // bytes: three atoms give 24 bytes, not 12.
    const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    std::string out(reinterpret_cast<const char*>(data), items * unit);
    XFree(data);
    if (type != nullptr) *type = actual;
    return out;
  }

  // What the manager keeps of the clipboard when asked to: its text.
  std::optional<std::string> keep() {
    std::optional<std::string> text;
    Atom type = 0;
    auto offered = convert(targets, &type);
    if (offered && type == XA_ATOM) {
      const auto* atoms = reinterpret_cast<const long*>(offered->data());
      for (std::size_t i = 0; i < offered->size() / sizeof(long); ++i) {
        if (static_cast<Atom>(atoms[i]) == utf8) text = convert(utf8);
      }
    }
    return text;
  }
};

ClipboardManagerStandIn::ClipboardManagerStandIn() : impl_(new Impl) {
  Impl& m = *impl_;
  XSetSelectionOwner(m.d, m.manager, m.window, CurrentTime);
  m.client.serve([this, &m](const XSelectionRequestEvent& request, XSelectionEvent& reply) {
    // Any other request leaves the reply as the client set it, and nothing is counted.
    if (request.selection != m.manager || request.target != m.save_targets) return;
    auto text = m.keep();
    {
      std::lock_guard lock(mutex_);
      ++requests_;
      saved_ = text;
    }
    // Naming the requested property in the reply tells the owner that the save is done.
    reply.property = request.property;
  });
}

ClipboardManagerStandIn::~ClipboardManagerStandIn() { delete impl_; }

int ClipboardManagerStandIn::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::optional<std::string> ClipboardManagerStandIn::saved_text() {
  std::lock_guard lock(mutex_);
  return saved_;
}

}  // namespace sorvel::testing
