// Local engine timings, whole-program: the real server from spawn to its first healthy answer
// (median of several starts), and SHA-256 of a 1 GiB file against the system's sha256sum on
// the same file, as a ratio (below 1: faster than sha256sum).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "llm/download.hpp"
#include "llm/server.hpp"
#include "platform/http_client.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

void BM_ServerSpawnToHealthy(benchmark::State& state) {
  const fs::path server_dir = SORVEL_BENCH_SERVER_DIR;
  const fs::path model = SORVEL_BENCH_TINY_MODEL;
  if (!fs::exists(server_dir / "llama-server") || !fs::exists(model)) {
    state.SkipWithError("llama-server or the tiny model is missing: run scripts/setup-llama.sh");
    return;
  }
  sorvel::testing::TempDir dir;
  for (auto _ : state) {
    std::vector<double> runs;
    for (int i = 0; i < static_cast<int>(state.range(0)); ++i) {
      const auto start = Clock::now();
      auto server =
          sorvel::llm::LocalServer::spawn(server_dir, model, std::nullopt, dir / "server.log");
      if (!server) {
        state.SkipWithError(server.error().c_str());
        return;
      }
      sorvel::platform::HttpClient client;
      bool healthy = false;
      while (!healthy && seconds_since(start) < 120 && !server->exited()) {
        auto reply = client.fetch({.url = server->health_url()});
        healthy = reply && reply->head.status == 200;
        if (!healthy) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!healthy) {
        state.SkipWithError("the server never answered its health check");
        return;
      }
      runs.push_back(seconds_since(start));
      sorvel::llm::LocalServer::drop(std::move(*server));
    }
    std::sort(runs.begin(), runs.end());
    const double median = runs[runs.size() / 2];
    state.SetIterationTime(median);
    state.counters["median_s"] = median;
    state.counters["min_s"] = runs.front();
    state.counters["max_s"] = runs.back();
  }
}
BENCHMARK(BM_ServerSpawnToHealthy)->Arg(5)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_Sha256FileAgainstSha256sum(benchmark::State& state) {
  sorvel::testing::TempDir dir;
  const fs::path file = dir / "one-gib";
  {
    std::string block(1 << 20, '\0');
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 13);
    FILE* out = std::fopen(file.c_str(), "wb");
    for (int i = 0; i < 1024; ++i) {
      block[0] = static_cast<char>(i);
      std::fwrite(block.data(), 1, block.size(), out);
    }
    std::fclose(out);
  }
  const std::string tool = "sha256sum '" + file.string() + "' > /dev/null";
  for (auto _ : state) {
    auto start = Clock::now();
    auto digest = sorvel::llm::sha256_file(file);
    const double ours = seconds_since(start);
    benchmark::DoNotOptimize(digest);
    start = Clock::now();
    if (std::system(tool.c_str()) != 0) {
      state.SkipWithError("sha256sum failed");
      return;
    }
    const double theirs = seconds_since(start);
    state.SetIterationTime(ours);
    state.counters["ours_s"] = ours;
    state.counters["sha256sum_s"] = theirs;
    state.counters["ratio"] = ours / theirs;
  }
}
BENCHMARK(BM_Sha256FileAgainstSha256sum)->Iterations(3)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
