/*
 * Keeps usage statistics in the key-value store "stats.json": per-day counters under "days", keyed
 * by the day number since the Unix epoch, and running totals under "lifetime". Each `record_usage`
 * loads the counts, drops old days, bumps today's and the lifetime counters, saves, and then tells
 * the main page. A save that fails leaves the counts in `unsaved_`, which from then on stands in
 * for the file on every read until a later record or `flush` saves them. A lifetime milestone is
 * stored under its own lock until `show_milestone_toast` takes it.
 */
#include "stats/stats.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/diag.hpp"

namespace sorvel::stats {
namespace {

// Counters are held in 64 bits but stored within 32: reading rejects larger values and writing
// clamps to this.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
// Lifetime use counts at which a toast is offered; only an exact match triggers one.
constexpr std::uint32_t kMilestones[] = {10, 50, 100, 250, 500, 1000, 2500, 5000, 10000};
// Days aged 60 or more are erased on each record, so the file keeps today and 59 earlier days.
constexpr std::uint32_t kKeptDays = 60;
// `usage_week` sums the days aged 0 to 6.
constexpr std::uint32_t kWeekDays = 7;

std::uint64_t clamp32(std::uint64_t v) { return std::min(v, kU32Max); }

// One more use; a counter stops at the largest value its reader takes.
void bump(std::uint64_t& count) {
  // Saturates instead of wrapping, so a counter at the maximum stays there.
  if (count < kU32Max) ++count;
}

// today − day, counted as 0 for a day later than today.
std::uint32_t age(std::uint32_t today, std::uint32_t day) { return day > today ? 0 : today - day; }

// A missing key reads as 0. A negative integer, a fraction or a non-number fails, as does anything
// above 32 bits: -1 and 2.5 give "invalid type", 5000000000 gives "out of range".
Result<std::uint64_t> read_count(const Json& object, const char* key, const char* record) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
    return fail(std::string("invalid type for ") + key + " in " + record);
  }
  auto v = it->get<std::uint64_t>();
  if (v > kU32Max) return fail(std::string("out of range ") + key + " in " + record);
  return v;
}

// Any number is accepted here, including negative or fractional ones; a missing key is 0.
Result<double> read_seconds(const Json& object, const char* record) {
  auto it = object.find("secondsSaved");
  if (it == object.end()) return 0.0;
  if (!it->is_number()) return fail(std::string("invalid type for secondsSaved in ") + record);
  return it->get<double>();
}

// Only canonical decimal digits that fit 32 bits name a day: "0", "19700", never "+1", "01".
std::optional<std::uint32_t> day_key(const std::string& name) {
  // Ten digits is the length of the largest 32-bit value, so the 64-bit sum below cannot overflow;
  // "4294967296" still fails the range check.
  if (name.empty() || name.size() > 10) return std::nullopt;
  if (name.size() > 1 && name[0] == '0') return std::nullopt;
  std::uint64_t v = 0;
  for (char c : name) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (v > kU32Max) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

Result<Day> deserialize_day(const Json& value) {
  constexpr const char* kRecord = "struct Day";
  if (!value.is_object()) return fail("invalid type: expected struct Day");
  Day day;
  if (auto it = value.find("texts"); it != value.end()) {
    if (!it->is_object()) return fail("invalid type for texts in struct Day");
    for (const auto& [skill, count] : it->items()) {
      // Each per-skill count is wrapped in a one-key object so it goes through the same checks;
      // its error then names "n".
      Json holder = {{"n", count}};
      auto n = read_count(holder, "n", kRecord);
      if (!n) return fail(n.error());
      day.texts[skill] = *n;
    }
  }
  // A missing counter reads as 0, as `read_count` gives.
  for (auto [key, field] : {std::pair{"dictations", &day.dictations}, {"local", &day.local},
                            {"cloud", &day.cloud}}) {
    auto n = read_count(value, key, kRecord);
    if (!n) return fail(n.error());
    *field = *n;
  }
  auto seconds = read_seconds(value, kRecord);
  if (!seconds) return fail(seconds.error());
  day.seconds_saved = *seconds;
  return day;
}

bool is_milestone(std::uint64_t count) {
  return std::find(std::begin(kMilestones), std::end(kMilestones), count) != std::end(kMilestones);
}

}  // namespace

