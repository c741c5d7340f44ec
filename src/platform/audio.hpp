#pragma once
// Audio capture from the sound server: the input devices (sources) with the default one, and
// an input stream on one source in that source's own rate, channel count and sample format,
// delivering its blocks to handlers on a thread of its own. Served by PulseAudio's client
// library, which PipeWire desktops answer too.
//
// Threads: `list_audio_sources` and `open_audio_stream` block the caller (connecting to the
// server is bounded by `kAudioConnectTimeout`). A stream's handlers run on that stream's own
// thread, one call at a time; they must not block. Destroying the stream stops it and returns
// once no handler runs any more and every handler has been destroyed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sorvel::platform {

inline constexpr std::chrono::milliseconds kAudioConnectTimeout{3000};

enum class SampleFormat { F32, S32, S16, U16, Other };

struct AudioSource {
  std::string name;         // the server's name of the source
  std::string description;  // its display name; may be empty
  bool monitor = false;     // the monitor of an output
};

struct AudioSources {
  std::optional<std::string> default_source;  // the server's default source, by name
  std::vector<AudioSource> sources;           // in the server's order
};

// Fails with the library's description when no sound server answers in time.
std::expected<AudioSources, std::string> list_audio_sources();

struct StreamFormat {
  SampleFormat format = SampleFormat::Other;
  std::string format_name;  // short name of the source's format: "f32", "i24", "u8"…
  std::uint32_t rate = 0;
  std::uint32_t channels = 0;
};

struct StreamHandlers {
  // One block of interleaved samples, in the stream's format, native byte order.
  std::function<void(std::span<const std::byte>)> on_data;
  // A problem of the running stream, in the library's words; the stream goes on.
  std::function<void(std::string_view)> on_error;
  // The stream stopped for good (the source went away or the server failed), with why, in
  // French with the library's own words in brackets. Called once.
  std::function<void(std::string_view)> on_end;
};

struct AudioOpenError {
  enum class Kind {
    NoServer,  // no sound server answered
    NoSource,  // no source of that name
    Refused,   // `prepare` refused the format; its text unchanged
    Failed,    // any other failure, in the library's words
  };
  Kind kind = Kind::Failed;
  std::string text;
};

class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual const StreamFormat& format() const = 0;
};

// Gives the handlers of a stream in this format, or refuses it with a text.
using PrepareStream = std::function<std::expected<StreamHandlers, std::string>(const StreamFormat&)>;

// Opens and starts capture on `source`, asking the server for blocks of about 20 ms. A stream
// that cannot follow its source elsewhere ends when the source goes away.
std::expected<std::unique_ptr<AudioStream>, AudioOpenError> open_audio_stream(
    const std::string& source, const PrepareStream& prepare);

}  // namespace sorvel::platform
