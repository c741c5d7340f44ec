#include "platform/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>

#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace sorvel::platform {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
using testing::TempDir;

ExitStatus wait_for_exit(ChildProcess& child) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto status = child.try_wait()) return *status;
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "child did not end";
  return child.stop();
}

char process_state(pid_t pid) {
  std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// The state of `pid` once it is `state`, or its last state when 10 s pass first.
char wait_for_state(pid_t pid, char state) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (process_state(pid) != state && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  return process_state(pid);
}

struct Shell {
  TempDir dir;
  int log = -1;
  Shell() {
    log = ::open((dir / "out.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }
  ~Shell() { ::close(log); }
  SpawnSpec spec(const std::string& script) {
    SpawnSpec s;
    s.program = "/bin/sh";
    s.args = {"-c", script};
    s.working_dir = dir.path();
    s.inherit = {"PATH"};
    s.output_fd = log;
    return s;
  }
  std::string output() { return read_file(dir / "out.log"); }
};

TEST(ChildProcess, RunsInItsFolderWithTheGivenEnvironmentAndOutput) {
  Shell sh;
  ::setenv("SORVEL_PROCESS_TEST", "inherited", 1);
  ::setenv("SORVEL_PROCESS_TEST_2", "inherited too", 1);
  ::setenv("SORVEL_PROCESS_KEY", "old", 1);
  ::setenv("SORVEL_PROCESS_SECRET", "not passed on", 1);
  auto spec = sh.spec(
      "pwd; echo \"$SORVEL_PROCESS_TEST/$SORVEL_PROCESS_TEST_2/$SORVEL_PROCESS_KEY/$SORVEL_PROCESS_SECRET\"; "
      "cat; echo err >&2; exit 3");
  spec.inherit = {"PATH", "SORVEL_PROCESS_TEST*", "SORVEL_PROCESS_KEY", "SORVEL_PROCESS_SECRE"};
  spec.env = {{"SORVEL_PROCESS_KEY", "new value"}};
  auto child = ChildProcess::spawn(spec);
  ASSERT_TRUE(child) << child.error();
  EXPECT_EQ(wait_for_exit(*child), (ExitStatus{3, 0}));
  // Standard input is /dev/null (cat ends at once); both output streams reach the descriptor.
  // Only the variables named (or matched by a prefix) are inherited.
  EXPECT_EQ(sh.output(), sh.dir.path().string() + "\ninherited/inherited too/new value/\nerr\n");
  for (const char* name : {"SORVEL_PROCESS_TEST", "SORVEL_PROCESS_TEST_2", "SORVEL_PROCESS_KEY",
                           "SORVEL_PROCESS_SECRET"}) {
    ::unsetenv(name);
  }
}

TEST(ExitWatch, WakesWhenTheChildEndsOrItsStopIsRaisedAndReapsNothing) {
  Shell sh;
  auto child = ChildProcess::spawn(sh.spec("exec sleep 100"));
  ASSERT_TRUE(child) << child.error();
  auto watch = ExitWatch::of(*child);
  ASSERT_TRUE(watch) << watch.error();

  std::stop_source stop;
  std::thread raise([&] { stop.request_stop(); });
  EXPECT_FALSE(watch->wait(stop.get_token()));  // the child still runs
  raise.join();
  EXPECT_FALSE(child->try_wait());

  bool ended = false;
  std::thread waiter([&] { ended = watch->wait({}); });
  ASSERT_EQ(::kill(child->pid(), SIGKILL), 0);
  waiter.join();
  EXPECT_TRUE(ended);
  // The owner still reaps it and learns how it ended.
  EXPECT_EQ(child->try_wait(), (ExitStatus{128 + SIGKILL, SIGKILL}));
}

TEST(ChildProcess, HasNoTerminalAndASessionOfItsOwn) {
  Shell sh;
  auto child = ChildProcess::spawn(sh.spec("exec cat /proc/self/stat"));
  ASSERT_TRUE(child) << child.error();
  wait_for_exit(*child);
  // pid (comm) state ppid pgrp session tty_nr
  std::string stat = sh.output();
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  char state;
  long ppid, pgrp, session, tty;
  rest >> state >> ppid >> pgrp >> session >> tty;
  EXPECT_EQ(session, child->pid());
  EXPECT_EQ(tty, 0);
}

TEST(ChildProcess, StopKillsARunningChildAndReapsIt) {
  Shell sh;
  auto child = ChildProcess::spawn(sh.spec("exec sleep 100"));
  ASSERT_TRUE(child) << child.error();
  const pid_t pid = child->pid();
  EXPECT_EQ(child->try_wait(), std::nullopt);
  EXPECT_EQ(child->stop().signal, SIGKILL);
  EXPECT_EQ(child->stop().signal, SIGKILL);  // again: the same answer, nothing signalled
  EXPECT_NE(::kill(pid, 0), 0);              // reaped, not left a zombie
}

TEST(ChildProcess, StoppingAChildThatEndedOnItsOwnReportsItsExit) {
  Shell sh;
  auto child = ChildProcess::spawn(sh.spec("exit 7"));
  ASSERT_TRUE(child) << child.error();
  // Ended but not yet reaped by anyone: a zombie.
  ASSERT_EQ(wait_for_state(child->pid(), 'Z'), 'Z');
  EXPECT_EQ(child->stop(), (ExitStatus{7, 0}));
  EXPECT_EQ(child->try_wait(), (ExitStatus{7, 0}));
}

TEST(ChildProcess, DestroyingAChildStopsIt) {
  Shell sh;
  pid_t pid;
  {
    auto child = ChildProcess::spawn(sh.spec("exec sleep 100"));
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
    ChildProcess moved = std::move(*child);
  }
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST(ChildProcess, FailuresLeaveNoProcessBehind) {
  Shell sh;
  SpawnSpec missing;
  missing.program = sh.dir / "absent";
  auto a = ChildProcess::spawn(missing);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "No such file or directory");

  auto spec = sh.spec("true");
  spec.working_dir = sh.dir / "no-such-folder";
  auto b = ChildProcess::spawn(spec);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "No such file or directory");
  // Every child was reaped.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, SpawnsFromAForkedCopyOfTheProcess) {
  Shell sh;
  auto first = ChildProcess::spawn(sh.spec("exit 0"));  // this process has a spawner now
  ASSERT_TRUE(first) << first.error();
  std::string code = testing::in_child([&] {
    auto child = ChildProcess::spawn(sh.spec("exit 4"));
    return child ? std::to_string(wait_for_exit(*child).code) : child.error();
  });
  EXPECT_EQ(code, "4");
}

// The application is killed from outside, without any clean-up: its child dies with it, even
// though the thread that asked for the child ended long before.
TEST(ChildProcess, DiesWithTheApplication) {
  const char* helper = std::getenv("SORVEL_SPAWNING_PARENT");
  ASSERT_NE(helper, nullptr);
  // Orphans come to this process, so that their end can be awaited.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t app = ::fork();
  if (app == 0) {
    ::dup2(out[1], 1);
    ::execl(helper, helper, "/bin/sleep", "100", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  char buf[32] = {};
  ssize_t n = ::read(out[0], buf, sizeof buf - 1);
  ::close(out[0]);
  ASSERT_GT(n, 0);
  const pid_t child = static_cast<pid_t>(std::atoi(buf));
  ASSERT_GT(child, 0);
  // Alive after its requesting thread ended: it reaches its sleep, where a child killed with
  // that thread would be a zombie already.
  EXPECT_EQ(wait_for_state(child, 'S'), 'S');

  ::kill(app, SIGKILL);
  ::waitpid(app, nullptr, 0);
  int status = 0;
  pid_t reaped = 0;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((reaped = ::waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  if (reaped == 0) ::kill(child, SIGKILL);
  ASSERT_EQ(reaped, child) << "the child outlived the application";
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace sorvel::platform
