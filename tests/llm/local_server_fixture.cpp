/*
 * Test helpers for the local llama-server. FakeServerDir points the XDG folders at a temporary
 * directory, links the program named by SORVEL_FAKE_LLAMA_SERVER in as llama-server, and polls for
 * the record that program writes on start. server_child and cmdline read /proc. SocketSquatter
 * listens on a Unix socket path and counts connections from a background thread.
 * start_in_killed_parent SIGKILLs a helper that started a server, then waits as child subreaper to
 * see whether the server also died of SIGKILL.
 */
#include "llm/local_server_fixture.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <thread>


namespace sorvel::llm {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

FakeServerDir::FakeServerDir() {
  dir.use_as_xdg_home();  // the server's socket goes in this test's runtime folder
  fs::create_directories(server_dir);
  const char* fake = std::getenv("SORVEL_FAKE_LLAMA_SERVER");
  if (fake == nullptr) throw std::runtime_error("SORVEL_FAKE_LLAMA_SERVER is not set");
  fs::create_symlink(fake, server_dir / "llama-server");
}

// Polls every 5 ms for up to 10 s. A missing or half-written file is simply read again, and a
// record with another pid, such as one left by an earlier start, is skipped.
Json FakeServerDir::wait_for_record(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto text = testing::read_file(server_dir / "fake-llama-record.json");
    auto record = parse_json(text);
    if (record && record->is_object() && (*record)["pid"] == pid) return *record;
    std::this_thread::sleep_for(5ms);
  }
  ADD_FAILURE() << "the fake server wrote no record";
  return Json::object();
}

// A stat line reads like "1234 (llama-server) S 1000 ...". The name lies between the first '(' and
// the last ')', and close + 2 skips to the state and parent fields, so with this process as 1000
// the function returns 1234. Zombies are skipped.
std::optional<pid_t> server_child() {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string stat = testing::read_file(entry.path() / "stat");
    const auto open = stat.find('(');
    const auto close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid() && state != 'Z' && stat.substr(open + 1, close - open - 1) == "llama-server") {
      return std::stoi(stat.substr(0, open));
    }
  }
  return std::nullopt;
}

// sun_path keeps one byte spare, so the zeroed address stays NUL-terminated. bound_ needs socket,
// bind and listen all to succeed, and an unbound squatter's thread ends at once.
SocketSquatter::SocketSquatter(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, std::min(path.size(), sizeof addr.sun_path - 1));
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
           ::listen(fd_, 16) == 0;
  thread_ = std::jthread([this](std::stop_token stop) {
    while (bound_ && !stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms timeout lets a stop request be seen even when nobody connects.
      if (::poll(&p, 1, 20) <= 0) continue;
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c >= 0) {
        ++connections_;
        ::close(c);
      }
    }
  });
}

// The thread is joined before the close, so it never polls a closed descriptor.
SocketSquatter::~SocketSquatter() {
  thread_.request_stop();
  thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

std::string cmdline(pid_t pid) {
  std::string text = testing::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  for (char& c : text) {
    if (c == '\0') c = ' ';
  }
  return text;
}

KilledParent start_in_killed_parent(const fs::path& server_dir, const fs::path& model,
                                    const fs::path& log) {
  KilledParent result;
  const char* helper = std::getenv("SORVEL_SERVER_PARENT");
  if (helper == nullptr) return {false, "SORVEL_SERVER_PARENT is not set"};
  // Orphans come to this process, so that the server's end can be awaited.
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return {false, "no subreaper"};
  int out[2];
  if (::pipe(out) != 0) return {false, "pipe"};
  const pid_t app = ::fork();
  if (app == 0) {
    ::dup2(out[1], 1);
    ::execl(helper, helper, server_dir.c_str(), model.c_str(), log.c_str(),
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  // Only the first line matters. Closing our write end first lets read return if the helper dies
  // without printing. atoi turns an empty line, or the helper's "0 <error>" line, into 0.
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  ::close(out[0]);
  const pid_t server = static_cast<pid_t>(std::atoi(line.c_str()));
  if (server <= 0) {
    ::kill(app, SIGKILL);
    ::waitpid(app, nullptr, 0);
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    return {false, "the application did not start a server: " + line};
  }
  ::kill(app, SIGKILL);
  ::waitpid(app, nullptr, 0);
  int status = 0;
  pid_t reaped = 0;
  // Waits up to 10 s. waitpid gives 0 while the server lives and -1 if it never became our child.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while ((reaped = ::waitpid(server, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  if (reaped != server) {
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    result.note = "the server outlived the application";
  } else if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
    // Only death by SIGKILL counts; a normal exit or any other signal is reported in the note.
    result.note = "the server ended otherwise than killed";
  } else {
    result.killed_with_parent = true;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  return result;
}

}  // namespace sorvel::llm
