#pragma once
// Our own web-view host on GTK 3 and WebKitGTK 4.1, on the X11 backend (placing and focusing
// the popup needs it). It creates every window of the configuration from its definition, each
// with one web view showing its page from the "sorvel://localhost/" scheme, served out of the
// embedded asset table. Navigation anywhere else and new windows are refused. Everything here
// runs on the main thread unless said otherwise.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "host/app_context.hpp"
#include "host/bridge.hpp"

namespace sorvel::host {

// A card with rounded corners inside a window, in logical pixels.
struct WindowCard {
  double inset = 0;
  double radius = 0;
  bool cut = true;
  bool operator==(const WindowCard&) const = default;
};

class WebHost final : public PageSink {
 public:
  // Opens the display, binds the main thread, creates the windows (hidden unless their
  // definition is visible) and starts loading their pages. `dispatch` runs the application's
  // commands that the permissions let through.
  [[nodiscard]] static Result<std::unique_ptr<WebHost>> create(const AppContext& context, Bridge::Dispatch dispatch);
  ~WebHost() override;
  WebHost(const WebHost&) = delete;
  WebHost& operator=(const WebHost&) = delete;

  Bridge& bridge();

  // Window requests by label; false when no window has that label (or it was closed).
  bool exists(std::string_view label) const;
  bool show(std::string_view label);
  bool hide(std::string_view label);
  bool unminimize(std::string_view label);
  // Raises the window and gives it the keyboard focus, then its web view.
  bool focus(std::string_view label);
  // Shows, un-minimises, raises and focuses it (the main window brought back).
  bool present(std::string_view label);
  bool set_focusable(std::string_view label, bool focusable);
  bool set_always_on_top(std::string_view label, bool on_top);
  bool set_size(std::string_view label, double width, double height);  // logical pixels
  bool set_position(std::string_view label, int x, int y);             // physical pixels
  // Keeps the window to a card with rounded corners `inset` logical pixels inside its edges,
  // following its size from then on, or gives it its whole area back (nullopt); the page is
  // drawn on white. A screen that does not composite shows a transparent window's clear
  // pixels as black: the window is `cut` to the card. On one that does, the window keeps its
  // area, and the host paints what lies outside the card (clear, but for the card's shadow).
  bool set_card_shape(std::string_view label, std::optional<WindowCard> card);
  // The X11 id of the window, once it has one.
  std::optional<unsigned long> native_window(std::string_view label) const;

  // A close request of a window: the handler answers true to let it close (it is hidden, as
  // every window lives until the application ends), false to keep it as it is.
  void on_close_request(std::function<bool(const std::string& label)> handler);

  // Runs the event loop until `quit`; its exit code.
  int run();
  // Any thread: ends the loop with `exit_code`.
  void quit(int exit_code);

  void evaluate(ViewId view, const std::string& script, std::function<void()> evaluated) override;

  struct Impl;

 private:
  explicit WebHost(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sorvel::host
