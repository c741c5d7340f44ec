/*
 * Builds the desktop integration by opening an X11 session and creating an os::Desktop over the
 * host's windows and that session's services, plus shortcuts whose summon key starts the desktop's
 * summon. Each host window request except emit is routed through on_main, so it runs on the main
 * thread while the caller waits. Parts owns every piece, and DesktopIntegration keeps raw pointers
 * into it. If the X11 session cannot open, open returns its error and builds nothing.
 */
#include "app/desktop_integration.hpp"

#include <future>

#include "host/main_thread.hpp"
#include "host/web_host.hpp"
#include "platform/graphics_probe.hpp"
#include "platform/x11/session.hpp"

namespace sorvel::app {
namespace {

// Runs `work` on the main thread, in place when already there, and waits for it. Work that
// the closed queue drops is not run, and the wait ends all the same.
template <class F>
void on_main(F&& work) {
  if (host::on_main_thread()) {
    work();
    return;
  }
  // The promise is shared with the posted task. If the queue drops that task unrun, the last owner
  // goes with it, and the destroyed, unset promise makes the future ready with a broken promise.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // Capturing `work` by reference is sound only because this call waits below until the task has
  // run or been dropped.
  host::post([done, &work] {
    work();
    done->set_value();
  });
  // Without this reset, this frame's own reference would keep the promise alive, and the wait on a
  // dropped task would never end.
  done.reset();
  finished.wait();
}

// The host's window requests, made on the main thread, one after another in the order asked.
class HostWindowOps final : public os::WindowOps {
 public:
  explicit HostWindowOps(host::WebHost& web) : web_(web) {}

  bool exists(std::string_view label) override {
    bool found = false;
    // `label` and `found` are captured by reference; they stay valid because on_main returns only
    // after the work is done.
    on_main([&] { found = web_.exists(label); });
    return found;
  }
  void show(std::string_view label) override {
    on_main([&] { web_.show(label); });
  }
  void hide(std::string_view label) override {
    on_main([&] { web_.hide(label); });
  }
  void unminimize(std::string_view label) override {
    on_main([&] { web_.unminimize(label); });
  }
  void focus(std::string_view label) override {
    on_main([&] { web_.focus(label); });
  }
  void set_focusable(std::string_view label, bool focusable) override {
    on_main([&] { web_.set_focusable(label, focusable); });
  }
  void set_always_on_top(std::string_view label, bool on_top) override {
    on_main([&] { web_.set_always_on_top(label, on_top); });
  }
  void set_size(std::string_view label, double width, double height) override {
    on_main([&] { web_.set_size(label, width, height); });
  }
  void set_position(std::string_view label, int x, int y) override {
    on_main([&] { web_.set_position(label, x, y); });
  }
  void set_card_shape(std::string_view label, std::optional<os::CardShape> card) override {
    std::optional<host::WindowCard> shape;
    // The option is converted to the host's card type here, so the main-thread task captures only
    // a local.
    if (card) shape = host::WindowCard{.inset = card->inset, .radius = card->radius, .cut = card->cut};
    on_main([&] { web_.set_card_shape(label, shape); });
  }
  std::optional<platform::WindowId> native_window(std::string_view label) override {
    std::optional<unsigned long> id;
    on_main([&] { id = web_.native_window(label); });
    return id ? std::optional<platform::WindowId>(*id) : std::nullopt;
  }
  // The bridge is called on the caller's thread, not through on_main.
  bool emit(std::string_view label, std::string_view event, const OrderedJson& payload) override {
    return web_.bridge().emit(label, std::string(event), payload);
  }

 private:
  host::WebHost& web_;
};

}  // namespace

// Members are destroyed in reverse order, so shortcuts, desktop and the window ops all end before
// the X11 session whose services they were given.
struct DesktopIntegration::Parts {
  std::unique_ptr<platform::X11Session> x11;
  std::unique_ptr<os::WindowOps> windows;
  std::unique_ptr<os::Desktop> desktop;
  std::unique_ptr<os::Shortcuts> shortcuts;
};

Result<std::unique_ptr<DesktopIntegration>> DesktopIntegration::open(host::WebHost& web,
                                                                      platform::Runtime& runtime) {
  auto x11 = platform::X11Session::open();
  if (!x11) return fail(x11.error());
  auto parts = std::make_unique<Parts>();
  parts->x11 = std::move(*x11);
  parts->windows = std::make_unique<HostWindowOps>(web);
  // The lambdas capture this raw session pointer, which stays valid as long as Parts holds x11.
  platform::X11Session* session = parts->x11.get();
  parts->desktop = std::make_unique<os::Desktop>(os::DesktopServices{
      *parts->windows, session->clipboard(), session->keyboard(), session->windows(),
      session->monitors(), runtime, [session] { return session->composited(); },
      [] { return platform::has_graphics_adapter(); }, &session->primary()});
  os::Desktop* desktop = parts->desktop.get();
  parts->shortcuts = std::make_unique<os::Shortcuts>(session->hot_keys(), [desktop] { desktop->start_summon(); });
  return std::unique_ptr<DesktopIntegration>(new DesktopIntegration(std::move(parts)));
}

DesktopIntegration::DesktopIntegration(std::unique_ptr<Parts> parts)
    : parts_(std::move(parts)), desktop_(parts_->desktop.get()), shortcuts_(parts_->shortcuts.get()) {}

DesktopIntegration::~DesktopIntegration() = default;

void DesktopIntegration::hand_over_clipboard() {
  on_main([&] { parts_->x11->hand_over_clipboard(); });
}

}  // namespace sorvel::app
