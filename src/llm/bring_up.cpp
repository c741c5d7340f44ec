/*
 * Brings the local language-model engine up: downloads the model files when the main model is
 * missing, reporting byte progress as engine statuses, then spawns the local server and waits for
 * it to be healthy. Once the engine has taken the server, it sends warm-up prompts and measures
 * the generation speed, keeping the result in the settings. `make_bring_up` wraps the whole
 * sequence, with its configuration, into the callable the engine runs.
 */
#include "llm/bring_up.hpp"

#include <fmt/format.h>

#include <cmath>
#include <system_error>

#include "base/diag.hpp"
#include "base/runtime.hpp"
#include "platform/system_info.hpp"
#include "settings/settings_store.hpp"

namespace sorvel::llm {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr auto kProgressInterval = std::chrono::milliseconds(250);
constexpr float kIdleCpuPercent = 40.0f;
constexpr double kShortestMeasure = 16.0;

bool file_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

// Turns each file's byte count into downloading statuses, at most one every 250 ms.
class ProgressReporter {
 public:
  // `clock_` is only a reference, so the clock passed in must outlive the reporter. `last_` starts
  // at construction, so any byte count within the first 250 ms is dropped.
  ProgressReporter(Engine& engine, std::uint64_t total, const std::function<Clock::time_point()>& clock)
      : engine_(engine), total_(total), clock_(clock) {
    last_ = clock_();
    engine_.set_status({EngineStatus::Downloading{0, total_}});
  }
  // `base` makes the counts cumulative across files. With a 3 GB main model, the projector's
  // callback is given base 3 GB, so 100 MB of it reports 3.1 GB of the total. The callback
  // captures `this` and must not run after the reporter is gone.
  DownloadProgress for_file(std::uint64_t base) {
    return [this, base](std::uint64_t count) {
      const auto now = clock_();
      if (now - last_ < kProgressInterval) return;
      last_ = now;
      engine_.set_status({EngineStatus::Downloading{base + count, total_}});
    };
  }

