#pragma once
// Channel<T>: unbounded, many senders, one receiver, closable. Closing (by either side) is how
// the receiver learns that no more items will come; items sent before the close are still
// received.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>

namespace sorvel::platform {

template <class T>
class Channel {
 public:
  // False when the channel is closed; the item is then dropped.
  bool send(T item) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    ready_.notify_one();
    return true;
  }

  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Waits for the next item; nothing once the channel is closed and drained, or `stop` raised.
  std::optional<T> recv(std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, stop, [&] { return !items_.empty() || closed_; });
    return take(lock);
  }

  // As `recv`, but gives up after `timeout`.
  template <class Rep, class Period>
  std::optional<T> recv_for(std::chrono::duration<Rep, Period> timeout, std::stop_token stop = {}) {
    std::unique_lock lock(mutex_);
    ready_.wait_for(lock, stop, timeout, [&] { return !items_.empty() || closed_; });
    return take(lock);
  }

  std::optional<T> try_recv() {
    std::unique_lock lock(mutex_);
    return take(lock);
  }

 private:
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  mutable std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace sorvel::platform
