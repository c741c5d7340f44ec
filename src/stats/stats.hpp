#pragma once
// Usage statistics ("stats.json": "days" and "lifetime") and the milestone waiting to be
// announced. One `Stats` per process; `record_usage` is serialised by its own lock.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json.hpp"
#include "base/kv_store.hpp"
#include "base/result.hpp"

namespace sorvel::stats {

struct Day {
  std::map<std::string, std::uint64_t> texts;
  std::uint64_t dictations = 0;
  std::uint64_t local = 0;
  std::uint64_t cloud = 0;
  double seconds_saved = 0;
};

struct Lifetime {
  std::uint64_t count = 0;
  std::uint64_t texts = 0;
  std::uint64_t dictations = 0;
  double seconds_saved = 0;
  std::uint32_t first_day = 0;
};

struct Milestone {
  std::uint32_t count = 0;
  std::uint32_t minutes_saved = 0;
  std::uint64_t since_ms = 0;
  bool operator==(const Milestone&) const = default;
};

struct Rewrite {
  std::string skill;
  std::uint64_t words = 0;
};
struct NewText {
  std::string skill;
  std::uint64_t words = 0;
};
struct Dictation {
  std::uint64_t words = 0;
};
using Usage = std::variant<Rewrite, NewText, Dictation>;

using Days = std::map<std::uint32_t, Day>;

// Days since 1970-01-01 UTC: days change at midnight UTC, whatever the local time zone.
std::uint32_t day_number(std::chrono::system_clock::time_point t);

// seconds ÷ 60, rounded half away from zero, clamped to 32 bits; NaN gives 0.
std::uint32_t minutes_from_seconds(double seconds);

[[nodiscard]] Result<Days> deserialize_days(const Json& value);
[[nodiscard]] Result<Lifetime> deserialize_lifetime(const Json& value);
Json serialize_days(const Days& days);
Json serialize_lifetime(const Lifetime& lifetime);

class Stats {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  using Emit = std::function<void(std::string_view label, std::string_view event, OrderedJson payload)>;

  // `emit` sends an event to a window; `show_toast_popup` puts the popup in toast mode.
  Stats(platform::KvStores& stores, Emit emit, std::function<void()> show_toast_popup,
        Clock clock = [] { return std::chrono::system_clock::now(); });
  // Saves what the file could not take yet (see `flush`).
  ~Stats();
  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  // Records one completed use; blocks for the file work; never fails. Counts that cannot be
  // saved (a full disk) are kept in memory and saved with the next record or `flush`.
  void record_usage(const Usage& usage, bool cloud);

  // Saves the counts that an earlier save could not write, if any.
  void flush();

  // The recorded days; empty when nothing readable is stored.
  Days load_days() const;

  // The answer of `usage_week`.
  OrderedJson usage_week() const;

  // Announces the pending milestone, if any, once.
  void show_milestone_toast();

  std::optional<Milestone> pending_milestone() const;

 private:
  struct Counts {
    Days days;
    std::optional<Lifetime> lifetime;  // nothing before the first use
    bool unreadable = false;           // the file holds something to keep aside first
  };
  Counts counts_locked() const;
  [[nodiscard]] bool save_locked(Counts counts);

  platform::KvStores& stores_;
  Emit emit_;
  std::function<void()> show_toast_popup_;
  Clock clock_;
  // Guards `unsaved_` and serialises the records.
  mutable std::mutex stats_lock_;
  std::optional<Counts> unsaved_;
  mutable std::mutex milestone_lock_;
  std::optional<Milestone> pending_;
};

}  // namespace sorvel::stats
