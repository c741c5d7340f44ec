// Stands for the application in the parent-death test: starts `argv[1..]` as a child from a
// short-lived thread (as a task would), prints the child's pid once that thread has ended, and
// waits to be killed.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/process.hpp"
#include "support/thread_end.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  sorvel::platform::SpawnSpec spec;
  spec.program = argv[1];
  for (int i = 2; i < argc; ++i) spec.args.emplace_back(argv[i]);
  std::optional<sorvel::platform::ChildProcess> child;
  pid_t spawner = 0;
  std::thread task([&] {
    spawner = ::gettid();
    auto spawned = sorvel::platform::ChildProcess::spawn(spec);
    if (spawned) child.emplace(std::move(*spawned));
  });
  task.join();
  if (!child) return 1;
  // A join returns before the kernel is done with the thread: a parent-death signal tied to it
  // strikes once it is gone.
  if (!sorvel::testing::thread_ended(spawner, std::chrono::seconds(10))) return 1;
  std::printf("%d\n", static_cast<int>(child->pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
