// The microphone's blocks as the sound server hands them over, through the down-mixer, the
// segmenter and the level meter. Input: the sample format (first byte: 32-bit float, 32-bit
// or 16-bit signed, 16-bit unsigned), the channel count (second byte, 1 to 8), the rate
// (third byte, from 8 kHz in steps of 4 kHz), how many times each frame is repeated (fourth
// byte, 1 to 64: a short input still lasts long enough to be cut into segments), the sizes of
// the blocks in turn (four bytes: 0 for one frame, n for 16 × n frames), then the raw samples.
// Whatever the samples: every down-mixed sample is a number from -1 to 1; the down-mixed
// audio, the segments and the counts do not depend on how the audio was cut into blocks; the
// segments of a push are whole frames; the level is a number from 0 to 1; and after any
// audio, a silent frame then a loud one is heard as speech (nothing leaves the segmenter
// deaf).
#include <cstring>
#include <optional>
#include <vector>

#include "dictation/downmix.hpp"
#include "dictation/events.hpp"
#include "dictation/segmenter.hpp"
#include "support/fuzz.hpp"

using namespace sorvel;
using namespace sorvel::dictation;

namespace {

struct Heard {
  std::vector<float> mono;
  std::vector<Segment> segments;
  std::uint64_t frames = 0, mute = 0, saturated = 0, silence = 0;
  bool speech = false;
};

void check_range(const std::vector<float>& mono) {
  for (float v : mono) fuzz::check(v >= -1.0f && v <= 1.0f, "un échantillon down-mixé va de -1 à 1");
}

// Down-mixes `samples` in blocks of the sizes `cuts` gives in turn (all at once when there are
// none) into one segmenter.
template <class Sample>
Heard listen(const std::vector<Sample>& samples, std::uint32_t channels, double rate,
             std::span<const std::uint8_t> cuts, Segmenter& segmenter) {
  MonoDownsampler mixer(channels, rate);
  Heard heard;
  std::size_t turn = 0;
  auto next_block = [&]() -> std::size_t {
    if (cuts.empty()) return samples.size();
    const std::uint8_t b = cuts[turn++ % cuts.size()];
    return (b == 0 ? 1 : 16 * std::size_t{b}) * channels;
  };
  for (std::size_t at = 0, block = 0; at < samples.size(); at += block) {
    block = next_block();
    const std::size_t n = std::min(block, samples.size() - at);
    std::vector<float> mono = mixer.block(std::span<const Sample>(samples.data() + at, n));
    check_range(mono);
    heard.mono.insert(heard.mono.end(), mono.begin(), mono.end());
    for (Segment& segment : segmenter.push(mono)) {
      fuzz::check(segment.size() % kFrameSamples == 0, "un segment coupé est fait de trames entières");
      heard.segments.push_back(std::move(segment));
    }
    const float level = level_of(segmenter.recent_rms());
    fuzz::check(level >= 0.0f && level <= 1.0f, "le niveau va de 0 à 1");
    (void)detect_problem(segmenter);
  }
  heard.frames = segmenter.frames();
  heard.mute = segmenter.mute_frames();
  heard.saturated = segmenter.saturated_frames();
  heard.silence = segmenter.trailing_silence();
  heard.speech = segmenter.speech_seen();
  return heard;
}

template <class Sample>
void run(std::string_view raw, std::uint32_t channels, double rate, std::size_t repeat,
         std::span<const std::uint8_t> cuts) {
  std::vector<Sample> read(raw.size() / sizeof(Sample));
  if (!read.empty()) std::memcpy(read.data(), raw.data(), read.size() * sizeof(Sample));
  // A frame cut short at the end is the device's last block: whole frames only here.
  std::vector<Sample> samples;
  for (std::size_t at = 0; at + channels <= read.size(); at += channels) {
    for (std::size_t r = 0; r < repeat; ++r) samples.insert(samples.end(), read.begin() + at, read.begin() + at + channels);
  }

  Segmenter whole;
  const Heard once = listen(samples, channels, rate, {}, whole);
  Segmenter cut;
  const Heard blocks = listen(samples, channels, rate, cuts, cut);
  fuzz::check(once.mono == blocks.mono, "le down-mix ne dépend pas des blocs");
  fuzz::check(once.segments == blocks.segments, "les segments ne dépendent pas des blocs");
  fuzz::check(once.frames == blocks.frames && once.mute == blocks.mute && once.saturated == blocks.saturated &&
                  once.silence == blocks.silence && once.speech == blocks.speech,
              "les comptes ne dépendent pas des blocs");
  (void)std::move(whole).finish();

  // The partial frame completed and one whole frame of silence, then a loud frame.
  const std::size_t partial = blocks.mono.size() % kFrameSamples;
  (void)cut.push(std::vector<float>((kFrameSamples - partial) % kFrameSamples + kFrameSamples, 0.0f));
  std::vector<float> loud(kFrameSamples);
  for (std::size_t i = 0; i < loud.size(); ++i) loud[i] = i % 2 ? 0.9f : -0.9f;
  (void)cut.push(loud);
  fuzz::check(cut.trailing_silence() == 0, "après un silence, une trame forte est entendue");
}

}  // namespace

SORVEL_FUZZ_TARGET {
  if (size < 8) return 0;
  const std::uint32_t channels = data[1] % 8 + 1;
  const double rate = 8000.0 + 4000.0 * (data[2] % 47);
  const std::size_t repeat = data[3] % 64 + 1u;
  const std::span<const std::uint8_t> cuts(data + 4, 4);
  const std::string_view raw = fuzz::as_text(data + 8, size - 8);
  switch (data[0] % 4) {
    case 0: run<float>(raw, channels, rate, repeat, cuts); break;
    case 1: run<std::int32_t>(raw, channels, rate, repeat, cuts); break;
    case 2: run<std::int16_t>(raw, channels, rate, repeat, cuts); break;
    default: run<std::uint16_t>(raw, channels, rate, repeat, cuts); break;
  }
  return 0;
}
