/*
 * Answers X selection requests on a private Xlib connection with one 1×1 window, served from a
 * background thread. `serve` hands that thread the connection. Until destruction, the thread runs
 * `between`, waits up to 10 ms for events and passes each SelectionRequest to `answer` before
 * sending the reply.
 */
#include "e2e/selection_client.hpp"

#include <poll.h>

#include <stdexcept>

namespace sorvel::testing {

SelectionClient::SelectionClient() {
  display_ = XOpenDisplay(nullptr);
  if (display_ == nullptr) throw std::runtime_error("no X display for a stand-in program");
  // Nothing here maps the window; it exists only to own selections and receive requests.
  window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), -10, -10, 1, 1, 0, 0, 0);
}

SelectionClient::~SelectionClient() {
  // Set before joining: the loop checks it once per wait, so destruction waits at most one wait
  // plus any answer in progress.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  XDestroyWindow(display_, window_);
  XCloseDisplay(display_);
}

void SelectionClient::serve(Answer answer, std::function<void()> between) {
  // Flushes the window's creation before the thread starts using the connection.
  XSync(display_, False);
  thread_ = std::thread([this, answer = std::move(answer), between = std::move(between)] {
    while (!stop_) {
      if (between) between();
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      poll(&fd, 1, 10);
      while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != SelectionRequest) continue;
        const XSelectionRequestEvent request = event.xselectionrequest;
        XSelectionEvent reply{};
        reply.type = SelectionNotify;
        reply.requestor = request.requestor;
        reply.selection = request.selection;
        reply.target = request.target;
        reply.time = request.time;
        // Left as None, the reply refuses the request unless `answer` sets a property.
        reply.property = None;
        answer(request, reply);
        // With an empty event mask, the event goes to the client that created the requestor
        // window.
        XSendEvent(display_, request.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
        XFlush(display_);
      }
    }
  });
}

}  // namespace sorvel::testing
