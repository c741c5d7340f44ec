// The settings file as the store reads it: one object whose "settings" member is the record.
// A record that reads is written back in the program's own form, and that form reads back as
// the same record, so a save never turns a readable file into a damaged one.
#include "base/json.hpp"
#include "settings/settings.hpp"
#include "support/fuzz.hpp"

using namespace sorvel;

SORVEL_FUZZ_TARGET {
  const settings::BuildDefaults build{"https://nuage.invalid/v1", "jeton-de-construction"};
  auto file = parse_json(fuzz::as_text(data, size));
  if (!file || !file->is_object()) return 0;
  auto record = file->find("settings");
  if (record == file->end()) return 0;
  auto read = settings::read_settings(*record, build);
  if (!read) return 0;
  auto written = parse_json(dump_json(settings::settings_to_json(*read), 2));
  fuzz::check(written.has_value(), "le réglage écrit est du JSON");
  auto back = settings::read_settings(Json(std::move(*written)), build);
  fuzz::check(back.has_value(), "le réglage écrit se relit");
  fuzz::check(*back == *read, "le réglage relu est celui qui a été écrit");
  return 0;
}
