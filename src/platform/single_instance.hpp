#pragma once
// One instance per user session. The first process takes an exclusive lock on
// "<folder>/instance.lock" for its whole life and listens on "<folder>/instance.sock"; a later
// launch finds the lock taken, hands its arguments and working folder over the socket, waits
// for the receipt and ends. The kernel drops the lock with the process that held it, so a
// socket left behind by a crashed instance never blocks the next start: whoever takes the lock
// removes the old socket before binding its own.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.hpp"

namespace sorvel::platform {

struct Launch {
  std::vector<std::string> args;  // the program path first, as the later launch got them
  std::string cwd;
};

class SingleInstance {
 public:
  // The guard of the first instance; null when another live process holds the lock. Fails
  // only when the folder, the lock or the socket cannot be made.
  [[nodiscard]] static Result<std::unique_ptr<SingleInstance>> claim(const std::filesystem::path& folder);

  ~SingleInstance();  // stops listening, removes the socket, releases the lock
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Accepts later launches on a thread of its own; each one is handed to `on_launch` on that
  // thread before the later launch gets its receipt.
  void listen(std::function<void(Launch)> on_launch);

 private:
  SingleInstance(int lock_fd, int socket_fd, int wake_fd, std::filesystem::path socket_path);
  void serve(std::stop_token stop);

  int lock_fd_;
  int socket_fd_;
  int wake_fd_;
  std::filesystem::path socket_path_;
  std::function<void(Launch)> on_launch_;
  std::jthread listener_;
};

// For a later launch: hands `launch` to the first instance of `folder` and waits for its
// receipt, a few seconds at most.
[[nodiscard]] Status forward_launch(const std::filesystem::path& folder, const Launch& launch);

}  // namespace sorvel::platform
