// The down-mixer and the device choice, without a sound server.

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

#include "dictation/downmix.hpp"
#include "dictation/microphone.hpp"

namespace sorvel::dictation {
namespace {

template <class Sample>
std::vector<float> in_blocks(MonoDownsampler& mixer, const std::vector<Sample>& samples, std::size_t block) {
  std::vector<float> out;
  for (std::size_t at = 0; at < samples.size(); at += block) {
    std::size_t n = std::min(block, samples.size() - at);
    auto piece = mixer.block(std::span<const Sample>(samples.data() + at, n));
    out.insert(out.end(), piece.begin(), piece.end());
  }
  return out;
}

TEST(MonoDownsampler, StereoAt48kIsTheMeanOfThreeFramesOfTwoChannels) {
  std::vector<float> stereo;
  for (int frame = 0; frame < 480; ++frame) {
    stereo.push_back(static_cast<float>(frame) / 480.0f);
    stereo.push_back(-0.25f);
  }
  MonoDownsampler mixer(2, 48000.0);
  std::vector<float> out = mixer.block(std::span<const float>(stereo));
  ASSERT_EQ(out.size(), 160u);
  for (std::size_t i = 0; i < out.size(); ++i) {
    float sum = 0.0f;
    for (std::size_t f = 3 * i; f < 3 * i + 3; ++f) sum += (stereo[2 * f] + stereo[2 * f + 1]) / 2.0f;
    ASSERT_EQ(out[i], sum / 3.0f) << i;
  }
}

// At 44.1 kHz the outputs average two or three frames, the fraction carried from block to
// block: one second gives 16,000 samples however the device cuts its blocks.
TEST(MonoDownsampler, At44k1TheFractionCarriesAcrossBlocks) {
  for (std::uint32_t channels : {1u, 2u}) {
    SCOPED_TRACE(channels);
    std::vector<std::int16_t> second(44100 * channels);
    for (std::size_t i = 0; i < second.size(); ++i) second[i] = static_cast<std::int16_t>((i * 7919) % 65536 - 32768);
    MonoDownsampler whole(channels, 44100.0);
    std::vector<float> expected = in_blocks(whole, second, second.size());
    EXPECT_NEAR(static_cast<double>(expected.size()), 16000.0, 1.0);
    for (std::size_t block : {std::size_t{channels}, std::size_t{441} * channels, std::size_t{1023} * channels}) {
      SCOPED_TRACE(block);
      MonoDownsampler cut(channels, 44100.0);
      EXPECT_EQ(in_blocks(cut, second, block), expected);
    }
  }
}

TEST(MonoDownsampler, SampleConversionsAndShortBlocks) {
  EXPECT_EQ(to_f32(std::uint16_t{32768}), 0.0f);
  EXPECT_EQ(to_f32(std::uint16_t{0}), -1.0f);
  EXPECT_EQ(to_f32(std::int16_t{-32768}), -1.0f);
  EXPECT_EQ(to_f32(std::int32_t{INT32_MIN}), -1.0f);
  EXPECT_EQ(to_f32(std::int32_t{1 << 30}), 0.5f);

  // A 16 kHz mono device passes its values through.
  MonoDownsampler same(1, 16000.0);
  std::vector<float> values = {0.5f, -0.25f, 0.125f};
  EXPECT_EQ(same.block(std::span<const float>(values)), values);

  // Two frames at 48 kHz give nothing yet; the third completes the output.
  MonoDownsampler slow(1, 48000.0);
  std::vector<float> two = {0.3f, 0.6f}, one = {0.9f};
  EXPECT_TRUE(slow.block(std::span<const float>(two)).empty());
  EXPECT_EQ(slow.block(std::span<const float>(one)), std::vector<float>{(0.3f + 0.6f + 0.9f) / 3.0f});

  // A shorter last frame is divided by the channel count all the same.
  MonoDownsampler stereo(2, 16000.0);
  std::vector<float> odd = {0.5f, 0.5f, 0.5f};
  EXPECT_EQ(stereo.block(std::span<const float>(odd)), (std::vector<float>{0.5f, 0.25f}));

  // Below 16 kHz each frame is output more than once.
  MonoDownsampler fast(1, 8000.0);
  EXPECT_EQ(fast.block(std::span<const float>(one)), (std::vector<float>{0.9f, 0.9f}));
}

platform::AudioSources bed_sources() {
  return {"usb",
          {{"sink.monitor", "Monitor of Sink", true},
           {"headset", "Casque", false},
           {"usb", "Micro USB", false},
           {"bare", "", false},
           {"remapped.monitor", "Not a monitor of ours", false}}};
}

TEST(Microphones, ChoiceOfTheDevice) {
  struct Case {
    std::optional<std::string> identifier;
    std::string source;
  };
  const std::vector<Case> cases = {
      {"pulse:headset", "headset"},
      {"PULSE:headset", "headset"},        // the host part ignores ASCII case
      {"pulse:HEADSET", "usb"},            // the source's name does not
      {"headset", "usb"},                  // no colon: the default
      {"wasapi:headset", "usb"},           // another host: the default
      {"pulse:unplugged", "usb"},          // gone: the default
      {"pulse:sink.monitor", "usb"},       // a monitor is never opened
      {"pulse:remapped.monitor", "usb"},
      {std::nullopt, "usb"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.identifier.value_or("(none)"));
    auto chosen = choose_microphone(c.identifier, bed_sources());
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->source, c.source);
    EXPECT_EQ(chosen->microphone.id, "pulse:" + c.source);
  }
  platform::AudioSources no_default = bed_sources();
  no_default.default_source = "sink.monitor";
  EXPECT_EQ(choose_microphone(std::nullopt, no_default)->source, "headset");
  EXPECT_FALSE(choose_microphone(std::nullopt, {std::nullopt, {{"sink.monitor", "M", true}}}));
}

TEST(Microphones, ListHasTheDefaultFirstAndEachDeviceOnce) {
  EXPECT_EQ(order_microphones(bed_sources()),
            (std::vector<Microphone>{{"pulse:usb", "Micro USB"},
                                     {"pulse:headset", "Casque"},
                                     {"pulse:bare", "pulse:bare"}}));
  EXPECT_TRUE(order_microphones({}).empty());
  EXPECT_EQ(dump_json(microphones_json({{"pulse:a", "A"}})), R"([{"id":"pulse:a","name":"A"}])");
}

}  // namespace
}  // namespace sorvel::dictation