 private:
  Engine& engine_;
  std::uint64_t total_;
  const std::function<Clock::time_point()>& clock_;
  Clock::time_point last_;
};

Status bring_up(Engine& engine, const BringUpConfig& config, std::stop_token stop) {
  // 1. Paths.
  const fs::path models = model_path().parent_path();
  const fs::path audio = audio_projector_path().parent_path();
  const fs::path main_path = models / config.main_model.file;
  const fs::path projector_path = audio / config.projector.file;

  // 2. Files: nothing is downloaded once the main model is there, even without the projector
  // (the first local dictation installs it).
  if (!file_exists(main_path)) {
    // The projector counts towards the total only when it is absent as well.
    const bool projector_missing = !file_exists(projector_path);
    const std::uint64_t total =
        config.main_model.size + (projector_missing ? config.projector.size : 0);
    ProgressReporter progress(engine, total, config.clock);
    // A failed main download ends the bring-up with its status. A failed projector download is
    // only logged, and the server starts without it.
    if (auto s = download_model(config.main_model, models, progress.for_file(0), stop); !s) {
      return s;
    }
    if (projector_missing) {
      auto s = download_model(config.projector, audio, progress.for_file(config.main_model.size),
                              stop);
      if (!s) diag::line("Module de dictée non téléchargé : {}", s.error());
    }
  }

  // 3. Launch.
  engine.set_status({EngineStatus::Starting{}});
  std::error_code ec;
  fs::create_directories(config.log_file.parent_path(), ec);
  if (ec) return fail(ec.message());
  std::optional<fs::path> projector;
  // The projector is checked again after any download, so the server is given it only if the file
  // is now there.
  if (file_exists(projector_path)) projector = projector_path;
  auto spawned = LocalServer::spawn(config.server_dir, main_path, projector, config.log_file);
  if (!spawned) return fail(spawned.error());
  LocalServer server = std::move(*spawned);
  if (auto healthy = wait_healthy(server, stop, config.health_deadline); !healthy) {
    // The server that never became healthy is dropped before the failure is returned.
    LocalServer::drop(std::move(server));
    return healthy;
  }

  // 4. Hand-over: ready from here on, while the server still warms up.
  const Endpoint endpoint = server.endpoint();
  auto held = engine.hand_over(std::move(server), projector.has_value());
  // An empty result ends the bring-up as a success, without warm-up or measurement.
  if (!held) return {};

  // 5. Warm-up and measurement, for as long as the engine holds this server; neither can fail
  // the start.
  platform::EitherStop ends(stop, *held);
  if (config.warm_up_prompts) warm_up(endpoint, config.warm_up_prompts(), ends.token());
  if (config.settings != nullptr) {
    measure_speed(endpoint, *config.settings, config.cpu_usage, ends.token());
  }
  return {};
}

std::optional<double> number_at(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

// The generation speed that the answer reports, or why it cannot be used.
Result<double> measured_rate(const std::string& body) {
  auto answer = parse_json(body);
  if (!answer) return fail(answer.error());
  // Missing "timings" gives a null value, which number_at rejects, leading to "chronométrage
  // absent".
  const Json timings = answer->is_object() ? answer->value("timings", Json()) : Json();
  const double generated = number_at(timings, "predicted_n").value_or(0.0);
  auto rate = number_at(timings, "predicted_per_second");
  if (!rate) return fail("chronométrage absent");
  // A missing token count counts as 0 and always fails here. With the 48-token request, an answer
  // of 12 tokens is refused as too short.
  if (generated < kShortestMeasure) return fail(fmt::format("mesure trop courte ({} tokens)", generated));
  return *rate;
}

}  // namespace

std::optional<float> sample_cpu_usage(std::stop_token stop) {
  auto before = platform::cpu_sample();
  if (!before) return std::nullopt;
  // When the sleep returns false, no usage is returned, so a stop during the second between
  // samples gives no reading.
  if (!platform::sleep_for(stop, std::chrono::seconds(1))) return std::nullopt;
  auto after = platform::cpu_sample();
  if (!after) return std::nullopt;
  return platform::cpu_usage_percent(*before, *after);
}

void warm_up(const Endpoint& endpoint, const std::vector<std::vector<Message>>& prompts,
             std::stop_token stop) {
  for (const auto& messages : prompts) {
    if (stop.stop_requested()) return;
    (void)post_chat_once(endpoint, messages, 0.0f, 1, /*head_only=*/true, stop);
  }
}

void measure_speed(const Endpoint& endpoint, settings::SettingsStore& settings,
                   const CpuUsage& cpu_usage, std::stop_token stop) {
  if (stop.stop_requested()) return;
  auto usage = cpu_usage ? cpu_usage(stop) : std::nullopt;
  // Measuring only below 40 % CPU keeps a busy machine from recording a low rate. The negated test
  // also skips a NaN usage.
  if (!usage || !(*usage < kIdleCpuPercent) || stop.stop_requested()) return;
  const std::vector<Message> request = {
      {"user",
       "Écris les nombres de un à trente en toutes lettres, séparés par des virgules, sans rien "
       "d'autre."}};
  auto body = post_chat_once(endpoint, request, 0.0f, 48, /*head_only=*/false, stop);
  if (!body) return;
  auto rate = measured_rate(*body);
  if (!rate || stop.stop_requested()) return;
  // Through the serialised update, so a change the user made meanwhile is kept.
  (void)settings.update_settings([&](settings::Settings& s) {
    if (stop.stop_requested()) return;  // the server that answered is no longer the engine's
    double best = *rate;
    // For the same model the higher rate is kept (a stored 7.5 beats a new 6.2). A record for
    // another model is replaced.
    if (s.local_speed && s.local_speed->model == MAIN_MODEL.file) {
      best = std::fmax(s.local_speed->tokens_per_second, best);  // a NaN side gives the other
    }
    s.local_speed = settings::LocalSpeed{best, MAIN_MODEL.file};
  });
}

Engine::BringUp make_bring_up(BringUpConfig config) {
  return [config = std::move(config)](Engine& engine, std::stop_token stop) {
    return bring_up(engine, config, stop);
  };
}

}  // namespace sorvel::llm
