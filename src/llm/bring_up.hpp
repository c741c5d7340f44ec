#pragma once
// One start of the local engine: the model files (downloaded on the first start), the server
// launch and its health wait, the hand-over that makes the engine ready, then the warm-up with
// every skill's prompt and, on an idle machine, the speed measurement stored as `localSpeed`;
// those two end as soon as the engine no longer holds the server they were started for.
// `make_bring_up` turns it into the engine's bring-up.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "base/endpoint.hpp"
#include "base/message.hpp"
#include "llm/download.hpp"
#include "llm/engine.hpp"

namespace sorvel::settings {
class SettingsStore;
}  // namespace sorvel::settings

namespace sorvel::llm {

using WarmUpPrompts = std::function<std::vector<std::vector<Message>>()>;
// Processor usage of the whole machine over about a second, in percent; nothing when it cannot
// be sampled.
using CpuUsage = std::function<std::optional<float>(std::stop_token)>;

// Samples the processor, waits one second, samples again.
std::optional<float> sample_cpu_usage(std::stop_token stop);

struct BringUpConfig {
  ModelFile main_model = MAIN_MODEL;
  ModelFile projector = AUDIO_PROJECTOR;
  std::filesystem::path server_dir = llm::server_dir();
  std::filesystem::path log_file = server_log_path();
  std::chrono::milliseconds health_deadline = std::chrono::seconds(120);
  // Where the measured speed is written; nothing is measured without it.
  settings::SettingsStore* settings = nullptr;
  WarmUpPrompts warm_up_prompts;
  CpuUsage cpu_usage = sample_cpu_usage;
  // The moments that space the download statuses.
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
};

// The body of one start, as `Engine::start` runs it.
Engine::BringUp make_bring_up(BringUpConfig config);

// Sends each message list to the new server with one token to generate, one after the other,
// waiting only for each answer's head. Failures are dropped.
void warm_up(const Endpoint& endpoint, const std::vector<std::vector<Message>>& prompts,
             std::stop_token stop = {});

// Measures the generation speed when the machine is less than 40 % busy, and stores it in
// `localSpeed` (the best one for the main model). A failed or skipped measurement writes
// nothing and is dropped; so is one whose stop was raised before its answer was stored.
void measure_speed(const Endpoint& endpoint, settings::SettingsStore& settings,
                   const CpuUsage& cpu_usage, std::stop_token stop = {});

}  // namespace sorvel::llm
