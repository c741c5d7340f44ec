#pragma once
// The speech segmenter: cuts a stream of 16 kHz mono samples into speech segments. Samples are
// taken in frames of 480 (30 ms); each frame's RMS is judged speech or not against an adaptive
// noise floor (the quietest of the last 99 frames) and a slowly decaying peak; the audio of an
// utterance is buffered behind a 7-frame pre-roll and cut at a pause, or, when speech goes on
// without one, just after the quietest recent frame. The counts beside the audio drive the
// level meter, the microphone problems and the end of listening on silence.
//
// Every computation is in 32-bit floats with sums taken in sample order; the file is compiled
// without floating-point contraction so that the cuts are the same on every machine.
//
// Threads: a Segmenter belongs to the thread that feeds it; nothing inside is shared.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace sorvel::dictation {

// One speech segment: mono f32 samples at 16,000 Hz.
using Segment = std::vector<float>;

inline constexpr std::size_t kFrameSamples = 480;

class Segmenter {
 public:
  Segmenter();

  // Takes the samples; returns the segments cut meanwhile, in order.
  std::vector<Segment> push(std::span<const float> input);

  // The last segment: the buffer and the partial frame, less the silence beyond 7 frames at
  // its end; nothing with fewer than 10 speech frames buffered.
  std::optional<Segment> finish() &&;

  std::uint64_t frames() const { return frames_; }
  std::uint64_t mute_frames() const { return mute_frames_; }
  std::uint64_t saturated_frames() const { return saturated_frames_; }
  std::uint64_t trailing_silence() const { return trailing_silence_; }
  bool speech_seen() const { return speech_seen_; }
  // The RMS of the most recent whole frame; nothing before the first.
  std::optional<float> recent_rms() const;

 private:
  // A ring of the most recent RMS values, oldest first; never more than 99 after a frame.
  struct Ring {
    std::array<float, 100> values{};
    std::size_t head = 0;
    std::size_t size = 0;
    void push_back(float value);
    void pop_front();
    float back() const;
    float floor() const;  // the minimum, values that are not numbers ignored
  };

  void process_frame();
  bool is_speech(float rms, float floor) const;
  void drop_oldest_frame();
  std::optional<std::size_t> cut_point() const;
  std::optional<Segment> cut(std::size_t k, float floor);

  std::vector<float> samples_;
  std::vector<float> frame_rms_;
  std::vector<float> frame_;
  Ring recent_rms_;
  std::uint64_t speech_frames_ = 0;
  std::uint64_t silence_run_ = 0;
  std::uint64_t frames_ = 0;
  std::uint64_t mute_frames_ = 0;
  std::uint64_t saturated_frames_ = 0;
  std::uint64_t trailing_silence_ = 0;
  float peak_ = 0.0f;
  bool speech_seen_ = false;
};

// A microphone problem, judged on every frame measured so far: mute once 99 frames were all
// mute, saturated once 33 or more were at least nine tenths saturated.
enum class MicProblem;
std::optional<MicProblem> detect_problem(const Segmenter& segmenter);

// The level meter's value of an RMS: 0 at -60 dB and below (and before any frame), 1 at 0 dB,
// linear in decibels between; always finite.
float level_of(std::optional<float> rms);

}  // namespace sorvel::dictation
