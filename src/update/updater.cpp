/*
 * Checks for, fetches, verifies and installs updates. check fetches the manifest through fetch and
 * parse_manifest and returns the record only when its version is above the running one; download
 * fetches the package the record names and returns it only after verify; install verifies again
 * before handing the bytes to install_version. verify ties them together: the signature over the
 * exact package bytes, the version folder named inside the package, and the running version that
 * build parsed once.
 */
#include "update/updater.hpp"

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "update/update_package.hpp"

namespace sorvel::platform {
namespace {

// An absent optional member reads as an empty string; a present member that is not a string is an
// error either way.
Result<std::string> text_member(const Json& object, std::string_view key, bool required) {
  auto it = object.find(key);
  if (it == object.end()) {
    if (required) return fail(fmt::format("manifeste : « {} » manque", key));
    return std::string();
  }
  if (!it->is_string()) return fail("manifeste : " + wrong_field_type(key, "une chaîne", *it));
  return it->get<std::string>();
}

}  // namespace

Result<UpdateRecord> parse_manifest(std::string_view text, std::string_view platform) {
  // A repeated key is an error rather than resolved to one of its values.
  auto json = parse_json(text, /*refuse_duplicate_keys=*/true);
  if (!json) return fail("manifeste illisible : " + json.error());
  if (!json->is_object()) return fail("manifeste illisible : un objet est attendu");
  auto version = text_member(*json, "version", true);
  if (!version) return fail(version.error());
  if (auto parsed = parse_version(*version); !parsed) return fail("manifeste : " + parsed.error());
  // These members are only type-checked; their values are not kept.
  for (std::string_view key : {"notes", "pub_date"}) {
    if (auto ok = text_member(*json, key, false); !ok) return fail(ok.error());
  }
  auto platforms = json->find("platforms");
  if (platforms == json->end()) return fail("manifeste : « platforms » manque");
  if (!platforms->is_object()) return fail("manifeste : " + wrong_field_type("platforms", "un objet", *platforms));
  auto entry = platforms->find(platform);
  if (entry == platforms->end()) return fail(fmt::format("manifeste : aucune entrée pour « {} »", platform));
  if (!entry->is_object()) return fail("manifeste : " + wrong_field_type(platform, "un objet", *entry));
  auto url = text_member(*entry, "url", true);
  if (!url) return fail(url.error());
  auto signature = text_member(*entry, "signature", true);
  if (!signature) return fail(signature.error());
  auto raw = base64_decode(*signature);
  // Only the decoded length, 64 bytes, is checked here; whether the bytes sign the package is left
  // to verify.
  if (!raw || raw->size() != 64) return fail("manifeste : « signature » n'est pas une signature Ed25519 en Base64");
  return UpdateRecord{*version, *url, *raw};
}

Result<Updater> Updater::build(UpdaterConfig config) {
  // Only the first endpoint is ever used, so only it is checked.
  if (config.endpoints.empty() || config.endpoints.front().empty()) {
    return fail("aucune adresse de manifeste n'est configurée");
  }
  // An empty key gets its own message instead of a parse error from parse_public_key.
  if (config.pubkey.empty()) return fail("aucune clé publique n'est configurée");
  auto key = parse_public_key(config.pubkey);
  if (!key) return fail(key.error());
  auto running = parse_version(config.running_version);
  if (!running) return fail(running.error());
  return Updater(std::move(config), *key, *running);
}

Result<std::string> Updater::fetch(const std::string& url, std::size_t limit, std::string_view what,
                                   std::stop_token stop) const {
  HttpRequest request;
  request.url = url;
  request.connect_timeout = config_.connect_timeout;
  request.stall_timeout = config_.stall_timeout;
  request.stop = stop;
  // A fresh client for each call; the head callback records the status and lets the transfer go on
  // only for 200.
  HttpClient client;
  int status = 0;
  bool too_long = false;
  std::string body;
  auto sent = client.send(
      request, [&](const HttpHead& head) { return (status = head.status) == 200; },
      [&](std::string_view piece) {
        // A piece that would take the body past `limit` stops the transfer and flags the size:
        // with a 65536-byte limit and 65000 bytes held, a 1000-byte piece is refused; exactly
        // `limit` bytes pass.
        if (body.size() + piece.size() > limit) return !(too_long = true);
        body.append(piece);
        return true;
      });
  // Failures are reported in this order: the transfer itself, then the status, then the size.
  if (!sent) return fail(fmt::format("{} injoignable : {}", what, sent.error().text));
  if (status != 200) return fail(fmt::format("{} : réponse {}", what, status_text(status)));
  if (too_long) return fail(fmt::format("{} trop volumineux (plus de {} octets)", what, limit));
  return body;
}

Result<std::optional<UpdateRecord>> Updater::check(std::stop_token stop) const {
  auto text = fetch(config_.endpoints.front(), config_.manifest_limit, "manifeste", stop);
  if (!text) return fail(text.error());
  auto record = parse_manifest(*text);
  if (!record) return fail(record.error());
  // parse_manifest has already refused a version that does not parse; an equal version, build
  // metadata aside, gives no update.
  if (*parse_version(record->version) <= running_) return std::optional<UpdateRecord>();
  return std::optional<UpdateRecord>(std::move(*record));
}

Result<std::string> Updater::download(const UpdateRecord& update, std::stop_token stop) const {
  auto bytes = fetch(update.url, config_.package_limit, "paquet", stop);
  if (!bytes) return fail(bytes.error());
  // The bytes leave here only after verify has passed on them.
  if (auto ok = verify(update, *bytes); !ok) return fail(ok.error());
  return bytes;
}

Status Updater::verify(const UpdateRecord& update, std::string_view package) const {
  // The signature is checked first, so package_version only reads bytes signed with the configured
  // key.
  if (!verify_ed25519(key_, package, update.signature)) return fail("la signature du paquet ne correspond pas");
  auto inside = package_version(package);
  if (!inside) return fail(inside.error());
  // Compared as text: "1.2.0" inside and "1.2.0+b" in the manifest differ although they rank
  // equal.
  if (*inside != update.version) {
    return fail(fmt::format("le paquet contient la version {}, le manifeste annonce {}", *inside, update.version));
  }
  auto version = parse_version(*inside);
  if (!version) return fail("paquet : " + version.error());
  // A correctly signed but older or equal package is refused, so installing it cannot move back to
  // an earlier version.
  if (*version <= running_) {
    return fail(fmt::format("la version {} n'est pas plus récente que {}", *inside, config_.running_version));
  }
  return {};
}

Status Updater::install(const UpdateRecord& update, std::string_view package, const InstalledLayout& layout) const {
  // verify runs again because the bytes handed in need not be the ones download returned.
  if (auto ok = verify(update, package); !ok) return ok;
  return install_version(layout, update.version, package);
}

}  // namespace sorvel::platform
