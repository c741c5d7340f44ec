/*
 * Checks the processor and memory figures: physical_cores over a sysfs-like cpu folder built for
 * the test, the live figures of this machine, and the parsing of the aggregate cpu line of a stat
 * text together with the busy share between two samples.
 */
#include "platform/system_info.hpp"

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace sorvel::platform {
namespace {

using testing::TempDir;
using testing::write_file;

// Creates cpuN under root and, when package and core ids are given, writes them to the two
// topology files with a trailing newline.
void add_cpu(const TempDir& root, int n, std::optional<std::pair<int, int>> package_core) {
  auto dir = root.path() / ("cpu" + std::to_string(n));
  std::filesystem::create_directories(dir);
  if (!package_core) return;  // an offline processor has no topology
  write_file(dir / "topology" / "physical_package_id", std::to_string(package_core->first) + "\n");
  write_file(dir / "topology" / "core_id", std::to_string(package_core->second) + "\n");
}

TEST(PhysicalCores, CountsEachCoreOnceAcrossHardwareThreadsAndPackages) {
  TempDir root;
  add_cpu(root, 0, {{0, 0}});
  add_cpu(root, 1, {{0, 0}});  // second hardware thread of core 0
  add_cpu(root, 2, {{0, 1}});
  add_cpu(root, 3, {{1, 0}});  // same core number on another package
  add_cpu(root, 4, std::nullopt);
  std::filesystem::create_directories(root / "cpufreq");
  write_file(root / "cpuidle" / "topology" / "core_id", "7\n");  // not a processor
  // The (package, core) pairs are (0,0), (0,0), (0,1) and (1,0), which gives three distinct cores;
  // cpu4 has no topology, and cpufreq and cpuidle are not cpuN folders.
  EXPECT_EQ(physical_cores(root.path()), 3u);
}

TEST(PhysicalCores, NothingWhenTheTopologyCannotBeRead) {
  TempDir root;
  // An empty folder, a missing folder, or cpus that have no topology all give no count rather than
  // zero.
  EXPECT_EQ(physical_cores(root.path()), std::nullopt);
  EXPECT_EQ(physical_cores(root / "missing"), std::nullopt);
  add_cpu(root, 0, std::nullopt);
  EXPECT_EQ(physical_cores(root.path()), std::nullopt);
}

TEST(SystemFigures, ThisMachine) {
  EXPECT_GT(total_memory_bytes(), 0u);
  const unsigned logical = logical_processors();
  EXPECT_GE(logical, 1u);
  auto cores = physical_cores();
  ASSERT_TRUE(cores.has_value());
  EXPECT_LE(*cores, logical);
  auto sample = cpu_sample();
  ASSERT_TRUE(sample.has_value());
  EXPECT_LE(sample->busy, sample->total);
}

TEST(CpuUsage, BusyShareOfTheTimeBetweenTwoSamples) {
  // user nice system idle iowait irq softirq steal guest guest_nice
  auto a = parse_cpu_sample("cpu  100 0 50 800 50 0 0 0 0 0\ncpu0 1 2 3 4\n");
  auto b = parse_cpu_sample("cpu  130 0 60 855 55 0 0 0 0 0\n");
  ASSERT_TRUE(a && b);
  // Total sums every field, 100+50+800+50 = 1000; busy leaves out idle and iowait, 1000-800-50 =
  // 150.
  EXPECT_EQ(a->total, 1000u);
  EXPECT_EQ(a->busy, 150u);
  // b has a total of 1100 and a busy count of 190, so 40 of 100 ticks are busy; two equal samples
  // give 0 instead of dividing by zero.
  EXPECT_FLOAT_EQ(cpu_usage_percent(*a, *b), 40.0f);  // 40 busy ticks of 100
  EXPECT_FLOAT_EQ(cpu_usage_percent(*a, *a), 0.0f);
  // A line other than the cpu line, or a cpu line with too few fields, gives nothing.
  EXPECT_FALSE(parse_cpu_sample("intr 1 2 3"));
  EXPECT_FALSE(parse_cpu_sample("cpu  1 2"));
}

}  // namespace
}  // namespace sorvel::platform
