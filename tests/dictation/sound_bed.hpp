#pragma once
// The sound server of the test bed, as dictation tests use it: virtual microphones (a null
// sink whose monitor is remapped as a source with a description) and speech fixtures made
// with espeak-ng's French voice and sox, with pauses of true digital silence.

#include <filesystem>
#include <string>
#include <vector>

namespace sorvel::testing {

// A command's exit status and standard output.
struct CommandResult {
  int status = -1;
  std::string out;
};
CommandResult run_command(const std::string& command);

// Quotes one argument for the shell.
std::string shell_quote(const std::string& text);

// True inside the test bed: a sound server answers.
bool sound_server_present();

class VirtualMicrophone {
 public:
  // `format` (a sample format such as "s24le") is given to both modules when not empty.
  VirtualMicrophone(const std::string& tag, const std::string& description,
                    const std::string& format = "");
  ~VirtualMicrophone();
  VirtualMicrophone(const VirtualMicrophone&) = delete;
  VirtualMicrophone& operator=(const VirtualMicrophone&) = delete;

  bool loaded() const { return !source_module_.empty() && !sink_module_.empty(); }
  const std::string& sink() const { return sink_; }
  const std::string& source() const { return source_; }
  std::string id() const { return "pulse:" + source_; }

  // Plays a sound file into the sink and returns once it was played.
  void play(const std::filesystem::path& sound) const;
  // The same in the background; the returned command can be waited for with `wait_played`.
  void play_in_background(const std::filesystem::path& sound);
  void wait_played();
  // Takes the microphone away, as an unplugged device.
  void unplug();

 private:
  std::string sink_, source_;
  std::string sink_module_, source_module_;
  int player_ = -1;
};

// A sound server of the test's own, that the test may kill and start again as a user's sound
// server crashes and comes back. While it exists, PULSE_SERVER names its socket for this
// process and its children; the bed's server is named again at its end.
class PrivateSoundServer {
 public:
  explicit PrivateSoundServer(std::filesystem::path dir);
  ~PrivateSoundServer();
  PrivateSoundServer(const PrivateSoundServer&) = delete;
  PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

  // Starts it and returns once it answers; whether it does.
  bool start();
  // Kills it outright (no goodbye to its clients) and waits for its end.
  void kill();

 private:
  std::filesystem::path dir_;
  std::string saved_server_;
  int pid_ = -1;
};

// A French phrase spoken by espeak-ng, as 16 kHz mono 16-bit; its duration in seconds.
double speak(const std::string& phrase, const std::filesystem::path& wav);
// `seconds` of digital silence, 16 kHz mono 16-bit.
void silence(double seconds, const std::filesystem::path& wav);
// The files one after the other, without dither.
void concatenate(const std::vector<std::filesystem::path>& parts, const std::filesystem::path& wav);
// Seconds of sound in a file.
double duration(const std::filesystem::path& wav);

}  // namespace sorvel::testing
