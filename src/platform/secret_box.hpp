#pragma once
// Secrets at rest. A secret is written to files only in sealed form: AES-256-GCM under a key
// of 32 random bytes, kept in the user's Secret Service when one answers on the session bus,
// otherwise in a file that only the user can read (0600). The sealed form carries a marker
// prefix, so a plain value written by an older version is still read as it stands.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace sorvel::platform {

class SecretBox {
 public:
  // `key_file`: where the key is kept when no Secret Service answers.
  explicit SecretBox(std::filesystem::path key_file);

  // The sealed form of `plain`; an empty text stays empty (there is nothing to protect).
  [[nodiscard]] Result<std::string> seal(std::string_view plain);

  // The plain text behind `stored`. A value without the marker is plain already and comes
  // back unchanged; a sealed value that cannot be opened (lost key) is an error.
  [[nodiscard]] Result<std::string> unseal(std::string_view stored);

  static bool is_sealed(std::string_view stored);

 private:
  [[nodiscard]] Result<std::string> key(bool create);

  std::mutex mutex_;
  std::filesystem::path key_file_;
  std::optional<std::string> key_;
  // The Secret Service was asked once and had no key: each look-up may take seconds, so it is
  // not asked again in this process.
  bool keyring_missed_ = false;
};

}  // namespace sorvel::platform
