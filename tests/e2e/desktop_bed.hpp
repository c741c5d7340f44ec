#pragma once
// A private desktop for one test program: its own X server (Xvfb) with a window manager
// (openbox) and, on request, a compositing manager (xcompmgr); child processes on it; a GTK
// main loop on a thread of its own, as the application runs its main thread.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace sorvel::testing {

// A child process, ended (SIGTERM, then SIGKILL) when dropped.
class Process {
 public:
  Process() = default;
  // `quiet`: its diagnostics are dropped (the X server and window managers are chatty).
  explicit Process(std::vector<std::string> argv, bool quiet = false);
  static Process adopt(pid_t pid);
  ~Process();
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;

  pid_t pid() const { return pid_; }
  bool running();
  void stop();
  // Waits for the end; its exit status (-1 when it did not end in `bound`).
  int wait(std::chrono::milliseconds bound = std::chrono::seconds(10));

 private:
  pid_t pid_ = -1;
};

// Runs a command to its end; its standard output. `input` goes to its standard input.
std::string run(const std::vector<std::string>& argv, const std::string& input = {},
                int* status = nullptr);

// Polls `done` every 10 ms until it holds or `bound` passes; whether it held. The bound only
// ends a wait that failed: a loaded machine may take seconds to map and focus a window.
bool wait_until(const std::function<bool()>& done,
                std::chrono::milliseconds bound = std::chrono::seconds(20));

class XServer {
 public:
  // Starts Xvfb on a free display of `width` x `height` and points DISPLAY at it, with openbox.
  explicit XServer(int width = 1280, int height = 800);
  ~XServer();

  const std::string& display() const { return display_; }
  void start_compositor();
  void stop_compositor();

 private:
  std::string display_;
  Process server_, window_manager_, compositor_;
};

// GTK on a thread of its own, which runs GLib's default main context.
class GtkLoop {
 public:
  GtkLoop();
  ~GtkLoop();

  // Runs `work` on the loop thread and waits for it.
  template <class F>
  auto call(F work) -> decltype(work()) {
    using R = decltype(work());
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
    auto result = task->get_future();
    post([task] { (*task)(); });
    return result.get();
  }
  void post(std::function<void()> work);

 private:
  std::thread thread_;
  void* loop_ = nullptr;
};

// The fixture text application: a GTK window with one text field holding `text`, with the
// characters [select_from, select_to) selected. It writes its buffer to `log` at every change
// (and once at start), and its window id to `log`.ready once it has the keyboard.
struct FixtureOptions {
  std::string text;
  int select_from = 0;
  int select_to = 0;
  bool ignore_copy = false;
  std::string title = "fixture";
  int x = 100;
  int y = 100;
};

class FixtureApp {
 public:
  FixtureApp(const std::filesystem::path& folder, const FixtureOptions& options);

  unsigned long window() const { return window_; }
  std::string buffer() const;
  // Waits until the buffer reads `expected`.
  bool wait_buffer(const std::string& expected, std::chrono::milliseconds bound = std::chrono::seconds(5)) const;
  void close();

 private:
  std::filesystem::path log_;
  Process process_;
  unsigned long window_ = 0;
};

// The clipboard as xclip sees it.
std::string clipboard_targets();
std::string clipboard_bytes(const std::string& target);
// Puts `bytes` on the clipboard under `target` from an xclip process, which serves it until
// someone else takes the clipboard.
void set_clipboard(const std::string& bytes, const std::string& target = "UTF8_STRING");

// The window that has the keyboard, as xdotool sees it.
unsigned long active_window();

// Whether another client holds the key `keysym` with `modifiers` (an X modifier mask) on the
// root window: a grab of our own is then refused. How a test learns that a program has
// registered a global shortcut, or let it go.
bool key_grabbed(unsigned long keysym, unsigned int modifiers);
// The same for the key `keycode`, wherever the layout puts a keysym; and the key that types
// `keysym` in the layout of this moment (0 for none).
bool keycode_grabbed(unsigned int keycode, unsigned int modifiers);
unsigned int keycode_of(unsigned long keysym);

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
};
Geometry window_geometry(unsigned long window);

}  // namespace sorvel::testing
