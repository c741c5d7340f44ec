/*
 * Builds the private desktop from child processes and short-lived X connections. spawn starts a
 * child with chosen standard descriptors, Process owns and reaps one pid, and run and wait_until
 * are the blocking and polling helpers the rest relies on. XServer starts Xvfb, reads the display
 * number it reports and exports DISPLAY, so every child and XOpenDisplay(nullptr) made afterwards
 * use it; it then waits for openbox. GtkLoop runs GLib's default context on its own thread, fed
 * through post. The remaining functions read and drive the display through xclip, xdotool,
 * xwininfo, the fixture program and Xlib.
 */
#include "e2e/desktop_bed.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace sorvel::testing {
namespace {

using namespace std::chrono_literals;

// Each descriptor >= 0 is dup2'd onto the child's stdin, stdout or stderr; -1 leaves the parent's.
// The child gets environ as it is at the time of the call, and posix_spawnp searches PATH.
pid_t spawn(const std::vector<std::string>& argv, int in_fd, int out_fd, int err_fd = -1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in_fd >= 0) posix_spawn_file_actions_adddup2(&actions, in_fd, 0);
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) throw std::runtime_error("impossible de lancer " + argv[0] + " : " + std::strerror(error));
  return pid;
}

// O_CLOEXEC keeps this descriptor out of children except where dup2 puts it on 0 to 2, since the
// copy dup2 makes has the flag cleared.
int null_fd() { return ::open("/dev/null", O_RDWR | O_CLOEXEC); }

// Opens a connection of its own for each check, so it can be polled repeatedly without keeping a
// Display open.
bool selection_owned(const char* name) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  bool owned = XGetSelectionOwner(d, XInternAtom(d, name, False)) != None;
  XCloseDisplay(d);
  return owned;
}

}  // namespace

// The child's stdin is always /dev/null and its stdout is inherited; stderr is inherited unless
// `quiet`.
Process::Process(std::vector<std::string> argv, bool quiet) {
  int devnull = null_fd();
  pid_ = spawn(argv, devnull, -1, quiet ? devnull : -1);
  ::close(devnull);
}

Process Process::adopt(pid_t pid) {
  Process p;
  p.pid_ = pid;
  return p;
}

Process::~Process() { stop(); }

// The moved-from object is left with -1, so exactly one of them stops and reaps the child.
Process::Process(Process&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    stop();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

// A WNOHANG wait that returns the pid reaps the child and clears pid_, so later calls answer false
// at once; any other result, an error included, counts as still running.
bool Process::running() {
  if (pid_ < 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

// SIGTERM gets two seconds; SIGKILL and two more follow only if the child has not ended. pid_ is
// cleared either way.
void Process::stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  if (wait(2s) == -1) {
    ::kill(pid_, SIGKILL);
    wait(2s);
  }
  pid_ = -1;
}

// A child killed by a signal reports 128 plus the signal number, so SIGKILL gives 137.
int Process::wait(std::chrono::milliseconds bound) {
  if (pid_ < 0) return -1;
  auto end = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (std::chrono::steady_clock::now() > end) return -1;
    std::this_thread::sleep_for(5ms);
  }
}

// The input goes in on a separate thread while the output is read here. A command that fills its
// output pipe before reading all of its input therefore cannot block both sides. The child's
// stderr is inherited, and `status` is -1 when a signal ended it.
std::string run(const std::vector<std::string>& argv, const std::string& input, int* status) {
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  pid_t pid = spawn(argv, in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < input.size()) {
      ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
  });
  std::string output;
  char buffer[65536];
  ssize_t n;
  while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  writer.join();
  int raw = 0;
  ::waitpid(pid, &raw, 0);
  if (status != nullptr) *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return output;
}

// `done` runs before the deadline is checked, so it is evaluated at least once even when `bound`
// is zero.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

