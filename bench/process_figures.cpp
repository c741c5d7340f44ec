/*
 * Reads a process tree's figures from /proc. process_tree finds children by reading each process's
 * parent from its stat file, name_of, pss_mb and anonymous_mb read comm and smaps_rollup, and
 * cpu_ms reads the process's CPU clock. wait_at_rest sums cpu_ms over a freshly read tree every
 * 200 ms until the tree is quiet.
 */
#include "process_figures.hpp"

#include <dirent.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "support/temp_dir.hpp"

namespace sorvel::bench {
namespace {

namespace fs = std::filesystem;

fs::path proc_file(pid_t pid, const char* name) { return fs::path("/proc") / std::to_string(pid) / name; }

double tree_cpu_ms(pid_t root) {
  double total = 0;
  for (pid_t pid : process_tree(root)) total += cpu_ms(pid);
  return total;
}

}  // namespace

std::vector<pid_t> process_tree(pid_t root) {
  std::map<pid_t, pid_t> parent;
  if (DIR* proc = ::opendir("/proc")) {
    while (dirent* e = ::readdir(proc)) {
      pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
      if (pid <= 0) continue;
      std::string stat = testing::read_file(proc_file(pid, "stat"));
      // The name in parentheses may hold spaces or ')', so the state and parent pid are read after
      // the last ')'.
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = 0;
      char state = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2) parent[pid] = ppid;
    }
    ::closedir(proc);
  }
  // The tree grows while it is scanned, so each child found is scanned in turn for its own
  // children.
  std::vector<pid_t> tree = {root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& [pid, ppid] : parent) {
      if (ppid == tree[i]) tree.push_back(pid);
    }
  }
  return tree;
}

std::string name_of(pid_t pid) {
  std::string comm = testing::read_file(proc_file(pid, "comm"));
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return comm;
}

double pss_mb(pid_t pid) {
  std::istringstream in(testing::read_file(proc_file(pid, "smaps_rollup")));
  for (std::string line; std::getline(in, line);) {
    // smaps_rollup gives kB, so 51200 kB becomes 50.0 MB; a missing line gives 0.
    if (line.rfind("Pss:", 0) == 0) return std::atof(line.c_str() + 4) / 1024.0;
  }
  return 0;
}

double anonymous_mb(pid_t pid) {
  std::istringstream in(testing::read_file(proc_file(pid, "smaps_rollup")));
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Anonymous:", 0) == 0) return std::atof(line.c_str() + 10) / 1024.0;
  }
  return 0;
}

double cpu_ms(pid_t pid) {
  clockid_t clock;
  timespec t{};
  // A process that has ended counts as 0 ms, so a tree's sum can drop between readings, which
  // counts as quiet.
  if (::clock_getcpuclockid(pid, &clock) != 0 || ::clock_gettime(clock, &t) != 0) return 0;
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

std::chrono::milliseconds wait_at_rest(pid_t root, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kWindow = std::chrono::milliseconds(200);
  const auto began = Clock::now();
  int quiet = 0;
  double before = tree_cpu_ms(root);
  // Stops after three quiet windows in a row (at least 600 ms) or after limit, checked only
  // between windows.
  while (quiet < 3 && Clock::now() - began < limit) {
    std::this_thread::sleep_for(kWindow);
    const double now = tree_cpu_ms(root);
    // Under 10 ms in 200 ms (5% of a core) is quiet; any busier window starts the count over.
    quiet = now - before < 10 ? quiet + 1 : 0;
    before = now;
  }
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
}

}  // namespace sorvel::bench
