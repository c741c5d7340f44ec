// The speech segmenter on signals built frame by frame: a frame of constant value v has an
// RMS of |v|, so each case says exactly which frames are speech.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "dictation/downmix.hpp"
#include "dictation/events.hpp"
#include "dictation/segmenter.hpp"

namespace sorvel::dictation {
namespace {

constexpr float kQuiet = 0.001f;   // never speech: it is the noise floor
constexpr float kSpeech = 0.1f;    // speech over that floor
constexpr std::size_t F = kFrameSamples;

// Frames of constant value, appended to a signal.
struct Signal {
  std::vector<float> samples;
  Signal& frames(std::size_t count, float value) {
    samples.insert(samples.end(), count * F, value);
    return *this;
  }
};

struct Cut {
  std::vector<Segment> segments;
  std::optional<Segment> last;
};

Cut run(const std::vector<float>& samples, std::size_t chunk, bool finish = true) {
  Segmenter segmenter;
  Cut out;
  for (std::size_t at = 0; at < samples.size(); at += chunk) {
    std::size_t n = std::min(chunk, samples.size() - at);
    for (Segment& s : segmenter.push({samples.data() + at, n})) out.segments.push_back(std::move(s));
  }
  if (finish) out.last = std::move(segmenter).finish();
  return out;
}

std::vector<std::size_t> frame_lengths(const std::vector<Segment>& segments) {
  std::vector<std::size_t> lengths;
  for (const Segment& s : segments) lengths.push_back(s.size() / F);
  return lengths;
}

TEST(Segmenter, PauseCutsFromThe132ndBufferedFrame) {
  // 7 frames of pre-roll, 84 of speech and 40 of pause are 131 buffered frames: no cut yet.
  Signal signal;
  signal.frames(20, kQuiet).frames(84, kSpeech).frames(40, kQuiet);
  Segmenter segmenter;
  EXPECT_TRUE(segmenter.push(signal.samples).empty());
  // The 132nd cuts with a pause of 41 at K = 132 - 20: the pre-roll, the speech and the first
  // 21 frames of the pause.
  std::vector<float> one(F, kQuiet);
  auto cut = segmenter.push(one);
  ASSERT_EQ(frame_lengths(cut), std::vector<std::size_t>{112});
  EXPECT_EQ(cut[0][7 * F - 1], kQuiet);
  EXPECT_EQ(cut[0][7 * F], kSpeech);
  // The 20 frames left hold no speech: nothing more comes out.
  EXPECT_FALSE(std::move(segmenter).finish());
}

TEST(Segmenter, ForcedCutAfterTheQuietestRecentFrameEarliestOnTies) {
  // Speech with a quiet frame every tenth (fewer than 12 in a row never make a pause), and two
  // frames quieter still at buffer indices 430 and 460 among the last 99 of 495.
  Signal signal;
  signal.frames(7, kQuiet);
  for (std::size_t b = 7; b < 495; ++b) {
    float value = b % 10 == 6 ? kQuiet : kSpeech;
    if (b == 430 || b == 460) value = kQuiet / 2;
    signal.frames(1, value);
  }
  Cut result = run(signal.samples, 4096, false);
  EXPECT_EQ(frame_lengths(result.segments), std::vector<std::size_t>{431});
}

TEST(Segmenter, ForcedCutTakesTheWholeBufferWhenTheNewestFrameIsQuietest) {
  Signal signal;
  signal.frames(7, kQuiet);
  for (std::size_t b = 7; b < 494; ++b) signal.frames(1, b % 10 == 6 ? kQuiet : kSpeech);
  signal.frames(1, kQuiet / 2);
  Segmenter segmenter;
  EXPECT_EQ(frame_lengths(segmenter.push(signal.samples)), std::vector<std::size_t>{495});
  EXPECT_FALSE(std::move(segmenter).finish());
}

TEST(Segmenter, CandidatesNeedTenSpeechFramesAtTheMomentOfTheCut) {
  struct Case {
    const char* name;
    Signal signal;
    std::size_t segments;
  };
  std::vector<Case> cases;
  cases.push_back({"nine", Signal().frames(7, kQuiet).frames(9, kSpeech).frames(116, kQuiet), 0});
  cases.push_back({"ten", Signal().frames(7, kQuiet).frames(10, kSpeech).frames(115, kQuiet), 1});
  // Five weak frames were speech when they came, but no longer once the peak rose: nine left.
  cases.push_back({"weakened",
                   Signal().frames(7, kQuiet).frames(5, 0.01f).frames(9, 0.2f).frames(111, kQuiet), 0});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cut result = run(c.signal.samples, 160);
    EXPECT_EQ(result.segments.size(), c.segments);
    EXPECT_FALSE(result.last);
  }
}

TEST(Segmenter, FinishTrimsTheSilenceBeyondSevenFrames) {
  struct Case {
    std::size_t speech, silence;
    std::optional<std::size_t> samples;
  };
  const std::vector<Case> cases = {
      {20, 20, (7 + 20 + 20) * F + 100 - 13 * F},
      {20, 7, (7 + 20 + 7) * F + 100},
      {20, 0, (7 + 20) * F + 100},
      {9, 3, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.silence);
    Signal signal;
    signal.frames(7, kQuiet).frames(c.speech, kSpeech).frames(c.silence, kQuiet);
    signal.samples.insert(signal.samples.end(), 100, kQuiet);
    Cut result = run(signal.samples, 441);
    EXPECT_TRUE(result.segments.empty());
    ASSERT_EQ(result.last.has_value(), c.samples.has_value());
    if (c.samples) {
      EXPECT_EQ(result.last->size(), *c.samples);
    }
  }
}

TEST(Segmenter, CountsFloorAndPreRoll) {
  Segmenter segmenter;
  EXPECT_TRUE(segmenter.push(std::vector<float>(F - 1, 0.5f)).empty());
  EXPECT_EQ(segmenter.frames(), 0u);  // no whole frame yet
  EXPECT_FALSE(segmenter.recent_rms());
  EXPECT_EQ(level_of(segmenter.recent_rms()), 0.0f);

  // The partial frame is completed with saturated samples; then silence, a frame that is not
  // a number, and speech judged against the floor of the others.
  Signal rest;
  rest.samples.push_back(0.5f);
  rest.frames(3, 0.0f).frames(1, std::numeric_limits<float>::quiet_NaN());
  segmenter.push(rest.samples);
  EXPECT_EQ(segmenter.frames(), 5u);
  EXPECT_EQ(segmenter.saturated_frames(), 1u);
  EXPECT_EQ(segmenter.mute_frames(), 3u);  // the NaN frame is neither mute nor saturated
  EXPECT_TRUE(std::isnan(*segmenter.recent_rms()));
  EXPECT_EQ(level_of(segmenter.recent_rms()), 0.0f);
  EXPECT_FALSE(segmenter.speech_seen());
  EXPECT_EQ(segmenter.trailing_silence(), 5u);
  segmenter.push(Signal().frames(1, kSpeech).samples);
  EXPECT_TRUE(segmenter.speech_seen());
  EXPECT_EQ(segmenter.trailing_silence(), 0u);
}

TEST(Segmenter, ConstantLevelIsNeverSpeech) {
  for (float level : {0.004f, 0.05f, 0.9f}) {
    SCOPED_TRACE(level);
    Segmenter segmenter;
    std::vector<float> tone(600 * F);
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = i % 2 ? level : -level;
    EXPECT_TRUE(segmenter.push(tone).empty());
    EXPECT_FALSE(segmenter.speech_seen());
  }
}

TEST(Segmenter, LevelFormulaAndProblems) {
  EXPECT_EQ(level_of(0.001f), 0.0f);
  EXPECT_EQ(level_of(0.0f), 0.0f);
  EXPECT_EQ(level_of(1.0f), 1.0f);
  EXPECT_EQ(level_of(std::numeric_limits<float>::infinity()), 1.0f);
  EXPECT_NEAR(level_of(0.0316228f), 0.5f, 1e-6f);

  Segmenter silent;
  silent.push(Signal().frames(98, 0.0f).samples);
  EXPECT_FALSE(detect_problem(silent));
  silent.push(Signal().frames(1, 0.0f).samples);
  EXPECT_EQ(detect_problem(silent), MicProblem::Mute);

  Segmenter loud;
  loud.push(Signal().frames(32, 0.9f).samples);
  EXPECT_FALSE(detect_problem(loud));
  loud.push(Signal().frames(1, 0.9f).samples);
  EXPECT_EQ(detect_problem(loud), MicProblem::Saturated);
  // Under nine tenths saturated: no problem.
  loud.push(Signal().frames(4, 0.01f).samples);
  EXPECT_FALSE(detect_problem(loud));
}

// A float microphone hands over whatever its source computed. One sample that is not finite
// or whose square overflows a float must not raise the peak past every later frame, which
// would leave the segmenter deaf until the listening ends on silence.
TEST(Segmenter, OneWildMicrophoneSampleDoesNotDeafenIt) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  for (float wild : {kInf, -kInf, std::numeric_limits<float>::quiet_NaN(), 2e19f, -3e38f, 1.5f}) {
    SCOPED_TRACE(wild);
    const float sample = to_f32(wild);
    EXPECT_TRUE(sample >= -1.0f && sample <= 1.0f) << sample;

    Signal signal;
    signal.frames(10, kQuiet).frames(1, kQuiet).frames(20, kQuiet).frames(20, kSpeech);
    signal.samples[10 * F + 7] = wild;
    MonoDownsampler mixer(1, kOutputRate);
    Segmenter segmenter;
    (void)segmenter.push(mixer.block(std::span<const float>(signal.samples)));
    EXPECT_EQ(segmenter.trailing_silence(), 0u) << "the last frames of speech were not heard";
    auto last = std::move(segmenter).finish();
    ASSERT_TRUE(last);
    EXPECT_EQ(last->back(), kSpeech);
  }
  EXPECT_EQ(to_f32(std::numeric_limits<float>::quiet_NaN()), 0.0f);
  EXPECT_EQ(to_f32(kInf), 0.0f);
  EXPECT_EQ(to_f32(-2e19f), -1.0f);
  EXPECT_EQ(to_f32(0.25f), 0.25f);
}

