#pragma once
// Tells a hung local server from a slow one while a request waits on it. The server works on
// one request at a time and may send nothing for minutes (a long prompt on a slow machine),
// yet its health check answers all along while its process runs; a process that no longer
// runs (stopped, stuck) leaves it unanswered.
//
// Threads: a thread of the watch's own asks the health check over and over and, once none has
// answered for `bound`, calls `on_hang` on that thread, once. Destroying the watch stops and
// joins that thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

#include "base/http_client.hpp"

namespace sorvel::llm {

// How long a held server may leave its health check unanswered while a request waits.
inline constexpr std::chrono::milliseconds kHangBound{std::chrono::seconds(30)};

class HangWatch {
 public:
  HangWatch(platform::HttpRequest health, std::chrono::milliseconds bound,
            std::function<void()> on_hang);
  ~HangWatch();
  HangWatch(const HangWatch&) = delete;
  HangWatch& operator=(const HangWatch&) = delete;

  // Stops watching: once it returns, `on_hang` has run to its end or will never run.
  void finish();
  // Whether `on_hang` was called.
  bool hung() const { return hung_.load(); }

 private:
  void run(std::stop_token stop);

  platform::HttpRequest health_;
  std::chrono::milliseconds bound_;
  std::function<void()> on_hang_;
  std::atomic<bool> hung_{false};
  std::jthread thread_;  // last: it uses the members above
};

}  // namespace sorvel::llm
