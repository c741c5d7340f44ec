#pragma once
// Publishing side of updates: packs an installed version folder, signs the package with the
// publisher's Ed25519 private key, and writes the matching manifest. Used by the release tool
// and by the tests' update server. Stateless; any thread.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace sorvel::platform {

struct Release {
  std::string package;   // the archive's bytes
  std::string manifest;  // "latest.json"
};

// The manifest announcing `version` for this platform at `url`, with the Base64 signature.
std::string manifest_text(std::string_view version, std::string_view url, std::string_view signature);

// Packs `folder` as version `version`, signs it with `private_key_pem`, and describes it as
// published at `package_url`.
[[nodiscard]] Result<Release> make_release(const std::filesystem::path& folder, std::string_view version,
                             std::string_view private_key_pem, std::string_view package_url);

}  // namespace sorvel::platform
