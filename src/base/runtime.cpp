/*
 * Runs named tasks, each on its own jthread tracked in a list under `mutex_`, and blocking jobs on
 * a fixed set of workers fed from a deque under `pool_mutex_`. Finished task entries are joined
 * and dropped at the next `spawn`. `shutdown` sets `stopping_` so no new task starts, raises every
 * task's stop token, joins the tasks, and only then stops and joins the workers.
 */
#include "base/runtime.hpp"

#include <pthread.h>

#include <system_error>

#include "base/diag.hpp"

namespace sorvel::platform {

bool sleep_for(std::stop_token stop, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any cv;
  // The mutex and condition variable are local and never notified, so only the time-out or the
  // stop token ends the wait. Stopped means false, even when the stop comes just as the time runs
  // out.
  std::unique_lock lock(mutex);
  // The predicate is only the stop request, so the wait ends early only when stopped.
  return !cv.wait_for(lock, stop, duration, [] { return false; }) && !stop.stop_requested();
}

Runtime::Runtime(std::size_t blocking_threads) {
  for (std::size_t i = 0; i < blocking_threads; ++i) {
    pool_.emplace_back([this](std::stop_token stop) {
      pthread_setname_np(pthread_self(), "sorvel-blocking");
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(pool_mutex_);
          // Wakes on a new job or a stop. After a stop, queued jobs are still drained before the
          // worker returns.
          pool_ready_.wait(lock, stop, [&] { return !pool_jobs_.empty(); });
          if (pool_jobs_.empty()) return;  // stopped with nothing left to run
          job = std::move(pool_jobs_.front());
          pool_jobs_.pop_front();
        }
        // Runs outside the lock, so other workers can take jobs meanwhile.
        job();
      }
    });
  }
}

Runtime::~Runtime() { shutdown(); }

Status Runtime::spawn(std::string name, std::function<void(std::stop_token)> task) {
  std::lock_guard lock(mutex_);
  if (stopping_) return fail("L'application se ferme.");
  reap_finished_locked();
  auto& entry = tasks_.emplace_back();
  entry.name = name;
  // Elements of a std::list do not move when others are inserted or erased, so `self` stays valid
  // until this entry is removed after its join.
  Task* self = &entry;
  try {
    entry.thread = std::jthread([this, self, task = std::move(task), name](std::stop_token stop) {
      // Linux thread names hold at most 15 characters, and a longer one is refused.
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      try {
        task(stop);
      } catch (const std::exception& e) {
        diag::line("Tâches : « {} » s'est arrêtée sur une erreur : {}", name, e.what());
      }
      // Set under `mutex_`, which is held wherever `finished` is read.
      std::lock_guard done(mutex_);
      self->finished = true;
    });
  } catch (const std::system_error& error) {
    // No thread runs for the entry: nothing would ever mark it finished.
    tasks_.pop_back();
    return fail(fmt::format("Le système n'a pas pu démarrer la tâche « {} » ({}).", name, error.what()));
  }
  return {};
}

void Runtime::reap_finished_locked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->finished) {
      // The thread has already released the lock after marking itself finished, so this join only
      // waits for the thread to exit.
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

std::size_t Runtime::running_tasks() const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& t : tasks_) n += t.finished ? 0 : 1;
  return n;
}

void Runtime::enqueue(std::function<void()> job) {
  {
    std::lock_guard lock(pool_mutex_);
    pool_jobs_.push_back(std::move(job));
  }
  pool_ready_.notify_one();
}

void Runtime::shutdown() {
  std::list<Task> tasks;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (auto& t : tasks_) t.thread.request_stop();
  }
  // Join outside the lock: a finishing task takes it to mark itself done.
  {
    std::unique_lock lock(mutex_);
    // `spawn` refuses once `stopping_` is set, so the list only shrinks while the lock is released
    // for each join.
    while (!tasks_.empty()) {
      auto& t = tasks_.front();
      lock.unlock();
      if (t.thread.joinable()) t.thread.join();
      lock.lock();
      tasks_.pop_front();
    }
  }
  // The pool stops only after every task has been joined, so a task that waits on a `blocking`
  // future while stopping still gets its job run.
  for (auto& worker : pool_) worker.request_stop();
  pool_ready_.notify_all();
  for (auto& worker : pool_) {
    if (worker.joinable()) worker.join();
  }
  // Emptied, so a second `shutdown` finds no tasks and no workers.
  pool_.clear();
}

}  // namespace sorvel::platform
