// What the program costs while nothing happens, process by process (the program and every
// process it started, the web and network processes included), beside a bare WebKitGTK window
// that loads the same main page (bench_bare_webview), each measured alone in the same run:
//   memory  proportional set size 15 s after the start, both windows loaded; total as a ratio
//           of the bare window's; and the anonymous memory of each process (what it made
//           itself), which the other WebKit programs running on the machine do not move as
//           they move the PSS of the shared libraries
//   CPU     CPU time used over 30 s from 30 s after the start, with about the number of times
//           each process woke up
// The program is started as at log-in ("--au-demarrage": both windows loaded and hidden).
//
// Needs the test bed's display: scripts/test-bed.sh build/bench/bench_idle [idle seconds]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/app_under_test.hpp"
#include "process_figures.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace sorvel;
using namespace sorvel::e2e;
using namespace sorvel::bench;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Context switches per thread, each about one time the thread woke up.
std::map<std::string, long> switches(pid_t pid) {
  std::map<std::string, long> out;
  fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(tasks, ec)) {
    std::istringstream in(testing::read_file(task.path() / "status"));
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        out[task.path().filename().string()] += std::atol(line.c_str() + line.find(':') + 1);
      }
    }
  }
  return out;
}

// The wake-ups between two readings, of the threads alive at the second (the counts of a
// thread that ended in between are lost with it).
long wakeups_between(const std::map<std::string, long>& before, const std::map<std::string, long>& after) {
  long total = 0;
  for (const auto& [tid, count] : after) {
    auto was = before.find(tid);
    total += count - (was == before.end() ? 0 : was->second);
  }
  return total;
}

struct Figures {
  double pss_total = 0, own_total = 0, cpu_total = 0;
  long wake_total = 0;
};

// Measures the tree under `root`, which started at `began`: memory at 15 s, then CPU over
// `idle` from 30 s on. Prints a line per process.
Figures measure(const char* title, pid_t root, Clock::time_point began, std::chrono::seconds idle) {
  std::this_thread::sleep_until(began + std::chrono::seconds(15));
  const std::vector<pid_t> tree = process_tree(root);
  struct Row {
    std::string name;
    double pss, own, cpu;
    std::map<std::string, long> switches;
    long wakes = 0;
  };
  std::vector<Row> rows;
  for (pid_t pid : tree) rows.push_back({name_of(pid), pss_mb(pid), anonymous_mb(pid), 0, {}});
  // The collections that follow a page load are over by then.
  std::this_thread::sleep_until(began + std::chrono::seconds(30));
  for (std::size_t i = 0; i < tree.size(); ++i) {
    rows[i].cpu = cpu_ms(tree[i]);
    rows[i].switches = switches(tree[i]);
  }
  std::this_thread::sleep_for(idle);
  Figures f;
  std::printf("%s\n  %-24s %10s %12s %12s %10s\n", title, "processus", "PSS (Mo)", "anonyme (Mo)", "CPU (ms)",
              "réveils");
  for (std::size_t i = 0; i < tree.size(); ++i) {
    Row& r = rows[i];
    r.cpu = cpu_ms(tree[i]) - r.cpu;
    r.wakes = wakeups_between(r.switches, switches(tree[i]));
    std::printf("  %-24s %10.1f %12.1f %12.1f %10ld\n", r.name.c_str(), r.pss, r.own, r.cpu, r.wakes);
    f.pss_total += r.pss;
    f.own_total += r.own;
    f.cpu_total += r.cpu;
    f.wake_total += r.wakes;
  }
  std::printf("  %-24s %10.1f %12.1f %12.1f %10ld\n", "total", f.pss_total, f.own_total, f.cpu_total,
              f.wake_total);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::chrono::seconds idle(argc > 1 ? std::max(5, std::atoi(argv[1])) : 30);
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "pas d'affichage : lancez ce banc dans scripts/test-bed.sh\n");
    return 1;
  }
  Figures ours, bare;
  {
    ::setenv("SORVEL_EXE", SORVEL_BENCH_APP, 0);
    AppUnderTest app;
    // The cloud engine, never reached: no local server starts, as for a user of the cloud.
    app.write_settings({{"engineMode", "remote"}, {"remoteUrl", "http://127.0.0.1:9"}, {"onboarded", true},
                        {"keepLocalReady", false}});
    const auto began = Clock::now();
    app.start({"--au-demarrage"});
    app.wait_loaded("main");
    app.wait_loaded("popup");
    ours = measure("sorvel, fenêtres cachées", app.process().pid(), began, idle);
  }
  {
    testing::TempDir home;
    const fs::path log = home / "bare.log";
    const auto began = Clock::now();
    Process window({SORVEL_BENCH_BARE}, {{"XDG_DATA_HOME", (home / "data").string()},
                                         {"XDG_CACHE_HOME", (home / "cache").string()},
                                         {"NO_AT_BRIDGE", "1"},
                                         {"GTK_A11Y", "none"}}, log);
    if (!eventually([&] { return testing::read_file(log).find("chargée") != std::string::npos; }, 30s)) {
      std::fprintf(stderr, "la fenêtre nue n'a pas chargé sa page\n");
      return 1;
    }
    bare = measure("fenêtre WebKitGTK nue, affichée", window.pid(), began, idle);
  }
  std::printf("PSS sorvel / fenêtre nue : %.2f\n", ours.pss_total / bare.pss_total);
  std::printf("mémoire anonyme sorvel / fenêtre nue : %.2f\n", ours.own_total / bare.own_total);
  std::printf("CPU sorvel au repos : %.1f ms en %lld s (fenêtre nue : %.1f ms)\n", ours.cpu_total,
              static_cast<long long>(idle.count()), bare.cpu_total);
  return 0;
}
