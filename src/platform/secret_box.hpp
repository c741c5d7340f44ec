#pragma once
// Secrets at rest. A secret is written to files only in sealed form: AES-256-GCM under a key
// of 32 random bytes, kept in the user's Secret Service when one answers on the session bus,
// otherwise in a file that only the user can read (0600). The sealed form carries a marker
// prefix, so a plain value written by an older version is still read as it stands.
// A session where the keyring did not answer keeps its new key in the file, so a sealed value
// is opened with every key there is: the keyring's and the file's.

#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace sorvel::platform {

// Where the key is kept when a keyring answers.
struct Keyring {
  // The stored key; nothing when there is none or the keyring does not answer.
  std::function<std::optional<std::string>()> lookup;
  // False when the keyring does not answer or refuses it.
  std::function<bool(const std::string& key)> store;
};

// The user's Secret Service on the session bus, each call bounded to a few seconds.
Keyring secret_service();

class SecretBox {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // A keyring that had no key is asked again at a later need, but not before this long: each
  // look-up may wait seconds for an answer.
  static constexpr std::chrono::seconds kKeyringRetry{15};

  // `key_file`: where the key is kept when the keyring does not answer.
  explicit SecretBox(std::filesystem::path key_file, Keyring keyring = secret_service(),
                     Clock clock = [] { return std::chrono::steady_clock::now(); });

  // The sealed form of `plain`; an empty text stays empty (there is nothing to protect).
  [[nodiscard]] Result<std::string> seal(std::string_view plain);

  // The plain text behind `stored`. A value without the marker is plain already and comes
  // back unchanged; a sealed value that cannot be opened (lost key) is an error.
  [[nodiscard]] Result<std::string> unseal(std::string_view stored);

  static bool is_sealed(std::string_view stored);

 private:
  // The key that seals; made when `create` and there is none yet.
  [[nodiscard]] Result<std::string> key(bool create);
  std::optional<std::string> keyring_key();
  std::optional<std::string> file_key() const;

  std::mutex mutex_;
  std::filesystem::path key_file_;
  Keyring keyring_;
  std::optional<std::string> key_;
  std::optional<std::string> keyring_key_;
  Clock clock_;
  // When the keyring last had no key (it was locked, or slow to answer), if it has not had one
  // since: it is not asked again before `kKeyringRetry` has passed.
  std::optional<std::chrono::steady_clock::time_point> keyring_missed_;
};

}  // namespace sorvel::platform