// Whole UTC days since the system clock's epoch: 86,399,999 ms is day 0 and 86,400,000 ms is day
// 1. Earlier times give 0 and the result is capped at 32 bits.
std::uint32_t day_number(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  if (ms < 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(ms) / 86400000u, kU32Max));
}

std::uint32_t minutes_from_seconds(double seconds) {
  // Rounds to the nearest minute, halves away from zero: 89 s gives 1, 90 s gives 2. NaN and
  // non-positive values give 0; infinity gives the 32-bit maximum.
  double minutes = std::round(seconds / 60.0);
  if (std::isnan(minutes) || minutes <= 0) return 0;
  if (minutes >= static_cast<double>(kU32Max)) return static_cast<std::uint32_t>(kU32Max);
  return static_cast<std::uint32_t>(minutes);
}

// One bad day name or record fails the whole map, which the reader then treats as unreadable.
Result<Days> deserialize_days(const Json& value) {
  if (!value.is_object()) return fail("invalid type: expected a map of days");
  Days days;
  for (const auto& [name, day_value] : value.items()) {
    auto number = day_key(name);
    if (!number) return fail("invalid day number: " + name);
    auto day = deserialize_day(day_value);
    if (!day) return fail(day.error());
    // Since only canonical names are accepted, no two names can fill the same day.
    days[*number] = std::move(*day);
  }
  return days;
}

Result<Lifetime> deserialize_lifetime(const Json& value) {
  constexpr const char* kRecord = "struct Lifetime";
  if (!value.is_object()) return fail("invalid type: expected struct Lifetime");
  Lifetime l;
  for (auto [key, field] : {std::pair{"count", &l.count}, {"texts", &l.texts},
                            {"dictations", &l.dictations}}) {
    auto n = read_count(value, key, kRecord);
    if (!n) return fail(n.error());
    *field = *n;
  }
  auto first = read_count(value, "firstDay", kRecord);
  if (!first) return fail(first.error());
  // The cast cannot truncate: `read_count` already refused values above 32 bits.
  l.first_day = static_cast<std::uint32_t>(*first);
  auto seconds = read_seconds(value, kRecord);
  if (!seconds) return fail(seconds.error());
  l.seconds_saved = *seconds;
  return l;
}

Json serialize_days(const Days& days) {
  Json out = Json::object();
  for (const auto& [number, day] : days) {
    Json texts = Json::object();
    for (const auto& [skill, n] : day.texts) texts[skill] = clamp32(n);
    // `std::to_string` writes the canonical form, so each name reads back through `day_key`.
    out[std::to_string(number)] = {{"texts", texts},
                                   {"dictations", clamp32(day.dictations)},
                                   {"local", clamp32(day.local)},
                                   {"cloud", clamp32(day.cloud)},
                                   {"secondsSaved", day.seconds_saved}};
  }
  return out;
}

Json serialize_lifetime(const Lifetime& l) {
  return {{"count", clamp32(l.count)},
          {"texts", clamp32(l.texts)},
          {"dictations", clamp32(l.dictations)},
          {"secondsSaved", l.seconds_saved},
          {"firstDay", l.first_day}};
}

Stats::Stats(platform::KvStores& stores, Emit emit, std::function<void()> show_toast_popup,
             Clock clock)
    : stores_(stores), emit_(std::move(emit)), show_toast_popup_(std::move(show_toast_popup)),
      clock_(std::move(clock)) {}

Days Stats::load_days() const {
  std::lock_guard lock(stats_lock_);
  return counts_locked().days;
}

// A last save of counts that an earlier save could not store.
Stats::~Stats() { flush(); }

