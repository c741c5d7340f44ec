#pragma once
// The updater: reads the update manifest ("latest.json"), downloads the package it names for
// this platform, checks the package's Ed25519 signature against the built-in public key, and
// installs it into the installed layout. Every transfer is bounded (connect time-out, stall
// limit, size cap), so a stalled server never holds a caller for good. An `Updater` is built
// per cycle and used by one thread at a time.
//
// The manifest:
//   {"version": "0.4.0", "notes": "…", "pub_date": "2026-…",
//    "platforms": {"linux-x86_64": {"url": "https://…/sorvel-0.4.0.tar.gz",
//                                    "signature": "<Base64 of the 64 signature bytes>"}}}

#include <chrono>
#include <cstddef>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "update/installed_layout.hpp"
#include "update/signature.hpp"
#include "update/version.hpp"

namespace sorvel::platform {

inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // the manifest's address (the first one is used)
  std::string pubkey;                  // Base64 of the 32 key bytes
  std::string running_version;
  std::size_t manifest_limit = 64 * 1024;
  std::size_t package_limit = 512u * 1024 * 1024;
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(15)};
  std::chrono::seconds stall_timeout{60};  // no byte for this long fails the transfer
};

// The manifest's entry for this platform.
struct UpdateRecord {
  std::string version;
  std::string url;
  std::string signature;  // the 64 raw bytes
};

// Reads a manifest; the entry for `platform`. Strict: duplicate keys and wrong types are
// errors naming the key.
[[nodiscard]] Result<UpdateRecord> parse_manifest(std::string_view text, std::string_view platform = kUpdatePlatform);

class Updater {
 public:
  // Fails without an endpoint, with a key that does not read, or a running version that does
  // not parse.
  [[nodiscard]] static Result<Updater> build(UpdaterConfig config);

  // The published version when it is newer than the running one.
  [[nodiscard]] Result<std::optional<UpdateRecord>> check(std::stop_token stop = {}) const;

  // The package bytes, once they pass `verify`.
  [[nodiscard]] Result<std::string> download(const UpdateRecord& update, std::stop_token stop = {}) const;

  // The signature matches, the package holds the version folder the record names, and that
  // version is newer than the running one.
  [[nodiscard]] Status verify(const UpdateRecord& update, std::string_view package) const;

  // Verifies again, then unpacks the package into `layout` and points `current` at it.
  [[nodiscard]] Status install(const UpdateRecord& update, std::string_view package, const InstalledLayout& layout) const;

 private:
  Updater(UpdaterConfig config, Ed25519PublicKey key, Version running)
      : config_(std::move(config)), key_(key), running_(std::move(running)) {}
  [[nodiscard]] Result<std::string> fetch(const std::string& url, std::size_t limit, std::string_view what,
                            std::stop_token stop) const;

  UpdaterConfig config_;
  Ed25519PublicKey key_;
  Version running_;
};

}  // namespace sorvel::platform
