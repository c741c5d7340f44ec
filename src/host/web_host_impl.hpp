#pragma once
// Inside the web host (GTK and WebKit types); only src/host includes this.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/card_surround.hpp"
#include "host/web_host.hpp"

namespace sorvel::host {

struct HostWindow {
  WebHost::Impl* host = nullptr;
  std::string label;
  ViewId id = 0;
  GtkWidget* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  std::string start_url;  // the page it loads once the host's load rules are in place
  bool loaded = false;  // the first page load has finished
  // The card the window is kept to, as its size changes; none: whole.
  std::optional<WindowCard> card;
  // What the host paints around a card it does not cut to, for the size it was made for.
  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surround{nullptr, &cairo_surface_destroy};
  CardPlace surround_place;
  int surround_scale = 0;
  std::vector<std::function<void()>> on_loaded;
};

struct WebHost::Impl {
  const AppContext* context = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::shared_ptr<Bridge> bridge;
  std::map<std::string, std::unique_ptr<HostWindow>, std::less<>> windows;
  std::function<bool(const std::string&)> close_handler;
  int exit_code = 0;
  GSocketService* probe = nullptr;
  WebKitUserContentFilterStore* load_rules = nullptr;
  GCancellable* loading = nullptr;  // the load rules' preparation, stopped with the host

  HostWindow* find(std::string_view label) const;
  HostWindow* find(ViewId id) const;
};

// The test harness (probe.cpp). Only the test build of the program links it in, which sets
// `test_probe`; the program that is installed has none.
struct TestProbe {
  bool (*requested)();              // whether this run asks for it
  void (*start)(WebHost::Impl& host);
};
extern const TestProbe* test_probe;

}  // namespace sorvel::host
