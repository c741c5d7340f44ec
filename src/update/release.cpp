/*
 * Produces a signed release: `make_release` checks the version string, packs the folder, signs the
 * package bytes with Ed25519 and pairs them with the manifest from `manifest_text`. A bad version
 * fails before any packing work.
 */
#include "update/release.hpp"

#include <chrono>

#include <fmt/chrono.h>

#include "base/base64.hpp"
#include "base/json.hpp"
#include "update/signature.hpp"
#include "update/update_package.hpp"
#include "update/updater.hpp"
#include "update/version.hpp"

namespace sorvel::platform {

std::string manifest_text(std::string_view version, std::string_view url, std::string_view signature) {
  OrderedJson entry;
  entry["url"] = url;
  entry["signature"] = base64_encode(signature);
  OrderedJson manifest;
  manifest["version"] = version;
  manifest["notes"] = "";
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  // The publication time is the current UTC time floored to whole seconds, in ISO 8601 form ending
  // in "Z".
  manifest["pub_date"] = fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", now);
  // The entry sits under this build's platform key; its signature covers the package bytes exactly
  // as returned in `Release::package`.
  manifest["platforms"][std::string(kUpdatePlatform)] = entry;
  return dump_json(manifest, 2) + "\n";
}

Result<Release> make_release(const std::filesystem::path& folder, std::string_view version,
                             std::string_view private_key_pem, std::string_view package_url) {
  if (auto parsed = parse_version(version); !parsed) return fail(parsed.error());
  auto package = make_package(folder, version);
  if (!package) return fail(package.error());
  auto signature = sign_ed25519(private_key_pem, *package);
  if (!signature) return fail(signature.error());
  return Release{std::move(*package), manifest_text(version, package_url, *signature)};
}

}  // namespace sorvel::platform
