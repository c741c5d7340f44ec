/*
 * Runs external processes for end-to-end tests and drives the program under test through them.
 * Process starts a child with the parent's environment plus overrides and its output appended to a
 * log; it records the exit status once and stops the child when destroyed. AppUnderTest gives the
 * program a private XDG tree and a private dbus-daemon started in its constructor, launches the
 * binary named by SORVEL_EXE, and queries it over a Unix probe socket with one JSON line each way.
 * Window lookups and screenshots use xdotool and import, all polled through eventually.
 */
#include "e2e/app_under_test.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace sorvel::e2e {
namespace fs = std::filesystem;

// The condition is checked before the deadline, so it runs at least once even with a zero limit;
// polls are 50 ms apart.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
}

namespace {

// The overrides replace inherited variables of the same name. Stdin is /dev/null, and stdout is
// appended to the log, with stderr duplicated onto it. The char pointers point into env_text and
// argv_copy, which must stay alive until posix_spawnp returns.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const fs::path& log) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string::npos) all[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [k, v] : env) all[k] = v;
  std::vector<std::string> env_text;
  for (const auto& [k, v] : all) env_text.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_copy = argv;
  for (auto& a : argv_copy) args.push_back(a.data());
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // A launch failure is recorded as a test failure, and -1 leaves the Process inert.
  if (rc != 0) ADD_FAILURE() << "lancement impossible de " << argv[0] << " : " << std::strerror(rc);
  return rc == 0 ? pid : -1;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                 const fs::path& log)
    : pid_(spawn(argv, env, log)) {}

Process::~Process() {
  // Does nothing for a process that never started or whose exit was already seen.
  if (pid_ <= 0 || status_) return;
  terminate();
  // SIGTERM first, with 10 s to exit, then SIGKILL and another 10 s.
  if (!wait_exit(10s)) {
    ::kill(pid_, SIGKILL);
    wait_exit(10s);
  }
}

bool Process::running() {
  // A child can be reaped only once, so after its exit is seen the cached status_ answers every
  // later call without waitpid. Death by a signal is stored as -1.
  if (pid_ <= 0 || status_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return false;
  }
  return true;
}

// Returns nullopt if the child is still running when the limit passes.
std::optional<int> Process::wait_exit(std::chrono::milliseconds limit) {
  eventually([&] { return !running(); }, limit);
  return status_;
}

void Process::terminate() {
  if (running()) ::kill(pid_, SIGTERM);
}

// The output file lives in a temporary folder. A nonzero exit, or still running after 10 s, gives
// nullopt, and the Process destructor then stops the child.
std::optional<std::string> run_capture(const std::vector<std::string>& argv) {
  testing::TempDir dir;
  fs::path out = dir / "out";
  Process p(argv, {}, out);
  auto code = p.wait_exit(10s);
  if (!code || *code != 0) return std::nullopt;
  return testing::read_file(out);
}

AppUnderTest::AppUnderTest() {
  home_.use_as_xdg_home();
  // A private session bus: the tray's item and anything else the program puts on the bus stay
  // between this test and this program.
  bus_ = std::make_unique<Process>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"},
      std::map<std::string, std::string>{}, home_ / "bus.log");
  // dbus-daemon writes its address on the first line of its stdout, which goes to bus.log; the
  // poll waits until a complete line is there.
  bool up = eventually([&] {
    std::string text = testing::read_file(home_ / "bus.log");
    auto end = text.find('\n');
    if (end == std::string::npos) return false;
    bus_address_ = text.substr(0, end);
    return true;
  });
  EXPECT_TRUE(up) << "dbus-daemon : " << testing::read_file(home_ / "bus.log");
}

AppUnderTest::~AppUnderTest() {
  // The program is stopped before its bus goes away.
  app_.reset();
  bus_.reset();
}

