/*
 * Builds the sound side of the dictation test bed out of shell commands run through popen.
 * VirtualMicrophone loads a null sink and a remapped source over its monitor, and unloads both
 * when destroyed, after any background player has ended. PrivateSoundServer points PULSE_SERVER at
 * its own socket, so every pactl and paplay started afterwards talks to the pulseaudio it forks.
 * The speech and silence helpers write WAV fixtures with espeak-ng and sox and measure them with
 * soxi.
 */
#include "dictation/sound_bed.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace sorvel::testing {
namespace {

// pactl prints the new module's index followed by a newline, so trailing newlines and spaces are
// stripped off.
std::string trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Yields the module index as text, or an empty string on failure; the class treats an empty index
// as "not loaded" and skips unloading it.
std::string load_module(const std::string& arguments) {
  CommandResult loaded = run_command("pactl load-module " + arguments);
  EXPECT_EQ(loaded.status, 0) << "pactl load-module " << arguments;
  return loaded.status == 0 ? trimmed(loaded.out) : std::string();
}

}  // namespace

// Standard error is discarded. If popen fails, the result keeps status -1 and empty output; a
// command ended by a signal also reports -1.
CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, n);
  int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Each quote becomes '\'' (close, escaped quote, reopen): it's gives 'it'\''s'.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

bool sound_server_present() {
  // Both conditions must hold, so an unset PULSE_SERVER means absent even if a default server
  // would answer.
  return std::getenv("PULSE_SERVER") != nullptr && run_command("pactl info").status == 0;
}

VirtualMicrophone::VirtualMicrophone(const std::string& tag, const std::string& description,
                                     const std::string& format) {
  // The pid keeps names distinct across test processes sharing one server; the tag separates
  // microphones within one process. Tag "a" in pid 4242 gives sorvel_sink_a_4242 and
  // sorvel_mic_a_4242.
  std::string unique = tag + "_" + std::to_string(::getpid());
  sink_ = "sorvel_sink_" + unique;
  source_ = "sorvel_mic_" + unique;
  // Starts with a space because it is appended directly after the previous argument.
  std::string with_format = format.empty() ? "" : " format=" + format;
  sink_module_ = load_module("module-null-sink sink_name=" + sink_ + with_format);
  // The description goes through three levels of quoting: the shell's, the module
  // argument's, then the property list's.
  source_module_ = load_module(
      "module-remap-source source_name=" + source_ + " master=" + sink_ + ".monitor" + with_format +
      " " + shell_quote("source_properties='device.description=\"" + description + "\"'"));
}

// The player is waited for before anything is torn down. The source, which is built on the sink's
// monitor, is unloaded before the sink.
VirtualMicrophone::~VirtualMicrophone() {
  wait_played();
  unplug();
  if (!sink_module_.empty()) (void)run_command("pactl unload-module " + sink_module_);
}

void VirtualMicrophone::play(const std::filesystem::path& sound) const {
  // Blocks until paplay exits; a nonzero status is recorded as a test failure, not thrown.
  EXPECT_EQ(run_command("paplay --device=" + sink_ + " " + shell_quote(sound.string())).status, 0);
}

void VirtualMicrophone::play_in_background(const std::filesystem::path& sound) {
  // Only one background player pid is kept, so any earlier one is reaped first.
  wait_played();
  pid_t child = ::fork();
  if (child == 0) {
    ::execlp("paplay", "paplay", ("--device=" + sink_).c_str(), sound.c_str(), nullptr);
    ::_exit(127);
  }
  // If fork fails, -1 is stored and wait_played then does nothing.
  player_ = child;
}

void VirtualMicrophone::wait_played() {
  // Does nothing when no player is pending; after reaping, the pid is reset so a second call is
  // harmless.
  if (player_ <= 0) return;
  int status = 0;
  ::waitpid(player_, &status, 0);
  player_ = -1;
}

void VirtualMicrophone::unplug() {
  if (source_module_.empty()) return;
  (void)run_command("pactl unload-module " + source_module_);
  // Clearing the index makes later unplug calls and the destructor's call no-ops, and makes
  // loaded() false.
  source_module_.clear();
}