// What the file holds, or the counts that it could not take yet.
Stats::Counts Stats::counts_locked() const {
  // Unsaved counts came from the file and hold every later record, so they are newer than what the
  // file holds.
  if (unsaved_) return *unsaved_;
  Counts counts;
  auto store = stores_.open("stats.json");
  if (!store) {
    // Flagged so that the next save that can open the store first moves its old content aside.
    counts.unreadable = true;
    return counts;
  }
  // A missing key leaves no days or no lifetime; only a value that fails to read marks the record
  // unreadable.
  if (auto value = (*store)->get("days")) {
    if (auto read = deserialize_days(*value)) {
      counts.days = std::move(*read);
    } else {
      counts.unreadable = true;
    }
  }
  if (auto value = (*store)->get("lifetime")) {
    if (auto read = deserialize_lifetime(*value)) {
      counts.lifetime = *read;
    } else {
      counts.unreadable = true;
    }
  }
  return counts;
}

void Stats::record_usage(const Usage& usage, bool cloud) {
  std::lock_guard lock(stats_lock_);
  const std::uint32_t today = day_number(clock_());
  Counts counts = counts_locked();
  Days& days = counts.days;
  // Pruned before today is added, so the saved map never grows past the kept window.
  std::erase_if(days, [&](const auto& entry) { return age(today, entry.first) >= kKeptDays; });

  Day& day = days[today];
  // Words count as seconds saved: one per word for a rewrite or a dictation, three for a new text.
  // A 120-word rewrite adds 120, a 120-word new text 360. `delta` then carries exactly that
  // addition to the lifetime total.
  const double before = day.seconds_saved;
  bool is_dictation = false;
  std::visit(
      [&](const auto& u) {
        using U = std::decay_t<decltype(u)>;
        if constexpr (std::is_same_v<U, Rewrite>) {
          bump(day.texts[u.skill]);
          day.seconds_saved = static_cast<double>(u.words) + day.seconds_saved;
        } else if constexpr (std::is_same_v<U, NewText>) {
          bump(day.texts[u.skill]);
          day.seconds_saved = static_cast<double>(u.words) * 3.0 + day.seconds_saved;
        } else {
          is_dictation = true;
          bump(day.dictations);
          day.seconds_saved = static_cast<double>(u.words) + day.seconds_saved;
        }
      },
      usage);
  const double delta = day.seconds_saved - before;
  bump(cloud ? day.cloud : day.local);

  if (!counts.lifetime) {
    // The first record ever: one use, counted as a text or a dictation, starting today. No
    // milestone is possible here, as the smallest is 10.
    counts.lifetime = Lifetime{1, is_dictation ? 0u : 1u, is_dictation ? 1u : 0u, delta, today};
  } else {
    Lifetime& lifetime = *counts.lifetime;
    // A lifetime read back with a zero count, for example with the key missing, takes today as its
    // first day.
    if (lifetime.count == 0) lifetime.first_day = today;
    bump(lifetime.count);
    bump(is_dictation ? lifetime.dictations : lifetime.texts);
    lifetime.seconds_saved += delta;
    if (is_milestone(lifetime.count)) {
      std::lock_guard milestone(milestone_lock_);
      // A later milestone replaces one not yet shown. `since_ms` is the start of the first day:
      // day 19700 gives 1,702,080,000,000 ms.
      pending_ = Milestone{static_cast<std::uint32_t>(lifetime.count),
                           minutes_from_seconds(lifetime.seconds_saved),
                           static_cast<std::uint64_t>(lifetime.first_day) * 86400000u};
    }
  }
  // The home page reloads on this event, so it is only worth sending once the file holds it.
  if (save_locked(std::move(counts))) emit_("main", "stats-changed", OrderedJson(nullptr));
}

void Stats::flush() {
  std::lock_guard lock(stats_lock_);
  // Does nothing when every record has already been saved.
  if (unsaved_) (void)save_locked(*unsaved_);
}

