#pragma once
// What the loopback doubles share: an HTTP server on 127.0.0.1 at a port of its own, serving
// from a thread of its own, and a stop that wakes every handler still waiting (a stalled or
// paused answer) before the server goes. A double routes its paths, then calls `start`; its
// destructor calls `stop` first, while the members its handlers use still exist.

#include <httplib.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace sorvel::fakes {

class LoopbackServer {
 public:
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;
  int port() const { return port_; }

 protected:
  LoopbackServer() = default;
  ~LoopbackServer() { stop(); }

  void start(const char* what) {
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) throw std::runtime_error(std::string(what) + ": no port");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // The socket already listens; waiting for the loop keeps a quick stop from missing it.
    while (!server_.is_running()) std::this_thread::yield();
  }

  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  httplib::Server server_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;  // signalled on stop and whenever a double's state changes
  bool stopping_ = false;

 private:
  int port_ = 0;
  std::thread thread_;
};

}  // namespace sorvel::fakes
