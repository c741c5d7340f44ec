/*
 * Decides between the cloud and the local engine from the engine mode, the cloud credentials, a
 * measured local speed and the memory size. `choose_engine` returns true for the cloud, false for
 * local, or a refusal. `cloud_configured` and `measured_slow` feed its automatic mode, and
 * `memory_figure` rounds the memory shown in refusals.
 */
#include "llm/choice.hpp"

#include <fmt/format.h>

#include <cmath>

#include "base/unicode.hpp"
#include "llm/download.hpp"
#include "settings/settings.hpp"

namespace sorvel::llm {
namespace {

// The memory figure of a refusal: the nearest whole number, a tie going to the even one.
long long memory_figure(double memory_gb) { return std::llrint(memory_gb); }

}  // namespace

bool cloud_configured(const settings::Settings& settings) {
  return !unicode::trim(settings.remote_url).empty() &&
         !unicode::trim(settings.remote_token).empty();
}

bool measured_slow(const settings::Settings& settings) {
  return settings.local_speed && settings.local_speed->model == MAIN_MODEL.file &&
         settings.local_speed->tokens_per_second < kMinLocalSpeed;
}

Result<bool> choose_engine(const settings::Settings& settings, bool prefer_remote, double memory_gb) {
  switch (settings.engine_mode) {
    case settings::EngineMode::Auto:
      if (cloud_configured(settings)) {
        // Any one of three signals picks the cloud: memory under 12 GiB, a slow measurement, or
        // the job's preference. For example, 16 GiB with no measurement and no preference stays
        // local.
        return memory_gb < kComfortableRamGb || measured_slow(settings) || prefer_remote;
      }
      // Without the cloud, 7 GiB or more runs locally and less is refused, showing the rounded
      // figure.
      if (memory_gb >= kLocalMinRamGb) return false;
      return fail(fmt::format(
          "Ce poste n'a que {} Go de mémoire, trop peu pour l'IA locale, et l'IA cloud n'est "
          "pas configurée.",
          memory_figure(memory_gb)));
    case settings::EngineMode::Local:
      if (memory_gb >= kLocalMinRamGb) return false;
      return fail(fmt::format(
          "Ce poste n'a que {} Go de mémoire : l'IA locale le bloquerait. Choisis l'IA cloud "
          "dans les réglages.",
          memory_figure(memory_gb)));
    case settings::EngineMode::Remote:
      if (cloud_configured(settings)) return true;
      return fail("L'IA cloud n'est pas configurée (réglages).");
  }
  // Reached only for an engine_mode value outside the three handled cases.
  return fail("L'IA cloud n'est pas configurée (réglages).");
}

}  // namespace sorvel::llm
