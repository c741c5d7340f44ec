/*
 * Splits a sample stream into speech segments frame by frame. push gathers 480-sample frames, and
 * process_frame measures each frame's RMS and updates the noise ring, the decaying peak and the
 * speech and silence counters. cut_point then decides whether and where the buffered frames are
 * split, cut hands over the frames before that point and recounts the rest, and finish releases
 * what remains. samples_ and frame_rms_ grow in step, one RMS per buffered frame. detect_problem
 * and level_of read only the counters and the last RMS.
 */
#include "dictation/segmenter.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include "dictation/events.hpp"

namespace sorvel::dictation {
namespace {

constexpr float kMuteLevel = 1e-6f;
constexpr float kSaturatedLevel = 0.3f;
constexpr std::size_t kFloorWindow = 99;
constexpr float kPeakDecay = 0.9995f;
constexpr float kPeakShare = 0.15f;
constexpr float kFloorMultiple = 3.0f;
constexpr float kSpeechMinimum = 0.003f;
constexpr std::size_t kPreRoll = 7;
constexpr std::size_t kPauseFromFrames = 132;
constexpr std::uint64_t kPauseFrames = 12;
constexpr std::size_t kForcedFrames = 495;
constexpr std::size_t kForcedSearch = 99;
constexpr std::uint64_t kMinSpeechFrames = 10;
// A forced cut comes once 495 frames are buffered, so this many samples bounds the buffer and
// sizes the reserves.
constexpr std::size_t kMaxBuffered = kForcedFrames * kFrameSamples;

// The IEEE 754 totalOrder relation as an unsigned key.
std::uint32_t total_order_key(float value) {
  auto bits = std::bit_cast<std::uint32_t>(value);
  // Negative values get every bit flipped and the others get the sign bit set, so unsigned
  // comparison follows float order: -1.0f maps to 0x407FFFFF and 1.0f to 0xBF800000.
  return (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
}

float frame_rms(std::span<const float> x) {
  float sum = 0.0f;
  for (float v : x) sum += v * v;
  // Divides by the full frame length; push only calls this once a frame is complete.
  return std::sqrt(sum / static_cast<float>(kFrameSamples));
}

}  // namespace

void Segmenter::Ring::push_back(float value) {
  // Writes just past the newest value, wrapping around; process_frame pops before the ring would
  // need more than its 100 slots.
  values[(head + size) % values.size()] = value;
  ++size;
}

void Segmenter::Ring::pop_front() {
  head = (head + 1) % values.size();
  --size;
}

float Segmenter::Ring::back() const { return values[(head + size - 1) % values.size()]; }

float Segmenter::Ring::floor() const {
  float low = std::numeric_limits<float>::max();
  // fmin returns the other operand when one is NaN, so NaN entries are skipped; an empty or
  // all-NaN ring yields the largest float.
  for (std::size_t i = 0; i < size; ++i) low = std::fmin(low, values[(head + i) % values.size()]);
  return low;
}

Segmenter::Segmenter() {
  samples_.reserve(kMaxBuffered);
  frame_rms_.reserve(kForcedFrames);
  frame_.reserve(kFrameSamples);
}

std::optional<float> Segmenter::recent_rms() const {
  if (recent_rms_.size == 0) return std::nullopt;
  return recent_rms_.back();
}

std::vector<Segment> Segmenter::push(std::span<const float> input) {
  std::vector<Segment> cut_segments;
  while (!input.empty()) {
    // The partial frame left by the previous call is completed first; a trailing remainder stays
    // in frame_ for the next call.
    std::size_t take = std::min(kFrameSamples - frame_.size(), input.size());
    frame_.insert(frame_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(take));
    input = input.subspan(take);
    if (frame_.size() < kFrameSamples) break;
    // process_frame copies frame_ into the buffer, so it must run before the clear.
    process_frame();
    frame_.clear();
    if (auto point = cut_point()) {
      // The floor used here already includes this frame's RMS.
      if (auto segment = cut(*point, recent_rms_.floor())) cut_segments.push_back(std::move(*segment));
    }
  }
  return cut_segments;
}

bool Segmenter::is_speech(float rms, float floor) const {
  // Both tests must pass: with a peak of 0.1 and a floor of 0.002, a frame needs an RMS above
  // 0.015 and above max(0.006, 0.003).
  return rms > kPeakShare * peak_ && rms > std::fmax(kFloorMultiple * floor, kSpeechMinimum);
}

void Segmenter::process_frame() {
  float rms = frame_rms(frame_);
  ++frames_;
  if (rms < kMuteLevel) ++mute_frames_;
  if (rms > kSaturatedLevel) ++saturated_frames_;
  recent_rms_.push_back(rms);
  // Pushing before popping briefly holds 100 values, which the array allows, and leaves the last
  // 99.
  if (recent_rms_.size == kFloorWindow + 1) recent_rms_.pop_front();
  // The peak decays on every frame before the test and rises only on a speech frame.
  peak_ = peak_ * kPeakDecay;
  bool speech = is_speech(rms, recent_rms_.floor());
  samples_.insert(samples_.end(), frame_.begin(), frame_.end());
  frame_rms_.push_back(rms);
  if (speech) {
    peak_ = std::fmax(peak_, rms);
    ++speech_frames_;
    silence_run_ = 0;
    trailing_silence_ = 0;
    speech_seen_ = true;
  } else {
    ++silence_run_;
    ++trailing_silence_;
  }
  // Until the first speech frame only the last 7 frames are kept, as the pre-roll placed before
  // the utterance.
  if (speech_frames_ == 0 && frame_rms_.size() > kPreRoll) drop_oldest_frame();
}

void Segmenter::drop_oldest_frame() {
  samples_.erase(samples_.begin(), samples_.begin() + kFrameSamples);
  frame_rms_.erase(frame_rms_.begin());
}

std::optional<std::size_t> Segmenter::cut_point() const {
  if (speech_frames_ == 0) return std::nullopt;
  std::size_t n = frame_rms_.size();
  // A pause cuts in the middle of the silence: n = 140 with a run of 12 gives 134, leaving 6
  // silent frames on each side.
  if (n >= kPauseFromFrames && silence_run_ >= kPauseFrames) return n - silence_run_ / 2;
  if (n < kForcedFrames) return std::nullopt;
  // Without a pause, at 495 frames the last 99 are searched; strict comparison keeps the earliest
  // of equal values, and the cut falls just after the quietest frame.
  std::size_t quietest = n - kForcedSearch;
  for (std::size_t j = quietest + 1; j < n; ++j) {
    if (total_order_key(frame_rms_[j]) < total_order_key(frame_rms_[quietest])) quietest = j;
  }
  return quietest + 1;
}

std::optional<Segment> Segmenter::cut(std::size_t k, float floor) {
  std::uint64_t candidate_speech = 0;
  // Speech is judged again with the current floor and peak, not from the judgments made frame by
  // frame.
  for (std::size_t i = 0; i < k; ++i) candidate_speech += is_speech(frame_rms_[i], floor) ? 1 : 0;
  std::vector<float> rest;
  // The reserve for rest covers the full buffer, so later frames appended to samples_ do not
  // reallocate.
  rest.reserve(kMaxBuffered);
  rest.assign(samples_.begin() + static_cast<std::ptrdiff_t>(k * kFrameSamples), samples_.end());
  samples_.resize(k * kFrameSamples);
  Segment candidate = std::move(samples_);
  samples_ = std::move(rest);
  frame_rms_.erase(frame_rms_.begin(), frame_rms_.begin() + static_cast<std::ptrdiff_t>(k));
  speech_frames_ = 0;
  silence_run_ = 0;
  // The remainder's counters are rebuilt so that cut_point sees only the frames kept.
  for (float rms : frame_rms_) {
    if (is_speech(rms, floor)) {
      ++speech_frames_;
      silence_run_ = 0;
    } else {
      ++silence_run_;
    }
  }
  // A candidate with fewer than 10 speech frames is discarded, but the buffer has been cut all the
  // same.
  if (candidate_speech < kMinSpeechFrames) return std::nullopt;
  return candidate;
}

std::optional<Segment> Segmenter::finish() && {
  samples_.insert(samples_.end(), frame_.begin(), frame_.end());
  if (speech_frames_ < kMinSpeechFrames) return std::nullopt;
  // Only silence beyond the pre-roll length goes: a run of 20 frames removes 13 × 480 = 6240
  // samples from the end.
  std::uint64_t extra = silence_run_ > kPreRoll ? silence_run_ - kPreRoll : 0;
  std::size_t drop = std::min<std::size_t>(samples_.size(), extra * kFrameSamples);
  samples_.resize(samples_.size() - drop);
  return std::move(samples_);
}

std::optional<MicProblem> detect_problem(const Segmenter& s) {
  // Mute is checked first; a single frame above the mute level rules it out from then on.
  if (s.frames() >= 99 && s.mute_frames() == s.frames()) return MicProblem::Mute;
  // Multiplying avoids a division: 36 saturated frames out of 40 give 360 ≥ 360.
  if (s.frames() >= 33 && s.saturated_frames() * 10 >= s.frames() * 9) return MicProblem::Saturated;
  return std::nullopt;
}

float level_of(std::optional<float> rms) {
  float v = -120.0f;
  if (rms) {
    float r = std::isnan(*rms) ? 1e-9f : std::fmax(*rms, 1e-9f);
    // An RMS of 0.01 is -40 dB, which gives v = 20 and a level of about 0.33; NaN and zero become
    // 1e-9, hence -120 and 0.
    v = 20.0f * std::log10(r) + 60.0f;
  }
  float level = v / 60.0f;
  if (level < 0.0f) level = 0.0f;
  if (level > 1.0f) level = 1.0f;
  return level;
}

}  // namespace sorvel::dictation
