#pragma once
// The down-mixer of microphone audio: interleaved blocks in the device's own rate, channel
// count and sample format in, 16 kHz mono f32 out. Each output sample is the mean of the mono
// values of the input frames since the previous output; the fraction of a step carries over
// from one block to the next, so the output does not depend on how the device cuts its blocks.
//
// Threads: one MonoDownsampler belongs to the audio callback of one stream.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace sorvel::dictation {

inline constexpr double kOutputRate = 16000.0;

// Sample values as f32: signed integers scaled by 2^-31 or 2^-15, unsigned 16-bit centred on
// 32768, 32-bit float as is within [-1, 1]. A float source (a virtual source, a filter chain, a
// network source) may hand over anything: a value past the range is clamped and one that is
// not a number or infinite counts as silence, so that no single sample can push a frame's
// energy out of the float range and leave the segmenter's peak there.
inline float to_f32(float s) { return std::isfinite(s) ? std::clamp(s, -1.0f, 1.0f) : 0.0f; }
inline float to_f32(std::int32_t s) { return static_cast<float>(s) * 0x1p-31f; }
inline float to_f32(std::int16_t s) { return static_cast<float>(s) * 0x1p-15f; }
inline float to_f32(std::uint16_t s) {
  return (static_cast<float>(s) - 32768.0f) * 0x1p-15f;
}

class MonoDownsampler {
 public:
  MonoDownsampler(std::uint32_t channels, double sample_rate);

  // The 16 kHz mono samples of one interleaved block (possibly none). A block that ends in
  // the middle of a frame gets its last, shorter frame divided by the channel count all the
  // same.
  template <class Sample>
  std::vector<float> block(std::span<const Sample> interleaved) {
    std::vector<float> out;
    out.reserve(static_cast<std::size_t>(static_cast<double>(interleaved.size()) / channels_ / step_) + 2);
    for (std::size_t at = 0; at < interleaved.size(); at += channels_) {
      std::size_t end = std::min(interleaved.size(), at + channels_);
      float mono = 0.0f;
      for (std::size_t i = at; i < end; ++i) mono += to_f32(interleaved[i]);
      take(mono / static_cast<float>(channels_), out);
    }
    return out;
  }

 private:
  void take(float mono, std::vector<float>& out);

  std::uint64_t channels_;
  double step_;
  double phase_ = 0.0;
  float sum_ = 0.0f;
  std::uint32_t count_ = 0;
};

}  // namespace sorvel::dictation