// A signal with phrases, pauses and a long stretch that forces a cut gives the same segments
// and counts however the samples are cut into chunks.
TEST(Segmenter, ChunkingNeverChangesTheSegments) {
  std::vector<float> samples;
  auto phrase = [&](std::size_t frames, float amplitude) {
    for (std::size_t i = 0; i < frames * F; ++i) {
      float envelope = 0.5f + 0.5f * std::sin(static_cast<float>(i) * 0.0007f);
      samples.push_back(amplitude * envelope * std::sin(static_cast<float>(i) * 0.21f));
    }
  };
  auto pause = [&](std::size_t frames) {
    for (std::size_t i = 0; i < frames * F; ++i) samples.push_back(0.0005f * std::sin(static_cast<float>(i)));
  };
  pause(30);
  phrase(90, 0.2f);
  pause(70);
  phrase(60, 0.05f);
  pause(20);
  phrase(600, 0.3f);
  pause(50);
  samples.resize(samples.size() + 123, 0.0f);

  Cut whole = run(samples, samples.size());
  ASSERT_GE(whole.segments.size(), 2u);
  for (std::size_t chunk : {1u, 160u, 441u, 4096u}) {
    SCOPED_TRACE(chunk);
    Cut chunked = run(samples, chunk);
    EXPECT_EQ(chunked.segments, whole.segments);
    EXPECT_EQ(chunked.last, whole.last);
  }
}

}  // namespace
}  // namespace sorvel::dictation
