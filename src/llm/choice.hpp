#pragma once
// Which engine runs a job: the local model server or the cloud service, or a refusal with the
// French reason the caller shows. A pure decision on the settings, the job's preference for the
// cloud and the machine's memory.

#include "base/result.hpp"

namespace sorvel::settings {
struct Settings;
}

namespace sorvel::llm {

// GiB of memory from which the local model may run at all.
inline constexpr double kLocalMinRamGb = 7.0;
// GiB under which, with the cloud configured, automatic mode prefers the cloud.
inline constexpr double kComfortableRamGb = 12.0;
// Tokens per second under which the measured local model counts as slow.
inline constexpr double kMinLocalSpeed = 8.0;

// The cloud's address and token are both set (after trimming white space).
bool cloud_configured(const settings::Settings& settings);

// A speed measured for the main model file is below `kMinLocalSpeed`; a speed recorded for
// another file, or one that is not a number, does not count.
bool measured_slow(const settings::Settings& settings);

// true: the cloud service; false: the local model; or the refusal text.
[[nodiscard]] Result<bool> choose_engine(const settings::Settings& settings, bool prefer_remote, double memory_gb);

}  // namespace sorvel::llm