XServer::XServer(int width, int height) {
  int fds[2];
  // Only the read end is close-on-exec: the write end has to survive into Xvfb, which writes its
  // display number to it through -displayfd.
  if (::pipe(fds) != 0) throw std::runtime_error("pipe");
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  int devnull = null_fd();
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  pid_t pid = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                     "-nolisten", "tcp", "-noreset"},
                    devnull, devnull, devnull);
  ::close(devnull);
  ::close(fds[1]);
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  // Reads until a newline arrives, the pipe reaches EOF or a poll waits 10 s without data.
  while (number.find('\n') == std::string::npos && ::poll(&p, 1, 10000) > 0) {
    char c[16];
    ssize_t n = ::read(fds[0], c, sizeof c);
    if (n <= 0) break;
    number.append(c, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // Adopted before the check, so when the constructor throws, the destruction of server_ still
  // stops Xvfb.
  server_ = Process::adopt(pid);
  if (number.empty()) throw std::runtime_error("Xvfb n'a pas démarré");
  // An answer of "99\n" gives ":99".
  display_ = ":" + number.substr(0, number.find('\n'));
  ::setenv("DISPLAY", display_.c_str(), 1);
  ::setenv("GDK_BACKEND", "x11", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::unsetenv("WAYLAND_DISPLAY");
  window_manager_ = Process({"openbox", "--sm-disable"}, true);
  // Once openbox manages the screen it sets _NET_SUPPORTING_WM_CHECK on the root window, and xprop
  // then prints "window id".
  bool managed = wait_until([] {
    return run({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos;
  }, 10s);
  if (!managed) throw std::runtime_error("openbox n'a pas démarré");
}

// Stopped in reverse order of start, the X server last.
XServer::~XServer() {
  compositor_.stop();
  window_manager_.stop();
  server_.stop();
}

void XServer::start_compositor() {
  compositor_ = Process({"xcompmgr"}, true);
  // A compositing manager on screen 0 owns _NET_WM_CM_S0, so ownership shows that xcompmgr is
  // running.
  if (!wait_until([] { return selection_owned("_NET_WM_CM_S0"); }, 10s)) {
    throw std::runtime_error("xcompmgr n'a pas démarré");
  }
}

void XServer::stop_compositor() {
  compositor_.stop();
  wait_until([] { return !selection_owned("_NET_WM_CM_S0"); }, 5s);
}

namespace {
// Returning G_SOURCE_REMOVE runs each posted function once. drop_posted then frees the heap
// std::function when GLib destroys the source.
gboolean run_posted(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  (*work)();
  return G_SOURCE_REMOVE;
}
void drop_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

// The constructor returns only after loop_ is set and the default context is acquired by the loop
// thread, so post and the destructor never see a null loop.
GtkLoop::GtkLoop() {
  std::promise<void> ready;
  auto started = ready.get_future();
  thread_ = std::thread([this, &ready] {
    gtk_init(nullptr, nullptr);
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    loop_ = loop;
    g_main_context_acquire(g_main_context_default());
    ready.set_value();
    g_main_loop_run(loop);
    g_main_context_release(g_main_context_default());
    g_main_loop_unref(loop);
  });
  started.wait();
}

GtkLoop::~GtkLoop() {
  GMainLoop* loop = static_cast<GMainLoop*>(loop_);
  // The quit is posted so that it runs on the loop thread; join then waits for g_main_loop_run to
  // return.
  post([loop] { g_main_loop_quit(loop); });
  thread_.join();
}

void GtkLoop::post(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)),
                  drop_posted);
}

FixtureApp::FixtureApp(const std::filesystem::path& folder, const FixtureOptions& o) {
  // The counter gives each fixture in the process its own log: fixture-1.log, fixture-2.log and so
  // on.
  static int count = 0;
  log_ = folder / ("fixture-" + std::to_string(++count) + ".log");
  std::vector<std::string> argv = {SORVEL_DESKTOP_FIXTURE, "--log", log_.string(), "--text", o.text,
                                   "--select", std::to_string(o.select_from) + ":" + std::to_string(o.select_to),
                                   "--title", o.title, "--at", std::to_string(o.x) + "," + std::to_string(o.y)};
  if (o.ignore_copy) argv.push_back("--ignore-copy");
  process_ = Process(argv);
  // The fixture creates this file once it has the keyboard; its content is the window id read
  // below.
  std::filesystem::path ready = log_.string() + ".ready";
  if (!wait_until([&] { return std::filesystem::exists(ready); }, 10s)) {
    throw std::runtime_error("l'application de test n'a pas démarré");
  }
  std::ifstream in(ready);
  in >> window_;
}

std::string FixtureApp::buffer() const {
  std::ifstream in(log_, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool FixtureApp::wait_buffer(const std::string& expected, std::chrono::milliseconds bound) const {
  return wait_until([&] { return buffer() == expected; }, bound);
}

void FixtureApp::close() { process_.stop(); }

std::string clipboard_targets() {
  return run({"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"});
}

// Empty when the clipboard does not offer `target`, because run ignores the exit status.
std::string clipboard_bytes(const std::string& target) {
  return run({"xclip", "-selection", "clipboard", "-o", "-t", target});
}

void set_clipboard(const std::string& bytes, const std::string& target) {
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  int devnull = null_fd();
  // xclip stays in the background serving the selection; its output and diagnostics must not
  // hold our pipes (a test runner waits for them to close).
  pid_t pid = spawn({"xclip", "-selection", "clipboard", "-t", target, "-i"}, in[0], devnull, devnull);
  ::close(devnull);
  ::close(in[0]);
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(in[1], bytes.data() + done, bytes.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(in[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Waits up to 20 s, result ignored, until the target is offered, so callers can read the
  // clipboard right away.
  wait_until([&] { return clipboard_targets().find(target) != std::string::npos; });
}

unsigned long active_window() {
  std::string out = run({"xdotool", "getactivewindow"});
  // xdotool prints a decimal id, and stoul stops at the trailing newline; no output gives 0.
  return out.empty() ? 0 : std::stoul(out);
}

namespace {
// A file-level flag, because the Xlib error handler is a plain function pointer and cannot
// capture.
bool grab_refused = false;
}

unsigned int keycode_of(unsigned long keysym) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 0;
  unsigned int code = XKeysymToKeycode(d, keysym);
  XCloseDisplay(d);
  return code;
}

// Tries to grab the key itself: if another client holds it, X answers BadAccess. XSync makes that
// error arrive before the flag is read. A grab that succeeds is released so that the probe leaves
// nothing behind.
bool keycode_grabbed(unsigned int keycode, unsigned int modifiers) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  grab_refused = false;
  auto previous = XSetErrorHandler([](Display*, XErrorEvent* e) {
    if (e->error_code == BadAccess) grab_refused = true;
    return 0;
  });
  Window root = DefaultRootWindow(d);
  XGrabKey(d, static_cast<int>(keycode), modifiers, root, False, GrabModeAsync, GrabModeAsync);
  XSync(d, False);
  if (!grab_refused) {
    XUngrabKey(d, static_cast<int>(keycode), modifiers, root);
    XSync(d, False);
  }
  XSetErrorHandler(previous);
  XCloseDisplay(d);
  return grab_refused;
}

bool key_grabbed(unsigned long keysym, unsigned int modifiers) {
  // A keycode of 0 means no key types `keysym`, and the answer is then false.
  unsigned int code = keycode_of(keysym);
  return code != 0 && keycode_grabbed(code, modifiers);
}

// Each field is the number after its label in xwininfo's output, 0 when the label is missing:
// "Width: 640" gives 640.
Geometry window_geometry(unsigned long window) {
  std::string out = run({"xwininfo", "-id", std::to_string(window)});
  Geometry g;
  auto number = [&](const char* label) {
    std::smatch m;
    std::regex re(std::string(label) + R"(\s*(-?\d+))");
    return std::regex_search(out, m, re) ? std::stoi(m[1]) : 0;
  };
  g.x = number("Absolute upper-left X:");
  g.y = number("Absolute upper-left Y:");
  g.width = number("Width:");
  g.height = number("Height:");
  g.viewable = out.find("IsViewable") != std::string::npos;
  return g;
}

}  // namespace sorvel::testing
