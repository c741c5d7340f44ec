#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/files.hpp"

extern char** environ;

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace sorvel::platform {
namespace {

// The parent-death signal is tied to the thread that forked, not to the process: a child
// forked from a task thread would be killed when that task ends. Every child is therefore
// forked from this one thread, which lives until the process ends.
class Spawner {
 public:
  Spawner() : thread_([this] { run(); }) { thread_.detach(); }

  template <class F>
  auto call(F fn) -> decltype(fn()) {
    auto job = std::make_shared<std::packaged_task<decltype(fn())()>>(std::move(fn));
    auto result = job->get_future();
    {
      std::lock_guard lock(mutex_);
      jobs_.emplace_back([job] { (*job)(); });
    }
    ready_.notify_one();
    return result.get();
  }

 private:
  void run() {
    pthread_setname_np(pthread_self(), "sorvel-spawner");
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> jobs_;
  std::thread thread_;
};

Spawner& spawner() {
  // Never destroyed: the thread must outlive every child, that is, the process. A forked copy
  // of this process has no such thread (only the forking one survives a fork), so it makes its
  // own.
  static std::mutex mutex;
  static Spawner* instance = nullptr;
  static pid_t owner = 0;
  std::lock_guard lock(mutex);
  if (instance == nullptr || owner != ::getpid()) {
    instance = new Spawner;
    owner = ::getpid();
  }
  return *instance;
}

int pidfd_open(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  (void)pid;
  errno = ENOSYS;
  return -1;
#endif
}

int pidfd_kill(int pidfd) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0));
#else
  (void)pidfd;
  errno = ENOSYS;
  return -1;
#endif
}

void close_from(int first, int keep) {
  // close_range(2) where the kernel has it; the loop is the fallback.
#ifdef SYS_close_range
  if (keep > first) {
    if (::syscall(SYS_close_range, first, keep - 1, 0) != 0) goto loop;
  }
  if (::syscall(SYS_close_range, keep + 1, ~0U, 0) == 0) return;
loop:
#endif
  for (int fd = first; fd < 4096; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

// Everything the child needs, made before the fork: after it, the child may only make
// async-signal-safe calls.
struct Prepared {
  std::string program;
  std::string working_dir;
  std::vector<std::string> argv_text;
  std::vector<std::string> env_text;
  std::vector<char*> argv;
  std::vector<char*> envp;
};

bool inherited(const std::vector<std::string>& patterns, std::string_view name) {
  return std::ranges::any_of(patterns, [&](std::string_view pattern) {
    if (pattern.ends_with('*')) return name.starts_with(pattern.substr(0, pattern.size() - 1));
    return name == pattern;
  });
}

Prepared prepare(const SpawnSpec& spec) {
  Prepared p;
  p.program = spec.program.string();
  p.working_dir = spec.working_dir.string();
  p.argv_text.push_back(p.program);
  for (const auto& a : spec.args) p.argv_text.push_back(a);
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    if (name.size() == entry.size()) continue;
    if (!inherited(spec.inherit, name)) continue;
    const bool replaced = std::ranges::any_of(spec.env, [&](const auto& set) { return set.first == name; });
    if (!replaced) p.env_text.emplace_back(entry);
  }
  for (const auto& [name, value] : spec.env) p.env_text.push_back(name + "=" + value);
  for (auto& a : p.argv_text) p.argv.push_back(a.data());
  p.argv.push_back(nullptr);
  for (auto& e : p.env_text) p.envp.push_back(e.data());
  p.envp.push_back(nullptr);
  return p;
}

[[noreturn]] void child_main(const Prepared& p, pid_t parent, int null_fd, int out_fd,
                             int report_fd) {
  auto report = [&](int error) {
    ssize_t ignored = ::write(report_fd, &error, sizeof error);
    (void)ignored;
    ::_exit(127);
  };
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have died before the request took hold.
  if (::getppid() != parent) ::_exit(127);
  ::setsid();  // no controlling terminal
  // Signals the application blocks or ignores are not the program's business.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  if (::dup2(null_fd, 0) < 0) report(errno);
  if (::dup2(out_fd, 1) < 0) report(errno);
  if (::dup2(out_fd, 2) < 0) report(errno);
  if (!p.working_dir.empty() && ::chdir(p.working_dir.c_str()) != 0) report(errno);
  close_from(3, report_fd);
  ::execve(p.program.c_str(), p.argv.data(), p.envp.data());
  report(errno);
  ::_exit(127);
}

struct Started {
  pid_t pid = -1;
  int pidfd = -1;
  int error = 0;
};

Started fork_and_exec(const SpawnSpec& spec) {
  Prepared p = prepare(spec);
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd < 0) return {.error = errno};
  int out_fd = spec.output_fd >= 0 ? spec.output_fd : null_fd;
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(null_fd);
    return {.error = e};
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    child_main(p, parent, null_fd, out_fd, report[1]);
  }
  int fork_error = errno;
  ::close(report[1]);
  ::close(null_fd);
  if (pid < 0) {
    ::close(report[0]);
    return {.error = fork_error};
  }
  // Taken at once, while the child cannot have been reaped by anyone.
  int pidfd = pidfd_open(pid);
  // The report pipe closes on a successful exec; an error number arrives otherwise.
  int child_error = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_error, sizeof child_error);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n > 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (pidfd >= 0) ::close(pidfd);
    return {.error = child_error != 0 ? child_error : EIO};
  }
  return {.pid = pid, .pidfd = pidfd};
}

