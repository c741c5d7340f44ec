// The statistics file, through the store and the statistics as the program uses them: the
// home page's week, then one recorded use. What reads is written back in a form that reads
// the same; whatever does not read is kept, byte for byte, beside the new file.
#include <chrono>

#include "base/files.hpp"
#include "base/json.hpp"
#include "stats/stats.hpp"
#include "support/fuzz.hpp"

using namespace sorvel;

namespace {

// The record of the file's text, or nothing when the statistics would not read it.
std::optional<std::pair<Json, Json>> readable_record(std::string_view text) {
  auto file = parse_json(text);
  if (!file || !file->is_object()) return std::nullopt;
  std::pair<Json, Json> record{Json::object(), Json::object()};
  if (auto days = file->find("days"); days != file->end()) {
    auto read = stats::deserialize_days(*days);
    if (!read) return std::nullopt;
    record.first = stats::serialize_days(*read);
  }
  if (auto lifetime = file->find("lifetime"); lifetime != file->end()) {
    auto read = stats::deserialize_lifetime(*lifetime);
    if (!read) return std::nullopt;
    record.second = stats::serialize_lifetime(*read);
  }
  return record;
}

void check_round_trip(const std::pair<Json, Json>& record) {
  auto days = stats::deserialize_days(record.first);
  fuzz::check(days.has_value(), "les jours écrits se relisent");
  fuzz::check(stats::serialize_days(*days) == record.first, "les jours relus sont ceux écrits");
  if (record.second.empty()) return;
  auto text = parse_json(dump_json(record.second, 2));
  fuzz::check(text.has_value(), "le cumul écrit est du JSON");
  auto lifetime = stats::deserialize_lifetime(*text);
  fuzz::check(lifetime.has_value(), "le cumul écrit se relit");
  fuzz::check(stats::serialize_lifetime(*lifetime) == record.second, "le cumul relu est celui écrit");
}

}  // namespace

SORVEL_FUZZ_TARGET {
  const std::string_view text = fuzz::as_text(data, size);
  const auto record = readable_record(text);
  if (record) check_round_trip(*record);

  const auto& folder = fuzz::scratch_folder();
  fuzz::check(files::write_atomic(folder / "stats.json", std::string(text), 0600).has_value(),
              "fichier d'entrée écrit");
  platform::KvStores stores(folder);
  const auto now = std::chrono::system_clock::time_point(std::chrono::hours(24 * 20000 + 12));
  stats::Stats stats(stores, [](auto, auto, auto) {}, [] {}, [now] { return now; });
  (void)stats.usage_week();
  stats.record_usage(stats::Rewrite{"corriger", 3}, false);

  auto after = files::read(folder / "stats.json");
  fuzz::check(after.has_value() && readable_record(*after).has_value(), "le fichier écrit se relit");
  if (!record) {
    auto aside = files::read(folder / "stats.json.illisible");
    fuzz::check(aside.has_value() && *aside == text, "le fichier illisible est gardé tel quel");
  }
  return 0;
}
