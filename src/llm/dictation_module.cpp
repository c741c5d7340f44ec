#include "llm/dictation_module.hpp"

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <shared_mutex>

#include "base/runtime.hpp"
#include "llm/download.hpp"
#include "llm/engine.hpp"

namespace sorvel::llm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kProjectorMegabytes = 557;
constexpr auto kStartPoll = 100ms;
constexpr auto kNoticeGap = 250ms;

Status install_projector(const ModelFile& projector, const NoticeSink& notice, std::stop_token stop) {
  notice(fmt::format("Téléchargement du module de dictée ({} Mo, une seule fois)…", kProjectorMegabytes));
  auto last = Clock::now();
  const std::uint64_t size = projector.size == 0 ? 1 : projector.size;
  return download_model(
      projector, audio_projector_path().parent_path(),
      [&](std::uint64_t bytes) {
        if (Clock::now() - last < kNoticeGap) return;
        last = Clock::now();
        notice(fmt::format("Téléchargement du module de dictée : {} % ({} Mo, une seule fois)…",
                           bytes * 100 / size, kProjectorMegabytes));
      },
      stop);
}

// Waits while a start runs. Once it has handed over its server, its audio flag is final and
// the engine ready: its warm-up (one request per skill) and speed measurement may go on for
// long on a slow machine, and are not waited for (a server without the projector is restarted
// at once; its warm-up ends with it). Only the time before that hand-over is bounded, as long
// as the engine waits for readiness.
Status wait_for_start(Engine& engine, const ModuleClock& clock, std::stop_token stop) {
  const auto deadline = clock() + kReadyDeadline;
  while (engine.starting()) {
    if (engine.status().is<EngineStatus::Ready>()) return {};
    if (clock() >= deadline || !platform::sleep_for(stop, kStartPoll)) {
      return fail("L'IA locale met trop de temps à démarrer.");
    }
  }
  return {};
}

Status prepare(Engine& engine, platform::Runtime& runtime, const NoticeSink& notice,
               const ModelFile& projector, std::stop_token stop, const ModuleClock& clock) {
  EngineStatus status = engine.status();
  if (status.is<EngineStatus::Missing>() || status.is<EngineStatus::Downloading>()) {
    return fail("La dictée utilise l'IA locale : installe-la depuis les réglages de sorvel.");
  }
  std::error_code ec;
  if (!std::filesystem::exists(audio_projector_path(), ec)) {
    if (auto installed = install_projector(projector, notice, stop); !installed) return installed;
  }
  if (auto waited = wait_for_start(engine, clock, stop); !waited) return waited;
  if (engine.status().is<EngineStatus::Ready>() && !engine.audio()) {
    notice("L'IA locale redémarre avec le module de dictée…");
    std::unique_lock use(engine.local_use());  // a streaming answer ends first
    engine.stop();
  } else if (!engine.status().is<EngineStatus::Ready>()) {
    notice("L'IA locale se charge…");
  }
  if (auto ready = engine.ensure_ready(runtime, stop); !ready) return ready;
  if (!engine.audio()) return fail("L'IA locale a démarré sans le module de dictée.");
  return {};
}

}  // namespace

Status ensure_dictation_module(Engine& engine, platform::Runtime& runtime, const NoticeSink& notice,
                               const ModelFile& projector, std::stop_token stop,
                               const ModuleClock& clock) {
  NoticeSink tell = notice ? notice : [](const std::string&) {};
  Status outcome;
  {
    std::lock_guard lock(engine.audio_lock());
    outcome = prepare(engine, runtime, tell, projector, stop, clock);
  }
  if (outcome) tell("");
  return outcome;
}

}  // namespace sorvel::llm
