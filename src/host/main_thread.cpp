#include "host/main_thread.hpp"

#include <glib.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace sorvel::host {
namespace {

struct Queue {
  std::mutex mutex;
  std::deque<std::function<void()>> work;
  bool scheduled = false;  // an idle source is pending and will drain the queue
  bool closed = false;
  std::thread::id main_id;
  bool bound = false;
};

Queue& queue() {
  static Queue q;
  return q;
}

gboolean drain(gpointer) {
  Queue& q = queue();
  for (;;) {
    std::function<void()> next;
    {
      std::lock_guard lock(q.mutex);
      if (q.work.empty() || q.closed) {
        q.scheduled = false;
        return G_SOURCE_REMOVE;
      }
      next = std::move(q.work.front());
      q.work.pop_front();
    }
    next();
  }
}

}  // namespace

void bind_main_thread() {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  q.main_id = std::this_thread::get_id();
  q.bound = true;
  q.closed = false;
  if (!q.work.empty() && !q.scheduled) {
    q.scheduled = true;
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
  }
}

bool on_main_thread() {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  return q.bound && q.main_id == std::this_thread::get_id();
}

void post(std::function<void()> work) {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  if (q.closed) return;
  q.work.push_back(std::move(work));
  if (q.bound && !q.scheduled) {
    q.scheduled = true;
    // g_idle_add is safe from any thread; it wakes the default main context.
    g_idle_add_full(G_PRIORITY_DEFAULT, drain, nullptr, nullptr);
  }
}

bool call(const std::function<void()>& work) {
  if (on_main_thread()) {
    work();
    return true;
  }
  struct Done {
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
    bool ran = false;
  };
  auto done = std::make_shared<Done>();
  // The posted job signals when it is destroyed, which happens after it ran or when it is
  // dropped unrun (queue closed).
  std::shared_ptr<void> signal(nullptr, [done](void*) {
    std::lock_guard lock(done->mutex);
    done->finished = true;
    done->cv.notify_all();
  });
  {
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    if (q.closed) return false;
  }
  post([signal, &work, done]() mutable {
    work();
    std::lock_guard lock(done->mutex);
    done->ran = true;
    (void)signal;
  });
  signal.reset();
  std::unique_lock lock(done->mutex);
  done->cv.wait(lock, [&] { return done->finished; });
  return done->ran;
}

void close_main_thread() {
  std::deque<std::function<void()>> dropped;
  {
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    q.closed = true;
    dropped.swap(q.work);
  }
  // Destroyed outside the lock: dropping a job may wake a thread blocked in `call`.
}

}  // namespace sorvel::host
