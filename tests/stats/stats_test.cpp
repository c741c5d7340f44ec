// Usage statistics with an injected clock and a real store in a temporary folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>

#include "stats/stats.hpp"
#include "support/child.hpp"
#include "support/deep_json.hpp"
#include "support/private_mounts.hpp"
#include "support/temp_dir.hpp"

namespace sorvel::stats {
namespace {
using namespace std::chrono;

constexpr std::uint32_t kToday = 20000;  // 2024-10-04

// Day numbers count whole UTC days since the epoch, so at(20000) is 20000 × 86400 s plus twelve
// hours.
system_clock::time_point at(std::uint32_t day, int hour = 12, int minute = 0) {
  return system_clock::time_point(hours(24) * day + hours(hour) + minutes(minute));
}

class StatsTest : public ::testing::Test {
 protected:
  StatsTest() {
    // Local time must not matter: days change at midnight UTC.
    ::setenv("TZ", "Europe/Paris", 1);
    ::tzset();
  }

  // Stats is built on first use, so a test can write stats.json or move now_ before the store is
  // read. Events are kept as "label event payload" under a mutex because records may come from
  // several threads, and the clock reads now_ at each call.
  Stats& stats() {
    if (!stats_) {
      stats_ = std::make_unique<Stats>(
          stores_,
          [this](std::string_view label, std::string_view event, OrderedJson payload) {
            std::lock_guard lock(events_mutex_);
            events_.push_back(std::string(label) + " " + std::string(event) + " " + payload.dump());
          },
          [this] { ++toasts_shown_; }, [this] { return now_; });
    }
    return *stats_;
  }
  Json file() { return Json::parse(testing::read_file(dir_ / "stats.json")); }
  void store(const std::string& bytes) { testing::write_file(dir_ / "stats.json", bytes); }

  testing::TempDir dir_;
  platform::KvStores stores_{dir_.path()};
  system_clock::time_point now_ = at(kToday);
  std::unique_ptr<Stats> stats_;
  std::mutex events_mutex_;
  std::vector<std::string> events_;
  int toasts_shown_ = 0;
};

// The first record writes a day with every counter present and a lifetime that starts on today.
TEST_F(StatsTest, FirstUseEver) {
  stats().record_usage(Rewrite{"corriger", 40}, false);
  EXPECT_EQ(file(), Json::parse(R"({
    "days": {"20000": {"cloud": 0, "dictations": 0, "local": 1, "secondsSaved": 40.0,
                       "texts": {"corriger": 1}}},
    "lifetime": {"count": 1, "dictations": 0, "firstDay": 20000, "secondsSaved": 40.0, "texts": 1}
  })"));
  // The file is written indented with its keys in order, as the exact spacing checked here shows.
  EXPECT_NE(testing::read_file(dir_ / "stats.json").find("\"cloud\": 0,\n      \"dictations\""),
            std::string::npos);
  // One "stats-changed" event goes to "main" with a null payload, and a single use is below the
  // first milestone.
  EXPECT_EQ(events_, std::vector<std::string>{"main stats-changed null"});
  EXPECT_FALSE(stats().pending_milestone());
}

TEST_F(StatsTest, VariantsCountAndSaveTime) {
  // The second argument picks cloud or local: the new text counts as cloud and the dictation as
  // local, and both add to secondsSaved.
  stats().record_usage(NewText{"demande", 100}, true);
  stats().record_usage(Dictation{7}, false);
  Json day = file()["days"]["20000"];
  EXPECT_EQ(day["texts"]["demande"], 1);
  EXPECT_EQ(day["dictations"], 1);
  EXPECT_EQ(day["cloud"], 1);
  EXPECT_EQ(day["local"], 1);
  EXPECT_EQ(day["secondsSaved"], 307.0);
  EXPECT_EQ(file()["lifetime"]["dictations"], 1);
  EXPECT_EQ(file()["lifetime"]["texts"], 1);
}

TEST_F(StatsTest, MilestonesAreAnnouncedOnceAndTheNewestWins) {
  for (int i = 0; i < 9; ++i) stats().record_usage(Rewrite{"corriger", 10}, false);
  EXPECT_FALSE(stats().pending_milestone());
  now_ = at(kToday + 1);
  // 9 × 10 s plus 29 s is 119 s, which rounds to 2 minutes. The tenth use reaches the first
  // milestone, whose sinceMs is the start of kToday, the first day recorded, in milliseconds.
  stats().record_usage(Rewrite{"corriger", 29}, false);  // 119 s
  EXPECT_EQ(stats().pending_milestone(), (Milestone{10, 2, std::uint64_t{kToday} * 86400000}));
  for (int i = 0; i < 40; ++i) stats().record_usage(Dictation{0}, false);
  // Forty dictations bring the count to 50, and that newer milestone replaces the unannounced 10.
  EXPECT_EQ(stats().pending_milestone()->count, 50u);
  events_.clear();
  stats().show_milestone_toast();
  stats().show_milestone_toast();
  // The second call finds nothing pending, so the toast is shown and announced to "popup" only
  // once.
  EXPECT_EQ(toasts_shown_, 1);
  EXPECT_EQ(events_, std::vector<std::string>{
                         "popup sorvel-toast {\"count\":50,\"minutesSaved\":2,\"sinceMs\":1728000000000}"});
}

TEST_F(StatsTest, DaysChangeAtMidnightUtcAndOldDaysAreDropped) {
  store(R"({"days": {"19940": {"local": 1}, "19941": {"local": 1}, "19993": {"local": 1},
                     "19994": {"local": 1, "texts": {"b": 1, "a": 2}}}})");
  // 23:59 UTC is already the next day in Paris; it still counts as today.
  now_ = at(kToday, 23, 59);
  // The record on day 20000 drops 19940, which is 60 days back. The one on 20001 also drops 19941,
  // while 19993 is kept.
  stats().record_usage(Rewrite{"a", 1}, false);
  now_ = at(kToday + 1, 0, 1);
  stats().record_usage(Rewrite{"a", 1}, false);
  Json days = file()["days"];
  EXPECT_FALSE(days.contains("19940")) << "60 days old";
  EXPECT_FALSE(days.contains("19941")) << "60 days before the second use";
  EXPECT_TRUE(days.contains("19993"));
  EXPECT_TRUE(days.contains("20000"));
  EXPECT_TRUE(days.contains("20001"));
  // The week of day 20000: 19994 (6 days before) is in, 19993 (7 days before) is out.
  now_ = at(kToday);
  OrderedJson week = stats().usage_week();
  // "a" adds 2 from 19994 to one on each of 20000 and 20001, and "b" adds 1, for 5 texts.
  EXPECT_EQ(week["bySkill"].dump(), R"({"a":4,"b":1})");
  EXPECT_EQ(week["texts"], 5);
}

