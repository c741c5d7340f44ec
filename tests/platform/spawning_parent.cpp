// Stands for the application in the parent-death test: starts `argv[1..]` as a child from a
// short-lived thread (as a task would), prints the child's pid once that thread has ended, and
// waits to be killed.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/process.hpp"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  sorvel::platform::SpawnSpec spec;
  spec.program = argv[1];
  for (int i = 2; i < argc; ++i) spec.args.emplace_back(argv[i]);
  std::optional<sorvel::platform::ChildProcess> child;
  std::thread task([&] {
    auto spawned = sorvel::platform::ChildProcess::spawn(spec);
    if (spawned) child.emplace(std::move(*spawned));
  });
  task.join();
  if (!child) return 1;
  // Long enough for a parent-death signal tied to the ended thread to have struck.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  std::printf("%d\n", static_cast<int>(child->pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
