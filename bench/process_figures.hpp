#pragma once
// What a process tree costs, read from /proc: its processes, their CPU time and memory. For the
// whole-program benchmarks, which measure the program and every process it started.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace sorvel::bench {

// `root` and every process below it.
std::vector<pid_t> process_tree(pid_t root);

// The process's short name (its "comm").
std::string name_of(pid_t pid);

// Proportional set size, in MB.
double pss_mb(pid_t pid);

// Anonymous memory (heaps, script heaps, buffers: what the process made itself), in MB.
double anonymous_mb(pid_t pid);

// CPU time of the whole process (threads that have ended included), in ms.
double cpu_ms(pid_t pid);

// Waits until the tree under `root` is at rest: less than 10 ms of CPU used in each of
// three 200 ms windows in a row, or `limit`. The time waited.
std::chrono::milliseconds wait_at_rest(pid_t root, std::chrono::milliseconds limit);

}  // namespace sorvel::bench
