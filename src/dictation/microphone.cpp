/*
 * Lists the sound server's input sources as `Microphone`s, chooses one for an identifier and opens
 * it. `describe_microphone` filters out monitors and builds the "pulse:" id that
 * `choose_microphone` and `order_microphones` rely on. `open_microphone` hands `prepare_capture`
 * to the platform, which calls it with the stream's format; the returned handlers share a
 * `Capture` that down-mixes each block and sends it as a chunk, and a `StreamEnd` that records why
 * a stream ended by itself.
 */
#include "dictation/microphone.hpp"

#include <cstring>
#include <fmt/format.h>

#include "base/diag.hpp"
#include "dictation/downmix.hpp"

namespace sorvel::dictation {
namespace {

// Only A–Z are folded, so "PULSE" matches "pulse" but every other byte must be equal.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Nothing for a source that `describe_microphone` refuses, such as a monitor.
std::optional<Choice> choice_of(const platform::AudioSource& source) {
  auto microphone = describe_microphone(source);
  if (!microphone) return std::nullopt;
  return Choice{source.name, std::move(*microphone)};
}

// Exact, case-sensitive match on the name; the first source with that name wins.
const platform::AudioSource* find_source(const platform::AudioSources& sources, std::string_view name) {
  for (const auto& source : sources.sources) {
    if (source.name == name) return &source;
  }
  return nullptr;
}

// What one stream's callbacks own: the down-mixer, a scratch buffer for aligned samples and
// the sending side of the chunks, which closes the channel when the stream lets it go.
struct Capture {
  explicit Capture(std::shared_ptr<Chunks> chunks, const platform::StreamFormat& format)
      : chunks(std::move(chunks)), mixer(format.channels, format.rate), format(format.format) {}
  // The channel closes once this `Capture` is destroyed, which happens when the data handler
  // holding it is released.
  ~Capture() { chunks->close(); }
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  template <class Sample>
  void take(std::span<const std::byte> bytes) {
    // A trailing partial sample is dropped: 10 bytes of S32 give 2 samples. Copying into `scratch`
    // lets the bytes be read as samples whatever their alignment.
    std::size_t count = bytes.size() / sizeof(Sample);
    scratch.resize(count * sizeof(Sample));
    std::memcpy(scratch.data(), bytes.data(), count * sizeof(Sample));
    std::span<const Sample> samples(reinterpret_cast<const Sample*>(scratch.data()), count);
    Chunk chunk = mixer.block(samples);
    // A block from which the mixer yields no samples sends nothing, so no chunk is empty; a failed
    // send is ignored.
    if (!chunk.empty()) (void)chunks->send(std::move(chunk));
  }

  void on_data(std::span<const std::byte> bytes) {
    switch (format) {
      case platform::SampleFormat::F32: take<float>(bytes); break;
      case platform::SampleFormat::S32: take<std::int32_t>(bytes); break;
      case platform::SampleFormat::S16: take<std::int16_t>(bytes); break;
      case platform::SampleFormat::U16: take<std::uint16_t>(bytes); break;
      case platform::SampleFormat::Other: break;
    }
  }