// With no record, every count is zero and the local share is null rather than a percentage of
// nothing.
TEST_F(StatsTest, WeekOfAnEmptyInstallation) {
  EXPECT_EQ(stats().usage_week().dump(),
            R"({"texts":0,"dictations":0,"minutesSaved":0,"localShare":null,"bySkill":{},)"
            R"("lifetimeTexts":0,"lifetimeDictations":0})");
}

TEST_F(StatsTest, WeekShareAndMinutes) {
  struct Case {
    int local, cloud;
    Json share;
    double seconds;
    long long minutes;
  };
  // The share is local over all uses as a rounded percentage: 2 of 3 gives 67, 1 of 3 gives 33,
  // none gives null. Minutes round to the nearest: 89 s gives 1, 90 s gives 2, 29.9 s gives 0, and
  // 1e12 s stops at 4294967295, the largest 32-bit value.
  const Case cases[] = {{2, 1, 67, 89, 1}, {1, 1, 50, 90, 2}, {1, 2, 33, 29.9, 0},
                        {0, 5, 0, 1e12, 4294967295}, {0, 0, nullptr, 0, 0}};
  for (const auto& c : cases) {
    Json day = {{"local", c.local}, {"cloud", c.cloud}, {"secondsSaved", c.seconds}};
    // A new store and a new Stats for each case, so each one reads the file written just before
    // it.
    platform::KvStores fresh(dir_.path());
    store(Json{{"days", {{"20000", day}}}}.dump());
    Stats s(fresh, [](auto, auto, auto) {}, [] {}, [this] { return now_; });
    OrderedJson week = s.usage_week();
    EXPECT_EQ(Json(week["localShare"]), c.share) << c.local << "/" << c.cloud;
    EXPECT_EQ(week["minutesSaved"], c.minutes) << c.seconds;
  }
  // NaN counts as no time saved, and any huge value stops at the same 32-bit cap.
  EXPECT_EQ(minutes_from_seconds(std::nan("")), 0u);
  EXPECT_EQ(minutes_from_seconds(1e300), 4294967295u);
}

TEST_F(StatsTest, UnreadableRecordsAreKeptAsideAndRestarted) {
  // Each text breaks one rule: a day key with a leading zero, a key that is not a number, a
  // negative counter, a count written as a string, and nesting deep enough to overflow a recursive
  // reader.
  const std::string damaged[] = {
      R"({"days": {"01": {"local": 1}}, "lifetime": {"count": 5}})",
      R"({"days": {"x": {}}, "lifetime": {"count": 5}})",
      R"({"days": {"20000": {"local": -1}}, "lifetime": {"count": 5}})",
      R"({"days": {}, "lifetime": {"count": "5"}})",
      R"({"days": {"20000": {"local": )" + testing::nested_arrays() + "}}}",
  };
  for (const std::string& bytes : damaged) {
    SCOPED_TRACE(bytes.substr(0, 60));
    // The aside file from the previous case is removed, so each case checks its own copy.
    std::filesystem::remove(dir_ / "stats.json.illisible");
    store(bytes);
    platform::KvStores fresh(dir_.path());
    Stats s(fresh, [](auto, auto, auto) {}, [] {}, [this] { return now_; });
    EXPECT_TRUE(s.load_days().empty() || Json::parse(bytes)["lifetime"]["count"].is_string());
    s.record_usage(Rewrite{"corriger", 1}, false);
    // The damaged bytes are kept unchanged beside the store and counting restarts, so the last
    // case ends with a count of 1.
    EXPECT_EQ(testing::read_file(dir_ / "stats.json.illisible"), bytes);
  }
  EXPECT_EQ(file()["lifetime"]["count"], 1);
}

