#include "llm/hang_watch.hpp"

#include <algorithm>

#include "base/runtime.hpp"

namespace sorvel::llm {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

HangWatch::HangWatch(platform::HttpRequest health, std::chrono::milliseconds bound,
                     std::function<void()> on_hang)
    : health_(std::move(health)), bound_(bound), on_hang_(std::move(on_hang)),
      thread_([this](std::stop_token stop) { run(stop); }) {}

HangWatch::~HangWatch() { finish(); }

void HangWatch::finish() {
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void HangWatch::run(std::stop_token stop) {
  // A check costs a round trip on a local socket: a tenth of the bound keeps the verdict close
  // to it.
  const auto pause = std::clamp<std::chrono::milliseconds>(bound_ / 10, 20ms, 3s);
  platform::HttpRequest request = health_;
  request.stop = stop;
  // A check that hangs is itself the sign: it must not outlast the bound.
  request.connect_timeout = bound_;
  request.total_timeout = bound_;
  platform::HttpClient client;
  auto answered = Clock::now();
  while (!stop.stop_requested()) {
    // Any answer, even a refusal, shows a process that runs.
    if (client.fetch(request)) {
      answered = Clock::now();
    } else if (stop.stop_requested()) {
      return;
    } else if (Clock::now() - answered >= bound_) {
      hung_ = true;
      on_hang_();
      return;
    }
    if (!platform::sleep_for(stop, pause)) return;
  }
}

}  // namespace sorvel::llm
