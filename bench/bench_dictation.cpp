// Dictation timings: the segmenter and the clean-up as multiples of real time on one core
// (counter "x_temps_reel": seconds of audio, or of dictation, handled per second of work; the
// goal is at least 500), and the capture latency from a block written to the sound server to
// its chunk received from the virtual microphone (needs scripts/test-bed.sh; median of runs).

#include <benchmark/benchmark.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "dictation/cleanup.hpp"
#include "dictation/microphone.hpp"
#include "dictation/segmenter.hpp"
#include "dictation/sound_bed.hpp"

namespace {

using namespace sorvel::dictation;
using Clock = std::chrono::steady_clock;

// A minute of phrases and pauses at 16 kHz.
std::vector<float> minute_of_speech() {
  std::vector<float> samples;
  samples.reserve(60 * 16000);
  for (std::size_t i = 0; samples.size() < 60 * 16000; ++i) {
    std::size_t cycle = i % (5 * 16000);
    float gain = cycle < 3 * 16000 ? 0.2f * (0.6f + 0.4f * std::sin(static_cast<float>(i) * 0.0009f)) : 0.0008f;
    samples.push_back(gain * std::sin(static_cast<float>(i) * 0.19f) * std::sin(static_cast<float>(i) * 0.013f));
  }
  return samples;
}

void BM_SegmenterRealTime(benchmark::State& state) {
  const std::vector<float> audio = minute_of_speech();
  const std::size_t chunk = 320;  // 20 ms blocks, as the sound server sends them
  std::size_t segments = 0;
  for (auto _ : state) {
    Segmenter segmenter;
    for (std::size_t at = 0; at < audio.size(); at += chunk) {
      segments += segmenter.push({audio.data() + at, std::min(chunk, audio.size() - at)}).size();
    }
    benchmark::DoNotOptimize(std::move(segmenter).finish());
  }
  benchmark::DoNotOptimize(segments);
  state.counters["x_temps_reel"] = benchmark::Counter(60.0 * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SegmenterRealTime)->Unit(benchmark::kMillisecond);

// A minute of dictation: 150 words in twelve segments, with spoken breaks.
void BM_CleanupRealTime(benchmark::State& state) {
  std::vector<std::string> raw;
  for (int i = 0; i < 12; ++i) {
    raw.push_back("  euh alors je voulais vous dire que la réunion de demain, point à la ligne, est "
                  "reportée à jeudi nouveau paragraphe\n merci  ");
  }
  for (auto _ : state) {
    std::vector<std::string> kept;
    for (const std::string& text : raw) kept.push_back(clean_segment_text(text));
    benchmark::DoNotOptimize(clean_dictation(kept));
  }
  state.counters["x_temps_reel"] = benchmark::Counter(60.0 * static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CleanupRealTime)->Unit(benchmark::kMicrosecond);

// Silence is written into the virtual microphone's sink through pacat with a 10 ms buffer; a
// loud block follows, and the time until the first chunk above the silence arrives is taken.
void BM_CaptureLatency(benchmark::State& state) {
  if (!sorvel::testing::sound_server_present()) {
    state.SkipWithError("pas de serveur de son : lancer dans scripts/test-bed.sh");
    return;
  }
  ::signal(SIGPIPE, SIG_IGN);
  sorvel::testing::VirtualMicrophone mic("bench", "Micro du banc");
  std::vector<double> runs;
  for (auto _ : state) {
    auto chunks = std::make_shared<Chunks>();
    auto opened = open_microphone(mic.id(), chunks);
    if (!opened) {
      state.SkipWithError(opened.error().c_str());
      return;
    }
    std::string command = "pacat --raw --format=s16le --rate=16000 --channels=1 --latency-msec=10 --device=" + mic.sink();
    FILE* player = ::popen(command.c_str(), "w");
    std::vector<std::int16_t> quiet(160, 0), loud(160, 20000);
    for (int i = 0; i < 50; ++i) std::fwrite(quiet.data(), 2, quiet.size(), player);
    std::fflush(player);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // what it gives is quiet
    const auto written = Clock::now();
    std::fwrite(loud.data(), 2, loud.size(), player);
    std::fflush(player);
    double latency = -1;
    while (auto chunk = chunks->recv_for(std::chrono::seconds(2))) {
      if (Clock::now() - written > std::chrono::seconds(2)) break;
      if (std::any_of(chunk->begin(), chunk->end(), [](float v) { return std::fabs(v) > 0.1f; })) {
        latency = std::chrono::duration<double, std::milli>(Clock::now() - written).count();
        break;
      }
    }
    ::pclose(player);
    opened->stream.reset();
    if (latency >= 0) runs.push_back(latency);
  }
  if (!runs.empty()) {
    std::sort(runs.begin(), runs.end());
    state.counters["mediane_ms"] = runs[runs.size() / 2];
  }
}
BENCHMARK(BM_CaptureLatency)->Iterations(9)->Unit(benchmark::kMillisecond);

}  // namespace
