#pragma once
// A client of the test bed's X server on a connection and a thread of its own, with one small
// window, answering the selection requests that reach it: what the stand-ins for other
// desktop programs (a clipboard manager, a clipboard owner) are built on. Only their sources
// include this header: it brings Xlib's macros with it.

#include <X11/Xlib.h>

#include <atomic>
#include <functional>
#include <thread>

namespace sorvel::testing {

class SelectionClient {
 public:
  // Fills the reply to one request: its property, None when refused.
  using Answer = std::function<void(const XSelectionRequestEvent& request, XSelectionEvent& reply)>;

  SelectionClient();  // throws without a display
  ~SelectionClient();
  SelectionClient(const SelectionClient&) = delete;
  SelectionClient& operator=(const SelectionClient&) = delete;

  Display* display() const { return display_; }
  Window window() const { return window_; }
  Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

  // Serves requests on the thread until destruction; `between` runs there before each wait.
  void serve(Answer answer, std::function<void()> between = {});

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace sorvel::testing
