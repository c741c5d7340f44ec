#include "e2e/slow_clipboard_owner.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <stdexcept>
#include <vector>

namespace sorvel::testing {

struct SlowClipboardOwner::Impl {
  Display* d = nullptr;
  Window window = 0;
  Atom clipboard, targets, utf8;
  std::vector<Atom> images;
};

SlowClipboardOwner::SlowClipboardOwner(std::string text, int image_forms, std::chrono::milliseconds per_image)
    : impl_(new Impl), text_(std::move(text)), image_forms_(image_forms), per_image_(per_image) {
  Impl& m = *impl_;
  m.d = XOpenDisplay(nullptr);
  if (m.d == nullptr) throw std::runtime_error("no X display for the clipboard owner");
  m.window = XCreateSimpleWindow(m.d, DefaultRootWindow(m.d), -10, -10, 1, 1, 0, 0, 0);
  m.clipboard = XInternAtom(m.d, "CLIPBOARD", False);
  m.targets = XInternAtom(m.d, "TARGETS", False);
  m.utf8 = XInternAtom(m.d, "UTF8_STRING", False);
  for (int i = 0; i < image_forms_; ++i) m.images.push_back(XInternAtom(m.d, image_form(i).c_str(), False));
  XSync(m.d, False);
  thread_ = std::thread([this] { serve(); });
}

SlowClipboardOwner::~SlowClipboardOwner() {
  stop_ = true;
  thread_.join();
  XDestroyWindow(impl_->d, impl_->window);
  XCloseDisplay(impl_->d);
  delete impl_;
}

void SlowClipboardOwner::take() {
  std::unique_lock lock(mutex_);
  take_asked_ = true;
  taken_.wait(lock, [&] { return !take_asked_; });
}

void SlowClipboardOwner::serve() {
  Impl& m = *impl_;
  while (!stop_) {
    {
      std::lock_guard lock(mutex_);
      if (take_asked_) {
        XSetSelectionOwner(m.d, m.clipboard, m.window, CurrentTime);
        XSync(m.d, False);
        image_requests_ = 0;
        take_asked_ = false;
        taken_.notify_all();
      }
    }
    pollfd fd{ConnectionNumber(m.d), POLLIN, 0};
    poll(&fd, 1, 10);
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
      if (request.target == m.targets) {
        std::vector<long> offered = {static_cast<long>(m.targets), static_cast<long>(m.utf8)};
        for (Atom a : m.images) offered.push_back(static_cast<long>(a));
        XChangeProperty(m.d, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(offered.data()), static_cast<int>(offered.size()));
        reply.property = request.property;
      } else if (request.target == m.utf8) {
        XChangeProperty(m.d, request.requestor, request.property, m.utf8, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text_.data()), static_cast<int>(text_.size()));
        reply.property = request.property;
      } else {
        for (Atom a : m.images) {
          if (a != request.target) continue;
          ++image_requests_;
          // The picture takes this long to make: the owner answers nothing else meanwhile.
          std::this_thread::sleep_for(per_image_);
          const std::string bytes = "pixels";
          XChangeProperty(m.d, request.requestor, request.property, a, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
          reply.property = request.property;
        }
      }
      XSendEvent(m.d, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
      XFlush(m.d);
    }
  }
}

}  // namespace sorvel::testing
