/*
 * Runs fn in a forked child, which writes its string to a pipe and leaves with _exit. The parent
 * reads to end of file, waits, and throws unless the child exited with status 0.
 */
#include "support/child.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace sorvel::testing {

std::string in_child(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork");
  if (pid == 0) {
    ::close(fds[0]);
    std::string out = fn();
    std::size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      // A failed write stops sending, and the parent gets a shorter string.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  // The parent has already closed its write end, which lets read see end of file.
  std::string result;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) result.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("child failed");
  return result;
}

}  // namespace sorvel::testing