// Counters and sums at the ends of their ranges: what a record writes reads back, so the
// statistics are never moved aside for a form of this program's own.
TEST_F(StatsTest, EdgeValuesStayReadableAfterARecord) {
  // Every counter is at 4294967295 and both sums at the largest finite double. Adding 4000000000
  // seconds to these must still write values this program reads back.
  store(R"({"days": {"20000": {"cloud": 4294967295, "dictations": 4294967295, "local": 4294967295,
                               "secondsSaved": 1.7976931348623157e308, "texts": {"corriger": 4294967295}}},
            "lifetime": {"count": 4294967295, "dictations": 4294967295, "firstDay": 20000,
                         "secondsSaved": 1.7976931348623157e308, "texts": 4294967295}})");
  stats().record_usage(Rewrite{"corriger", 4000000000u}, false);
  // The literal is split after \xff so that "d" is not read as a further hex digit, which gives a
  // skill name that is not valid UTF-8.
  stats().record_usage(NewText{"r\xff" "diger", 4000000000u}, true);
  stats().record_usage(Dictation{4000000000u}, true);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "stats.json.illisible")) << testing::read_file(dir_ / "stats.json");
  // A fresh store reads the written file from disk, and a further record still does not set it
  // aside.
  platform::KvStores fresh(dir_.path());
  Stats again(fresh, [](auto, auto, auto) {}, [] {}, [this] { return now_; });
  EXPECT_FALSE(again.load_days().empty());
  again.record_usage(Rewrite{"corriger", 1}, false);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "stats.json.illisible")) << testing::read_file(dir_ / "stats.json");
}

TEST_F(StatsTest, ConcurrentRecordsGiveAnExactCount) {
  Stats& shared = stats();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) shared.record_usage(Rewrite{"corriger", 1}, false);
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads times ten records each: an exact 80 means no record was lost to another.
  EXPECT_EQ(file()["lifetime"]["count"], 80);
  EXPECT_EQ(file()["days"]["20000"]["texts"]["corriger"], 80);
}

// On a full disk the counts wait in memory: the next record saves them with its own, and so
// does the end of the program. A real full file system, in a child with mounts of its own.
TEST(StatsOnAFullDisk, CountsAreSavedAtTheNextChance) {
  // In one pass, a second record made after space is freed must save both. In the other, the Stats
  // destructor at the end of the block saves the record held in memory.
  for (bool at_exit : {false, true}) {
    SCOPED_TRACE(at_exit ? "at exit" : "next record");
    testing::TempDir dir;
    const std::filesystem::path data = dir / "data";
    std::string seen = testing::in_child([&]() -> std::string {
      // Without permission for new namespaces, the child answers the skip marker and the test is
      // skipped below.
      if (!testing::enter_private_mounts()) return testing::kNoPrivateMounts;
      testing::mount_small_tmpfs(data);
      testing::fill_up(data);
      std::string events;
      {
        platform::KvStores stores(data);
        Stats stats(
            stores, [&](std::string_view, std::string_view event, OrderedJson) { events += std::string(event) + " "; },
            [] {}, [] { return at(kToday); });
        stats.record_usage(Rewrite{"corriger", 10}, false);
        // The first record must fail on the 64 KiB file system that was already filled.
        if (std::filesystem::exists(data / "stats.json")) return "enregistré sur un disque plein";
        std::filesystem::remove(data / "remplissage");
        if (!at_exit) stats.record_usage(Dictation{5}, true);
      }
      auto saved = parse_json(testing::read_file(data / "stats.json"));
      if (!saved) return "rien d'enregistré";
      return (*saved)["lifetime"].dump() + " " + events;
    });
    if (seen == testing::kNoPrivateMounts) GTEST_SKIP() << seen;
    // 15 s is 10 plus 5. Only the second record's save sends "stats-changed": the failed first
    // record and the save at exit send none.
    EXPECT_EQ(seen, at_exit ? R"({"count":1,"dictations":0,"firstDay":20000,"secondsSaved":10.0,"texts":1} )"
                            : R"({"count":2,"dictations":1,"firstDay":20000,"secondsSaved":15.0,"texts":1} stats-changed )");
  }
}

TEST(StatsDays, DayNumbers) {
  // A time before the epoch gives day 0, and 86399 s is the last second of day 0.
  EXPECT_EQ(day_number(system_clock::time_point(seconds(-5))), 0u);
  EXPECT_EQ(day_number(system_clock::time_point(seconds(86399))), 0u);
  EXPECT_EQ(day_number(system_clock::time_point(seconds(86400))), 1u);
}

}  // namespace
}  // namespace sorvel::stats