  std::shared_ptr<Chunks> chunks;
  MonoDownsampler mixer;
  platform::SampleFormat format;
  std::vector<std::byte> scratch;  // allocated storage: aligned for every sample type
};

platform::PrepareStream prepare_capture(std::shared_ptr<Chunks> chunks, std::shared_ptr<StreamEnd> end) {
  return [chunks, end](const platform::StreamFormat& format)
             -> std::expected<platform::StreamHandlers, std::string> {
    // An unsupported format refuses the stream, naming the format in the message.
    if (format.format == platform::SampleFormat::Other) {
      return std::unexpected(fmt::format("Format de micro non pris en charge : {}", format.format_name));
    }
    auto capture = std::make_shared<Capture>(chunks, format);
    platform::StreamHandlers handlers;
    handlers.on_data = [capture](std::span<const std::byte> bytes) { capture->on_data(bytes); };
    handlers.on_error = [](std::string_view text) { diag::line("Micro : {}", text); };
    // The line and the consumer learn why the chunks stop, before they do.
    handlers.on_end = [chunks, end](std::string_view why) {
      diag::line("Micro : {}", why);
      end->tell(std::string(why));
      chunks->close();
    };
    return handlers;
  };
}

}  // namespace

void StreamEnd::tell(std::string why) {
  std::lock_guard lock(mutex_);
  // Written on the stream's thread and read elsewhere, hence the lock; `why` returns a copy.
  why_ = std::move(why);
}

std::optional<std::string> StreamEnd::why() const {
  std::lock_guard lock(mutex_);
  return why_;
}

std::optional<Microphone> describe_microphone(const platform::AudioSource& source) {
  // Empty names and monitors, whether flagged or named with ".monitor", are refused.
  if (source.name.empty() || source.monitor || source.name.ends_with(".monitor")) return std::nullopt;
  std::string id = fmt::format("{}:{}", kHostName, source.name);
  // A source named "mic" with no description gets "pulse:mic" as both id and name.
  std::string name = source.description.empty() ? id : source.description;
  return Microphone{std::move(id), std::move(name)};
}

std::optional<Choice> choose_microphone(std::optional<std::string_view> identifier,
                                        const platform::AudioSources& sources) {
  if (identifier) {
    std::size_t colon = identifier->find(':');
    // The identifier splits at its first colon; without one, or with another host, it is ignored.
    // "Pulse:mic" picks the source "mic"; a named source that is missing or a monitor falls
    // through to the default.
    if (colon != std::string_view::npos && ascii_iequal(identifier->substr(0, colon), kHostName)) {
      if (const auto* named = find_source(sources, identifier->substr(colon + 1))) {
        if (auto chosen = choice_of(*named)) return chosen;
      }
    }
  }
  if (sources.default_source) {
    if (const auto* fallback = find_source(sources, *sources.default_source)) {
      if (auto chosen = choice_of(*fallback)) return chosen;
    }
  }
  // Last resort: the first source, in server order, that can be described.
  for (const auto& source : sources.sources) {
    if (auto chosen = choice_of(source)) return chosen;
  }
  return std::nullopt;
}

std::vector<Microphone> order_microphones(const platform::AudioSources& sources) {
  std::vector<Microphone> listed;
  std::optional<Microphone> fallback;
  if (sources.default_source) {
    if (const auto* found = find_source(sources, *sources.default_source)) {
      fallback = describe_microphone(*found);
    }
  }
  if (fallback) listed.push_back(*fallback);
  for (const auto& source : sources.sources) {
    auto microphone = describe_microphone(source);
    // Only entries with the default's id are skipped.
    if (microphone && !(fallback && microphone->id == fallback->id)) listed.push_back(std::move(*microphone));
  }
  return listed;
}

std::vector<Microphone> list_microphones() {
  auto sources = platform::list_audio_sources();
  // A failed listing gives an empty list.
  if (!sources) return {};
  return order_microphones(*sources);
}

OrderedJson microphones_json(const std::vector<Microphone>& microphones) {
  OrderedJson out = OrderedJson::array();
  for (const auto& microphone : microphones) {
    OrderedJson entry = OrderedJson::object();
    entry["id"] = microphone.id;
    entry["name"] = microphone.name;
    out.push_back(std::move(entry));
  }
  return out;
}

Result<OpenMicrophone> open_microphone(std::optional<std::string_view> identifier,
                                       std::shared_ptr<Chunks> chunks) {
  auto sources = platform::list_audio_sources();
  std::optional<Choice> chosen;
  // A failed listing is handled like finding no device.
  if (sources) chosen = choose_microphone(identifier, *sources);
  if (!chosen) {
    // Closed on each failure, so a consumer waiting for chunks sees the channel end.
    chunks->close();
    return fail("Aucun micro trouvé.");
  }
  auto end = std::make_shared<StreamEnd>();
  auto opened = platform::open_audio_stream(chosen->source, prepare_capture(chunks, end));
  if (!opened) {
    chunks->close();
    using Kind = platform::AudioOpenError::Kind;
    // A refused opening passes its text through unchanged; other errors get the prefix.
    if (opened.error().kind == Kind::Refused) return fail(opened.error().text);
    return fail(fmt::format("Micro indisponible : {}", opened.error().text));
  }
  return OpenMicrophone{std::move(*opened), std::move(chosen->microphone), std::move(end)};
}

}  // namespace sorvel::dictation