ExitStatus from_siginfo(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return {.code = info.si_status};
  return {.code = 128 + info.si_status, .signal = info.si_status};
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const SpawnSpec& spec) {
  Started started = spawner().call([&spec] { return fork_and_exec(spec); });
  if (started.error != 0) return fail(files::errno_text(started.error));
  return ChildProcess(started.pid, started.pidfd);
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      ended_(std::exchange(other.ended_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, -1);
    pidfd_ = std::exchange(other.pidfd_, -1);
    ended_ = std::exchange(other.ended_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { release(); }

void ChildProcess::release() {
  if (pid_ > 0) stop();
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
  pid_ = -1;
}

std::optional<ExitStatus> ChildProcess::wait(bool block) {
  if (ended_) return ended_;
  if (pid_ <= 0) return ExitStatus{};
  siginfo_t info{};
  const int flags = WEXITED | (block ? 0 : WNOHANG);
  int rc;
  do {
    info = siginfo_t{};
    rc = pidfd_ >= 0 ? ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_), &info,
                                flags)
                     : ::waitid(P_PID, static_cast<id_t>(pid_), &info, flags);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) {
    // Someone else reaped it (ECHILD): it is gone all the same, how it ended is unknown.
    ended_ = ExitStatus{.code = -1};
    return ended_;
  }
  if (info.si_pid == 0) return std::nullopt;  // still running (WNOHANG)
  ended_ = from_siginfo(info);
  return ended_;
}

std::optional<ExitStatus> ChildProcess::try_wait() { return wait(false); }

ExitStatus ChildProcess::stop() {
  if (ended_) return *ended_;
  if (pid_ <= 0) return ExitStatus{};
  // Until this object reaps it, the child is at least a zombie holding its pid, so the pid
  // cannot name another process yet. With a process descriptor even that does not matter.
  if (pidfd_ >= 0) {
    pidfd_kill(pidfd_);
  } else {
    ::kill(pid_, SIGKILL);
  }
  return *wait(true);
}

Result<ExitWatch> ExitWatch::of(const ChildProcess& child) {
  if (child.pidfd_ < 0) return fail(files::errno_text(ENOSYS));
  const int copy = ::fcntl(child.pidfd_, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(files::errno_text(errno));
  return ExitWatch(copy);
}

ExitWatch::ExitWatch(ExitWatch&& other) noexcept : pidfd_(std::exchange(other.pidfd_, -1)) {}

ExitWatch& ExitWatch::operator=(ExitWatch&& other) noexcept {
  if (this != &other) {
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = std::exchange(other.pidfd_, -1);
  }
  return *this;
}

ExitWatch::~ExitWatch() {
  if (pidfd_ >= 0) ::close(pidfd_);
}

bool ExitWatch::wait(std::stop_token stop) {
  // A process descriptor becomes readable when its process ends; the event descriptor when
  // the stop is raised.
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  if (wake < 0) return false;
  bool ended = false;
  {
    std::stop_callback on_stop(stop, [wake] {
      const std::uint64_t one = 1;
      ssize_t ignored = ::write(wake, &one, sizeof one);
      (void)ignored;
    });
    for (;;) {
      pollfd fds[2] = {{pidfd_, POLLIN, 0}, {wake, POLLIN, 0}};
      const int n = ::poll(fds, 2, -1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 || fds[1].revents != 0) break;
      if (fds[0].revents != 0) {
        ended = true;
        break;
      }
    }
  }  // the stop callback is gone before its descriptor is
  ::close(wake);
  return ended;
}

}  // namespace sorvel::platform
