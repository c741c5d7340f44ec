#pragma once
// Child processes. A child is started without a terminal (a session of its own), its standard
// input from /dev/null and its standard output and error into one descriptor; it asks the
// system to kill it when this process dies, so it never outlives the application. Stopping
// kills it, waits until it has ended and reaps it; a child is signalled only through a process
// descriptor (or, where the system has none, only while it is known not to have been reaped),
// so a pid that the system has handed to another process is never signalled.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace sorvel::platform {

struct SpawnSpec {
  std::filesystem::path program;   // the executable; not looked up in PATH
  std::vector<std::string> args;   // the arguments after the program's own name
  std::filesystem::path working_dir;
  // The only variables of this process's environment that the child sees: exact names, or a
  // prefix ending in "*" ("LC_*"). Nothing else is passed on, so no secret of ours (a token
  // given through the environment) reaches a program that has no use for it.
  std::vector<std::string> inherit;
  // Set in the child's environment, replacing an inherited value. Values here do not show on
  // the command line, which every local user can read.
  std::vector<std::pair<std::string, std::string>> env;
  int output_fd = -1;  // receives standard output and error; -1 sends them to /dev/null
};

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  int code = 0;
  int signal = 0;  // non-zero when a signal ended it; `code` is then meaningless

  bool operator==(const ExitStatus&) const = default;
};

// One running child. Move-only; one owner at a time (not for concurrent use). Destroying a
// child that still runs stops it.
class ChildProcess {
 public:
  // Starts the child and returns once it runs the program. Failures (the program cannot be
  // executed, the working folder is missing) come back as the system's description, with no
  // process left behind.
  [[nodiscard]] static Result<ChildProcess> spawn(const SpawnSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }

  // How the child ended, when it has; nothing while it runs. Never blocks.
  std::optional<ExitStatus> try_wait();

  // Kills the child unless it has already ended, waits until it has, and reaps it. Returns how
  // it ended; calling it again returns the same.
  ExitStatus stop();

 private:
  friend class ExitWatch;
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  std::optional<ExitStatus> wait(bool block);
  void release();

  pid_t pid_ = -1;
  int pidfd_ = -1;
  std::optional<ExitStatus> ended_;
};

// Learns that a child has ended, on a thread other than its owner's: it holds a process
// descriptor of its own, so the owner may meanwhile keep, stop or drop the child. It reaps
// nothing; the owner still learns how the child ended. One waiting thread at a time.
class ExitWatch {
 public:
  // Fails where the system gives no process descriptor for the child.
  [[nodiscard]] static Result<ExitWatch> of(const ChildProcess& child);

  ExitWatch(ExitWatch&& other) noexcept;
  ExitWatch& operator=(ExitWatch&& other) noexcept;
  ExitWatch(const ExitWatch&) = delete;
  ExitWatch& operator=(const ExitWatch&) = delete;
  ~ExitWatch();

  // Blocks until the child has ended (true) or `stop` is raised (false).
  bool wait(std::stop_token stop);

 private:
  explicit ExitWatch(int pidfd) : pidfd_(pidfd) {}
  int pidfd_ = -1;
};

}  // namespace sorvel::platform
