#pragma once
// The application's two windows, "main" and "popup", as plain GTK windows made the way the
// window definitions describe them, behind the interface the desktop flows use. Every event
// sent to a window is recorded.

#include <condition_variable>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "e2e/desktop_bed.hpp"
#include "os/window_ops.hpp"

namespace sorvel::testing {

struct SentEvent {
  std::string label;
  std::string name;
  OrderedJson payload;
  std::chrono::steady_clock::time_point at;
};

class GtkWindows final : public os::WindowOps {
 public:
  explicit GtkWindows(GtkLoop& loop);
  ~GtkWindows() override;

  bool exists(std::string_view label) override;
  void show(std::string_view label) override;
  void hide(std::string_view label) override;
  void unminimize(std::string_view label) override;
  void focus(std::string_view label) override;
  void set_focusable(std::string_view label, bool focusable) override;
  void set_always_on_top(std::string_view label, bool on_top) override;
  void set_size(std::string_view label, double width, double height) override;
  void set_position(std::string_view label, int x, int y) override;
  // Plain GTK windows keep their whole area (the real host's cut is checked on the host).
  void set_card_shape(std::string_view, std::optional<os::CardShape>) override {}
  std::optional<platform::WindowId> native_window(std::string_view label) override;
  // Refuses, as the bridge does, an event whose payload passes `refuse_above` bytes.
  bool emit(std::string_view label, std::string_view event, const OrderedJson& payload) override;
  std::size_t refuse_above = std::numeric_limits<std::size_t>::max();

  // The events named `name` sent so far.
  std::vector<SentEvent> sent(const std::string& name);
  // Waits until `count` events named `name` were sent.
  bool wait_sent(const std::string& name, std::size_t count,
                 std::chrono::milliseconds bound = std::chrono::seconds(5));
  void forget_sent();
  bool visible(std::string_view label);

 private:
  template <class F>
  void on_loop(F work);
  void* window(std::string_view label);

  GtkLoop& loop_;
  void* main_ = nullptr;
  void* popup_ = nullptr;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<SentEvent> sent_;
};

}  // namespace sorvel::testing
