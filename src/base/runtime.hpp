#pragma once
// The asynchronous runtime: named tasks on threads of their own (their waits may be unbounded,
// so a fixed pool would starve), a small pool for blocking work, and stoppable timers.
// `shutdown` raises every task's stop token and joins them all; nothing outlives it.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace sorvel::platform {

// Waits `duration` unless `stop` is raised first. True when the full time passed.
bool sleep_for(std::stop_token stop, std::chrono::milliseconds duration);

// A stop token raised as soon as either of two others is (or already was).
class EitherStop {
 public:
  EitherStop(std::stop_token a, std::stop_token b)
      : on_a_(std::move(a), Raise{&source_}), on_b_(std::move(b), Raise{&source_}) {}
  EitherStop(const EitherStop&) = delete;
  EitherStop& operator=(const EitherStop&) = delete;

  std::stop_token token() const { return source_.get_token(); }
  void request_stop() { source_.request_stop(); }

 private:
  struct Raise {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source_;  // before the callbacks, which may raise it as they are made
  std::stop_callback<Raise> on_a_;
  std::stop_callback<Raise> on_b_;
};

class Runtime {
 public:
  explicit Runtime(std::size_t blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Starts `task` on a thread of its own. Fails, leaving nothing behind, after shutdown
  // ("L'application se ferme.") or when the system refuses a new thread (its reason in the
  // text, for the caller's diagnostic line).
  [[nodiscard]] Status spawn(std::string name, std::function<void(std::stop_token)> task);

  // Runs `work` on the blocking pool; the future carries its result (or its exception).
  template <class F>
  auto blocking(F work) -> std::future<decltype(work())> {
    using R = decltype(work());
    auto job = std::make_shared<std::packaged_task<R()>>(std::move(work));
    auto result = job->get_future();
    enqueue([job] { (*job)(); });
    return result;
  }

  // Raises every stop token, then joins every task and the blocking pool. Idempotent.
  void shutdown();

  std::size_t running_tasks() const;

 private:
  struct Task {
    std::string name;
    std::jthread thread;
    bool finished = false;
  };

  void enqueue(std::function<void()> job);
  void reap_finished_locked();

  mutable std::mutex mutex_;
  std::list<Task> tasks_;
  bool stopping_ = false;

  std::mutex pool_mutex_;
  std::condition_variable_any pool_ready_;
  std::deque<std::function<void()>> pool_jobs_;
  std::vector<std::jthread> pool_;
};

}  // namespace sorvel::platform
