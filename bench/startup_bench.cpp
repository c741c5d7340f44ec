// Whole-program start-up, side by side with a bare WebKitGTK window that loads the same page:
// the time from starting the process to the end of the main window's first page load, for
// each, over several alternating rounds, and their ratio (median against median). Also the
// time a later launch takes to hand over to the running instance and end.
//
// Needs a display: scripts/test-bed.sh build/bench/bench_startup [rounds]

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Starts `argv` with `extra` added to the environment; its standard output to `out_fd`.
pid_t start(const std::vector<std::string>& argv, const std::vector<std::string>& extra, int out_fd) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.insert(env.end(), extra.begin(), extra.end());
  std::vector<char*> envp, args;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> a = argv;
  for (auto& s : a) args.push_back(s.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

void stop(pid_t pid) {
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(10ms);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

struct Home {
  fs::path root;
  Home() {
    std::string pattern = (fs::temp_directory_path() / "sorvel-bench-XXXXXX").string();
    root = ::mkdtemp(pattern.data());
    fs::create_directories(root / "runtime");
    fs::permissions(root / "runtime", fs::perms::owner_all);
  }
  ~Home() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  std::vector<std::string> env() const {
    return {"XDG_DATA_HOME=" + (root / "data").string(), "XDG_CONFIG_HOME=" + (root / "config").string(),
            "XDG_CACHE_HOME=" + (root / "cache").string(), "XDG_STATE_HOME=" + (root / "state").string(),
            "XDG_RUNTIME_DIR=" + (root / "runtime").string(), "SORVEL_TEST_PROBE=" + (root / "probe").string(),
            "NO_AT_BRIDGE=1", "GTK_A11Y=none"};
  }
};

// The bare window: until it prints its line.
double bare_round(const std::string& program) {
  Home home;
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  auto began = Clock::now();
  pid_t pid = start({program}, home.env(), fds[1]);
  ::close(fds[1]);
  char c;
  while (::read(fds[0], &c, 1) == 1 && c != '\n') {
  }
  double took = ms(Clock::now() - began);
  ::close(fds[0]);
  stop(pid);
  return took;
}

// Sorvel: until its probe answers that the main window's first load has finished.
double sorvel_round(const std::string& program, double* second_launch) {
  Home home;
  int null_fd = ::open("/dev/null", O_WRONLY);
  auto began = Clock::now();
  pid_t pid = start({program}, home.env(), null_fd);
  std::string path = (home.root / "probe").string();
  const std::string request = R"({"window":"main","wait":"load"})" "\n";
  double took = -1;
  while (Clock::now() - began < 30s) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      [[maybe_unused]] ssize_t sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
      char buffer[256];
      while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
      }
      took = ms(Clock::now() - began);
      ::close(fd);
      break;
    }
    ::close(fd);
    std::this_thread::sleep_for(2ms);
  }
  // A later launch while this one runs: it hands over and ends.
  auto later_began = Clock::now();
  pid_t later = start({program, "--au-demarrage"}, home.env(), null_fd);
  ::waitpid(later, nullptr, 0);
  *second_launch = ms(Clock::now() - later_began);
  ::close(null_fd);
  stop(pid);
  return took;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : (v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2);
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("DISPLAY") == nullptr) {
    std::fprintf(stderr, "pas d'affichage : lancez scripts/test-bed.sh %s\n", argv[0]);
    return 2;
  }
  int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  std::vector<double> bare, app, later;
  bare_round(SORVEL_BENCH_BARE);  // warms the disk cache for both
  for (int i = 0; i < rounds; ++i) {
    bare.push_back(bare_round(SORVEL_BENCH_BARE));
    double second = 0;
    app.push_back(sorvel_round(SORVEL_BENCH_APP, &second));
    later.push_back(second);
  }
  double b = median(bare), a = median(app), l = median(later);
  std::printf("démarrage jusqu'au premier chargement de la page (médiane sur %d tours)\n", rounds);
  std::printf("  fenêtre WebKitGTK nue : %8.1f ms\n", b);
  std::printf("  sorvel                : %8.1f ms\n", a);
  std::printf("  rapport sorvel / nue  : %8.2f\n", b > 0 ? a / b : 0.0);
  std::printf("second lancement jusqu'à sa fin : %.1f ms (rapport au démarrage nu : %.2f)\n", l, b > 0 ? l / b : 0.0);
  return 0;
}
