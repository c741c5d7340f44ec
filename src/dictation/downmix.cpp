/*
 * Keeps a running sum, count and fractional phase across calls. `take` emits the mean each time
 * the phase reaches `step_`: at 48 kHz the step is 3, so there is one output per three frames.
 */
#include "dictation/downmix.hpp"

#include <algorithm>

namespace sorvel::dictation {

MonoDownsampler::MonoDownsampler(std::uint32_t channels, double sample_rate)
    : channels_(std::max<std::uint32_t>(channels, 1)), step_(sample_rate > 0 ? sample_rate / kOutputRate : 1.0) {}

void MonoDownsampler::take(float mono, std::vector<float>& out) {
  sum_ += mono;
  count_ += 1;
  phase_ += 1.0;
  if (phase_ < step_) return;
  float value = sum_ / static_cast<float>(count_);
  // A step below 1 repeats the same mean: at 8 kHz each frame yields two outputs.
  do {
    out.push_back(value);
    phase_ -= step_;
  } while (phase_ >= step_);
  sum_ = 0.0f;
  count_ = 0;
}

}  // namespace sorvel::dictation
