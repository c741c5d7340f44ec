#include "e2e/clipboard_manager.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <stdexcept>
#include <vector>

namespace sorvel::testing {

struct ClipboardManagerStandIn::Impl {
  Display* d = nullptr;
  Window window = 0;
  Atom manager, save_targets, clipboard, targets, utf8, property;

  // Waits (bounded) for the answer to a conversion of the clipboard into `property`.
  std::optional<std::string> convert(Atom target, Atom* type = nullptr) {
    XDeleteProperty(d, window, property);
    XConvertSelection(d, clipboard, target, property, window, CurrentTime);
    XFlush(d);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    XEvent event;
    while (!XCheckTypedWindowEvent(d, window, SelectionNotify, &event)) {
      if (std::chrono::steady_clock::now() > end) return std::nullopt;
      pollfd fd{ConnectionNumber(d), POLLIN, 0};
      poll(&fd, 1, 10);
    }
    if (event.xselection.property == 0) return std::nullopt;
    Atom actual = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(d, window, property, 0, 1 << 20, True, AnyPropertyType, &actual, &format,
                       &items, &after, &data);
    if (data == nullptr) return std::nullopt;
    const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
    std::string out(reinterpret_cast<const char*>(data), items * unit);
    XFree(data);
    if (type != nullptr) *type = actual;
    return out;
  }
};

ClipboardManagerStandIn::ClipboardManagerStandIn() : impl_(new Impl) {
  Impl& m = *impl_;
  m.d = XOpenDisplay(nullptr);
  if (m.d == nullptr) throw std::runtime_error("no X display for the clipboard manager");
  m.window = XCreateSimpleWindow(m.d, DefaultRootWindow(m.d), -10, -10, 1, 1, 0, 0, 0);
  m.manager = XInternAtom(m.d, "CLIPBOARD_MANAGER", False);
  m.save_targets = XInternAtom(m.d, "SAVE_TARGETS", False);
  m.clipboard = XInternAtom(m.d, "CLIPBOARD", False);
  m.targets = XInternAtom(m.d, "TARGETS", False);
  m.utf8 = XInternAtom(m.d, "UTF8_STRING", False);
  m.property = XInternAtom(m.d, "STAND_IN_SAVED", False);
  XSetSelectionOwner(m.d, m.manager, m.window, CurrentTime);
  XSync(m.d, False);
  thread_ = std::thread([this] { serve(); });
}

ClipboardManagerStandIn::~ClipboardManagerStandIn() {
  stop_ = true;
  thread_.join();
  XDestroyWindow(impl_->d, impl_->window);
  XCloseDisplay(impl_->d);
  delete impl_;
}

int ClipboardManagerStandIn::requests() {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::optional<std::string> ClipboardManagerStandIn::saved_text() {
  std::lock_guard lock(mutex_);
  return saved_;
}

void ClipboardManagerStandIn::serve() {
  Impl& m = *impl_;
  while (!stop_) {
    pollfd fd{ConnectionNumber(m.d), POLLIN, 0};
    poll(&fd, 1, 20);
    while (XPending(m.d) > 0) {
      XEvent event;
      XNextEvent(m.d, &event);
      if (event.type != SelectionRequest) continue;
      const XSelectionRequestEvent request = event.xselectionrequest;
      XSelectionEvent reply{};
      reply.type = SelectionNotify;
      reply.requestor = request.requestor;
      reply.selection = request.selection;
      reply.target = request.target;
      reply.time = request.time;
      reply.property = 0;
      if (request.selection == m.manager && request.target == m.save_targets) {
        std::optional<std::string> text;
        Atom type = 0;
        auto offered = m.convert(m.targets, &type);
        if (offered && type == XA_ATOM) {
          const auto* atoms = reinterpret_cast<const long*>(offered->data());
          for (std::size_t i = 0; i < offered->size() / sizeof(long); ++i) {
            if (static_cast<Atom>(atoms[i]) == m.utf8) text = m.convert(m.utf8);
          }
        }
        {
          std::lock_guard lock(mutex_);
          ++requests_;
          saved_ = text;
        }
        reply.property = request.property;
      }
      XSendEvent(m.d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
      XFlush(m.d);
    }
  }
}

}  // namespace sorvel::testing