// On failure the counts stay here, for the next record or `flush` to save.
bool Stats::save_locked(Counts counts) {
  auto saved = [&]() -> Status {
    auto store = stores_.open("stats.json");
    if (!store) return fail(store.error());
    // A record this program cannot read is kept aside, never silently overwritten.
    if (counts.unreadable) {
      // If the move fails, the counts are kept still flagged unreadable, so the next save tries
      // the move again.
      if (auto moved = (*store)->move_aside(); !moved) return moved;
      // Cleared so that counts kept after a failed write do not move the aside copy out a second
      // time.
      counts.unreadable = false;
    }
    // The lifetime is always set here: `record_usage` fills it before saving, and `unsaved_` only
    // ever holds counts passed in from there.
    return (*store)->put({{"days", serialize_days(counts.days)},
                          {"lifetime", serialize_lifetime(*counts.lifetime)}});
  }();
  if (!saved) {
    diag::line("Statistiques : enregistrement impossible, gardées pour plus tard ({})", saved.error());
    unsaved_ = std::move(counts);
    return false;
  }
  // Reads go back to the file once it holds everything.
  unsaved_.reset();
  return true;
}

OrderedJson Stats::usage_week() const {
  const std::uint32_t today = day_number(clock_());
  Counts counts;
  {
    std::lock_guard lock(stats_lock_);
    // The counts are copied under the lock and summed outside it; days outside the week are
    // skipped, not erased.
    counts = counts_locked();
  }
  const Days& days = counts.days;
  const Lifetime lifetime = counts.lifetime.value_or(Lifetime{});
  std::map<std::string, std::uint64_t> by_skill;
  std::uint64_t dictations = 0, local = 0, cloud = 0;
  double seconds = 0;
  for (const auto& [number, day] : days) {
    if (age(today, number) >= kWeekDays) continue;
    for (const auto& [skill, n] : day.texts) by_skill[skill] += n;
    dictations += day.dictations;
    local += day.local;
    cloud += day.cloud;
    seconds += day.seconds_saved;
  }
  std::uint64_t texts = 0;
  OrderedJson skills = OrderedJson::object();
  for (const auto& [skill, n] : by_skill) {
    texts += n;
    skills[skill] = clamp32(n);
  }
  OrderedJson share = nullptr;
  // A rounded percentage of local uses: 2 local and 1 cloud give (200 + 1) / 3 = 67. With no uses
  // the share is null, not 0.
  if (local + cloud > 0) share = (100 * local + (local + cloud) / 2) / (local + cloud);
  OrderedJson week = OrderedJson::object();
  week["texts"] = clamp32(texts);
  week["dictations"] = clamp32(dictations);
  week["minutesSaved"] = minutes_from_seconds(seconds);
  week["localShare"] = share;
  week["bySkill"] = skills;
  week["lifetimeTexts"] = clamp32(lifetime.texts);
  week["lifetimeDictations"] = clamp32(lifetime.dictations);
  return week;
}

std::optional<Milestone> Stats::pending_milestone() const {
  // Only reads the milestone; it stays pending until the toast takes it.
  std::lock_guard lock(milestone_lock_);
  return pending_;
}

void Stats::show_milestone_toast() {
  std::optional<Milestone> milestone;
  {
    std::lock_guard lock(milestone_lock_);
    // Taking the milestone leaves none pending, so each one is emitted at most once. The lock is
    // released before the emit and the popup callback run.
    milestone.swap(pending_);
  }
  if (!milestone) return;
  OrderedJson payload = OrderedJson::object();
  payload["count"] = milestone->count;
  payload["minutesSaved"] = milestone->minutes_saved;
  payload["sinceMs"] = milestone->since_ms;
  // The page turns to the toast while its window is still hidden: shown first, the window
  // draws the bar it last held at the toast's size, and under a compositor the bar's card
  // then stays in the toast's clear margin (the web view paints nothing over it there).
  emit_("popup", "sorvel-toast", payload);
  if (show_toast_popup_) show_toast_popup_();
}

}  // namespace sorvel::stats
