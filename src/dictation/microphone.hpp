#pragma once
// Microphones: the input devices as the program names them ("pulse:" and the sound server's
// name of the source), the device choice for an identifier, and opening a microphone whose
// blocks are down-mixed to 16 kHz mono f32 and sent, one chunk per block, over a channel.
//
// Threads: `open_microphone` and `list_microphones` block the caller briefly. The chunks are
// sent from the stream's own thread; the channel is closed once the stream is gone (closed by
// its holder, or ended because its device went away) or the opening failed.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.hpp"
#include "base/json.hpp"
#include "base/result.hpp"
#include "platform/audio.hpp"

namespace sorvel::dictation {

// 16 kHz mono f32 samples of one block; never empty.
using Chunk = std::vector<float>;
using Chunks = platform::Channel<Chunk>;

inline constexpr std::string_view kHostName = "pulse";

struct Microphone {
  std::string id;    // "pulse:" + the source's name; what the `microphone` setting stores
  std::string name;  // its description, else the id
  bool operator==(const Microphone&) const = default;
};

// Nothing for the monitor of an output.
std::optional<Microphone> describe_microphone(const platform::AudioSource& source);

struct Choice {
  std::string source;  // the server's name
  Microphone microphone;
};

// The device for `identifier`: the source it names (host part compared without regard to
// ASCII case), else the default source, else the first describable one.
std::optional<Choice> choose_microphone(std::optional<std::string_view> identifier,
                                        const platform::AudioSources& sources);

// The default device first, then the others in the server's order, each once.
std::vector<Microphone> order_microphones(const platform::AudioSources& sources);
// The devices of the sound server, ordered; empty without a server.
std::vector<Microphone> list_microphones();
OrderedJson microphones_json(const std::vector<Microphone>& microphones);

// Why a stream stopped by itself (its device went away, the sound server stopped), told on the
// stream's thread before its chunks close; nothing while it runs or once its holder closed it.
class StreamEnd {
 public:
  void tell(std::string why);
  std::optional<std::string> why() const;

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> why_;
};

struct OpenMicrophone {
  std::unique_ptr<platform::AudioStream> stream;  // capture runs while it is held
  Microphone microphone;                          // the device actually opened
  std::shared_ptr<const StreamEnd> end;           // none for a stream that cannot tell
};

// Opens the device for `identifier` and starts sending its chunks into `chunks`. Fails with
// "Aucun micro trouvé.", "Format de micro non pris en charge : {}" or "Micro indisponible : {}"
// and then closes `chunks`.
Result<OpenMicrophone> open_microphone(std::optional<std::string_view> identifier,
                                       std::shared_ptr<Chunks> chunks);

}  // namespace sorvel::dictation
