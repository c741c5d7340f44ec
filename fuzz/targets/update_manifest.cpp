// The update manifest: a manifest that reads gives an entry that, written back as a manifest,
// reads as the same entry (the signature's Base64 included).
#include "base/json.hpp"
#include "base/base64.hpp"
#include "support/fuzz.hpp"
#include "update/updater.hpp"

using namespace sorvel;

SORVEL_FUZZ_TARGET {
  auto record = platform::parse_manifest(fuzz::as_text(data, size));
  if (!record) return 0;
  fuzz::check(record->signature.size() == 64, "une signature Ed25519 a 64 octets");
  const Json manifest = {
      {"version", record->version},
      {"platforms",
       {{platform::kUpdatePlatform,
         {{"url", record->url}, {"signature", platform::base64_encode(record->signature)}}}}}};
  auto back = platform::parse_manifest(dump_json(manifest));
  fuzz::check(back.has_value(), "le manifeste réécrit se relit");
  fuzz::check(back->version == record->version && back->url == record->url &&
                  back->signature == record->signature,
              "le manifeste réécrit donne la même entrée");
  return 0;
}