PrivateSoundServer::PrivateSoundServer(std::filesystem::path dir) : dir_(std::move(dir)) {
  const char* server = std::getenv("PULSE_SERVER");
  // An empty saved value means the variable was unset, and the destructor unsets it again.
  saved_server_ = server != nullptr ? server : "";
  std::filesystem::create_directories(dir_ / "runtime");
  std::filesystem::permissions(dir_ / "runtime", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  ::setenv("PULSE_SERVER", ("unix:" + (dir_ / "native").string()).c_str(), 1);
}

PrivateSoundServer::~PrivateSoundServer() {
  kill();
  if (saved_server_.empty()) {
    ::unsetenv("PULSE_SERVER");
  } else {
    ::setenv("PULSE_SERVER", saved_server_.c_str(), 1);
  }
}

bool PrivateSoundServer::start() {
  // Killing first lets a test call start again after kill, or twice in a row.
  kill();
  const std::string home = dir_.string();
  const std::string socket = "module-native-protocol-unix socket=" + (dir_ / "native").string() + " auth-anonymous=1";
  pid_t child = ::fork();
  if (child == 0) {
    // Its cookie, state and runtime files stay in the test's folder.
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
    ::setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home + "/runtime").c_str(), 1);
    // The bed's own server holds the sound server's name on the session bus.
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    // The child's standard error goes to a log in the test folder. Exit 126 means the log could
    // not be opened; 127 means pulseaudio could not be executed.
    if (FILE* log = std::freopen((home + "/pulseaudio.log").c_str(), "a", stderr); log == nullptr) ::_exit(126);
    ::execlp("pulseaudio", "pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
             "--use-pid-file=no", "-n", ("--load=" + socket).c_str(), nullptr);
    ::_exit(127);
  }
  // The loop polls up to 400 times, 50 ms apart (about 20 s plus pactl's own time). pactl reaches
  // the new socket through PULSE_SERVER, set in the constructor. A child already reaped here has
  // its pid cleared, so kill never signals it. On timeout pid_ is kept, so the destructor still
  // kills the server.
  pid_ = child;
  // It answers once its socket is up; a server that died on the way never will.
  for (int tries = 0; tries < 400; ++tries) {
    if (run_command("pactl info").status == 0) return true;
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void PrivateSoundServer::kill() {
  // SIGKILL followed by a blocking wait, so the process is reaped before the next start.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

double speak(const std::string& phrase, const std::filesystem::path& wav) {
  // espeak-ng writes to a side file next to the target. sox then converts it to 16 kHz mono
  // 16-bit, and -D turns dithering off.
  std::filesystem::path raw = wav.string() + ".espeak.wav";
  EXPECT_EQ(run_command("espeak-ng -v fr -s 150 -w " + shell_quote(raw.string()) + " " + shell_quote(phrase)).status, 0);
  EXPECT_EQ(run_command("sox -D " + shell_quote(raw.string()) + " -r 16000 -c 1 -b 16 " + shell_quote(wav.string())).status, 0);
  return duration(wav);
}

void silence(double seconds, const std::filesystem::path& wav) {
  // -n is sox's null input, and "trim 0 N" gives N seconds of it. std::to_string prints six
  // decimals, so 0.5 becomes "0.500000".
  EXPECT_EQ(run_command("sox -D -n -r 16000 -c 1 -b 16 " + shell_quote(wav.string()) + " trim 0 " +
                        std::to_string(seconds)).status, 0);
}

void concatenate(const std::vector<std::filesystem::path>& parts, const std::filesystem::path& wav) {
  std::string command = "sox -D";
  // Each input is quoted separately; the output path comes last, as sox expects.
  for (const auto& part : parts) command += " " + shell_quote(part.string());
  EXPECT_EQ(run_command(command + " " + shell_quote(wav.string())).status, 0);
}

double duration(const std::filesystem::path& wav) {
  // atof returns 0.0 when soxi fails and its output is empty.
  return std::atof(run_command("soxi -D " + shell_quote(wav.string())).out.c_str());
}

}  // namespace sorvel::testing