// These override the inherited environment; every path points into home_, and the probe socket is
// the one probe() connects to.
std::map<std::string, std::string> AppUnderTest::env() const {
  return {
      {"XDG_DATA_HOME", (home_ / "data").string()},
      {"XDG_CONFIG_HOME", (home_ / "config").string()},
      {"XDG_STATE_HOME", (home_ / "state").string()},
      {"XDG_CACHE_HOME", (home_ / "cache").string()},
      {"XDG_RUNTIME_DIR", (home_ / "runtime").string()},
      {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
      {"SORVEL_TEST_PROBE", (home_ / "probe.sock").string()},
      {"NO_AT_BRIDGE", "1"},
      {"GTK_A11Y", "none"},
  };
}

void AppUnderTest::write_settings(const Json& settings) {
  namespace fs = std::filesystem;
  const fs::path data = home_ / "data" / "io.sorvel.desktop";
  fs::create_directories(data);
  fs::permissions(home_ / "data", fs::perms::owner_all, fs::perm_options::replace);
  fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
  // The settings are wrapped under a "settings" key; the folders above were made owner-only first.
  testing::write_file(data / "settings.json", dump_json(Json{{"settings", settings}}));
}

void AppUnderTest::start(const std::vector<std::string>& args) {
  // SORVEL_EXE must be set. Replacing app_ destroys any earlier instance, which terminates it.
  std::vector<std::string> argv{std::getenv("SORVEL_EXE")};
  argv.insert(argv.end(), args.begin(), args.end());
  app_ = std::make_unique<Process>(argv, env(), home_ / "sorvel.log");
}

std::optional<int> AppUnderTest::launch(const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  std::vector<std::string> argv{std::getenv("SORVEL_EXE")};
  argv.insert(argv.end(), args.begin(), args.end());
  // Each launch gets its own numbered log (launch-1.log, launch-2.log…). A run still going at the
  // limit is stopped by the destructor.
  Process later(argv, env(), home_ / ("launch-" + std::to_string(++launches_) + ".log"));
  return later.wait_exit(limit);
}

std::string AppUnderTest::log() const { return testing::read_file(home_ / "sorvel.log"); }

Json AppUnderTest::probe(const Json& request) {
  std::string path = (home_ / "probe.sock").string();
  std::optional<Json> answer;
  // A failed connect means the program has not opened its socket yet, so the poll retries it. Once
  // connected, the attempt counts as done even if the reply does not parse, leaving answer empty.
  eventually([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      return false;
    }
    // A bound for a program that hangs: on a loaded machine a page's first load alone was seen
    // to take more than 30 s.
    timeval tv{120, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string line = dump_json(request) + "\n";
    [[maybe_unused]] ssize_t sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    std::string reply;
    char buffer[4096];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    if (auto parsed = parse_json(reply.substr(0, reply.find('\n')))) answer = *parsed;
    return true;
  });
  EXPECT_TRUE(answer.has_value()) << "la sonde ne répond pas ; journal :\n" << log();
  // Without an answer, a failed reply with an error text is returned so callers can still read
  // "ok".
  return answer.value_or(Json{{"ok", false}, {"error", "pas de réponse"}});
}

void AppUnderTest::wait_loaded(const std::string& window) {
  Json r = probe({{"window", window}, {"wait", "load"}});
  EXPECT_EQ(r.value("ok", false), true) << r;
}

Json AppUnderTest::wait_value(const std::string& window, const std::string& script,
                              std::chrono::milliseconds limit) {
  Json value;
  // Probes again until the value is truthy (not null, false, "" or 0). On timeout, the last falsy
  // value is returned.
  eventually([&] {
    Json r = probe({{"window", window}, {"script", script}});
    value = r.value("value", Json());
    return !value.is_null() && value != false && value != "" && value != 0;
  }, limit);
  return value;
}

std::vector<std::string> AppUnderTest::visible_windows() {
  std::vector<std::string> ids;
  // app_ must have been started; each non-empty output line is one window id.
  auto out = run_capture({"xdotool", "search", "--onlyvisible", "--pid", std::to_string(app_->pid())});
  if (!out) return ids;  // xdotool answers 1 when nothing matches
  std::size_t start = 0;
  while (start < out->size()) {
    auto end = out->find('\n', start);
    if (end == std::string::npos) end = out->size();
    if (end > start) ids.push_back(out->substr(start, end - start));
    start = end + 1;
  }
  return ids;
}

std::string AppUnderTest::main_window() {
  std::vector<std::string> shown;
  // Exactly one visible window is required; zero or several keep the poll waiting.
  EXPECT_TRUE(eventually([&] { return (shown = visible_windows()).size() == 1; }))
      << "fenêtres visibles : " << shown.size() << "\n" << log();
  return shown.empty() ? "" : shown.front();
}

void AppUnderTest::screenshot(const std::string& name, const std::optional<std::string>& window_id) {
  const char* folder = std::getenv("SORVEL_SCREENSHOTS");
  // Screenshots are taken only when SORVEL_SCREENSHOTS names a folder. The whole screen is always
  // captured, and the window too when an id is given.
  if (folder == nullptr) return;
  fs::create_directories(folder);
  fs::path root = fs::path(folder) / (name + "-screen.png");
  EXPECT_TRUE(run_capture({"import", "-window", "root", root.string()}).has_value());
  if (window_id) {
    fs::path one = fs::path(folder) / (name + "-window.png");
    EXPECT_TRUE(run_capture({"import", "-window", *window_id, one.string()}).has_value());
  }
}

}  // namespace sorvel::e2e
