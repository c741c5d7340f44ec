#pragma once
// Whether a thread of this process has ended: its entry under /proc/self/task goes as soon as
// it has exited, joined or not, and after the kernel has done what a thread's end sets off
// (a parent-death signal to the children it started, for one).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

namespace sorvel::testing {

// Polls until the thread `tid` has ended or `limit` passes; whether it ended.
inline bool thread_ended(pid_t tid, std::chrono::milliseconds limit) {
  const std::filesystem::path entry = std::filesystem::path("/proc/self/task") / std::to_string(tid);
  for (auto until = std::chrono::steady_clock::now() + limit;;) {
    std::error_code ec;
    if (!std::filesystem::exists(entry, ec) && !ec) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace sorvel::testing
