/*
 * Reads Linux machine figures: total memory through sysinfo, logical processors through sysconf,
 * physical cores by counting distinct package and core pairs under a sysfs cpu folder, and CPU
 * load from /proc/stat. Load takes two calls to cpu_sample some time apart, then cpu_usage_percent
 * on the earlier and later sample. A failure gives zero, one or an empty optional rather than an
 * error.
 */
#include "platform/system_info.hpp"

#include <sys/sysinfo.h>
#include <unistd.h>

#include <charconv>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "base/files.hpp"

namespace sorvel::platform {
namespace fs = std::filesystem;
namespace {

std::optional<long> read_number(const fs::path& file) {
  auto text = files::read(file);
  if (!text) return std::nullopt;
  long value = 0;
  const char* begin = text->data();
  const char* end = begin + text->size();
  // Text after the number, such as the file's trailing newline, is ignored, so "12\n" reads as 12.
  auto [ptr, ec] = std::from_chars(begin, end, value);
  if (ec != std::errc() || ptr == begin) return std::nullopt;
  return value;
}

bool is_cpu_folder(const std::string& name) {
  // "cpu0" and "cpu12" pass, while "cpu" and "cpufreq" fail.
  if (name.size() < 4 || name.rfind("cpu", 0) != 0) return false;
  for (std::size_t i = 3; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

}  // namespace

std::uint64_t total_memory_bytes() {
  struct sysinfo info {};
  if (::sysinfo(&info) != 0) return 0;
  // totalram counts units of mem_unit bytes. A failed call reports 0.
  return static_cast<std::uint64_t>(info.totalram) * info.mem_unit;
}

std::optional<unsigned> physical_cores(const fs::path& cpu_root) {
  // Hyperthreads share a package and core pair, so the set counts them once. Two threads of core 0
  // in package 0 give one entry.
  std::set<std::pair<long, long>> cores;
  std::error_code ec;
  for (fs::directory_iterator it(cpu_root, ec), end; !ec && it != end; it.increment(ec)) {
    if (!is_cpu_folder(it->path().filename().string())) continue;
    const fs::path topology = it->path() / "topology";
    auto core = read_number(topology / "core_id");
    if (!core) continue;  // an offline processor has no topology
    auto package = read_number(topology / "physical_package_id");
    // A missing package id counts as package 0.
    cores.emplace(package.value_or(0), *core);
  }
  // An unreadable folder, or no processor with a readable core id, gives nothing rather than zero.
  if (ec || cores.empty()) return std::nullopt;
  return static_cast<unsigned>(cores.size());
}

unsigned logical_processors() {
  long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  return n > 0 ? static_cast<unsigned>(n) : 1u;
}

std::optional<CpuSample> parse_cpu_sample(std::string_view text) {
  // "cpu  user nice system idle iowait irq softirq steal guest guest_nice"
  if (text.rfind("cpu ", 0) != 0) return std::nullopt;
  text.remove_prefix(4);
  std::uint64_t fields[8] = {};
  std::size_t count = 0;
  // At most eight fields are read, so the guest fields of a ten-field line are never parsed.
  while (count < 8) {
    while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
    if (text.empty() || text.front() == '\n') break;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), fields[count]);
    if (ec != std::errc()) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(ptr - text.data()));
    ++count;
  }
  // Fewer than four fields would leave no idle value.
  if (count < 4) return std::nullopt;
  // guest time is already counted in user time, so the first eight fields are the total.
  CpuSample sample;
  for (std::size_t i = 0; i < count; ++i) sample.total += fields[i];
  // With exactly four fields, fields[4] is still the zero it was initialised to.
  const std::uint64_t idle = fields[3] + fields[4];  // idle + iowait
  // For user 100, nice 0, system 50, idle 800 and iowait 50, total is 1000 and busy is 150.
  sample.busy = sample.total - idle;
  return sample;
}

std::optional<CpuSample> cpu_sample() {
  auto text = files::read("/proc/stat");
  if (!text) return std::nullopt;
  return parse_cpu_sample(*text);
}

float cpu_usage_percent(const CpuSample& earlier, const CpuSample& later) {
  // Counters that did not advance, or went back, give 0 instead of dividing by zero.
  if (later.total <= earlier.total) return 0.0f;
  const double total = static_cast<double>(later.total - earlier.total);
  const double busy =
      later.busy >= earlier.busy ? static_cast<double>(later.busy - earlier.busy) : 0.0;
  // For totals 1000 then 1200 and busy 150 then 200, the result is 100 × 50 / 200 = 25%.
  return static_cast<float>(100.0 * busy / total);
}

}  // namespace sorvel::platform
