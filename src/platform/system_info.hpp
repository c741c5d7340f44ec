#pragma once
// Figures about the machine: memory, processors and how busy they are.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace sorvel::platform {

// Total physical memory in bytes, as the system reports it; 0 when it cannot be read.
std::uint64_t total_memory_bytes();

// Physical processor cores: the distinct (package, core) pairs under `cpu_root`
// (/sys/devices/system/cpu), so that the hardware threads of one core count once. Nothing
// when the topology cannot be read or holds no core.
std::optional<unsigned> physical_cores(
    const std::filesystem::path& cpu_root = "/sys/devices/system/cpu");

// Logical processors the system has online (at least 1).
unsigned logical_processors();

// Cumulative processor time over all processors since boot, in clock ticks.
struct CpuSample {
  std::uint64_t busy = 0;
  std::uint64_t total = 0;
};

// Reads the "cpu" line of /proc/stat; nothing when it cannot be read.
std::optional<CpuSample> cpu_sample();
// The same from the text of a /proc/stat file.
std::optional<CpuSample> parse_cpu_sample(std::string_view proc_stat);

// Processor usage in percent between two samples (the later one second), 0 when no time passed.
float cpu_usage_percent(const CpuSample& earlier, const CpuSample& later);

}  // namespace sorvel::platform
