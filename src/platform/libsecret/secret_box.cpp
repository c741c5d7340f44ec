/*
 * Seals settings secrets with AES-256-GCM under a 32-byte key and opens them again. The key is
 * looked for first in the cached copy, then in the desktop keyring through libsecret, then in a
 * key file. On the first seal with no key found, a fresh one is created and stored in the keyring
 * when it accepts it, otherwise written to the file with mode 0600. A sealed value is the marker
 * followed by base64 of nonce, cipher text and tag. seal and unseal hold the object's mutex while
 * they use the cached keys, and a missed keyring lookup is not repeated until kKeyringRetry has
 * passed on the injected clock.
 */
#include "platform/secret_box.hpp"

#include <libsecret/secret.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/base64.hpp"
#include "base/files.hpp"

namespace sorvel::platform {
namespace {

// Tells sealed values from plain ones; is_sealed and unseal both rely on it.
constexpr std::string_view kMarker = "sorvel-secret:v1:";
// AES-256 key, 96-bit GCM nonce and full 128-bit tag, so a blob is 28 bytes longer than its plain
// text.
constexpr std::size_t kKeyBytes = 32, kNonceBytes = 12, kTagBytes = 16;

// Entries are found by the single attribute "purpose"; the entry with a null name ends libsecret's
// attribute list.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "io.sorvel.desktop.SettingsKey", SECRET_SCHEMA_NONE,
      {{"purpose", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}}};
  return &s;
}

// The Secret Service is asked only when a session bus is there, and never waited on for long:
// a locked keyring may want to prompt, which nobody would answer.
template <class Fn>
auto with_deadline(Fn fn) {
  GCancellable* cancel = g_cancellable_new();
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  // Cancels `cancel` if fn has not finished within 3 seconds. Setting `done` under the mutex keeps
  // the watchdog from cancelling after fn has returned.
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(3), [&] { return done; })) {
      g_cancellable_cancel(cancel);
    }
  });
  auto result = fn(cancel);
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_all();
  // Joined before the unref, because the watchdog may still be using `cancel` until it wakes.
  watchdog.join();
  g_object_unref(cancel);
  return result;
}

// An unset or empty address counts as no bus, so the keyring is skipped without any call.
bool bus_present() {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return bus != nullptr && *bus != '\0';
}

std::optional<std::string> keyring_lookup() {
  if (!bus_present()) return std::nullopt;
  return with_deadline([](GCancellable* cancel) -> std::optional<std::string> {
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(schema(), cancel, &error, "purpose", "settings-key",
                                               nullptr);
    // The error is freed and not reported. A missing entry, a cancel by the watchdog and a bus
    // failure all end as none.
    if (error != nullptr) g_error_free(error);
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    secret_password_free(value);
    // The keyring holds the key as base64 text; text that does not decode counts as no key.
    auto decoded = base64_decode(text);
    return decoded ? std::optional<std::string>(std::move(*decoded)) : std::nullopt;
  });
}

bool keyring_store(const std::string& key) {
  if (!bus_present()) return false;
  return with_deadline([&](GCancellable* cancel) {
    GError* error = nullptr;
    std::string encoded = base64_encode(key);
    // Stored under the same "purpose" attribute that keyring_lookup searches.
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT,
                                             "sorvel : clé des réglages", encoded.c_str(), cancel,
                                             &error, "purpose", "settings-key", nullptr);
    if (error != nullptr) g_error_free(error);
    return ok == TRUE;
  });
}

// The plain text of `blob` (nonce, cipher text, tag) under `key`; nothing when it does not open.
std::optional<std::string> open_with(const std::string& key, const std::string& blob) {
  const auto* in = reinterpret_cast<const unsigned char*>(blob.data());
  // unseal has already checked that the blob holds at least nonce and tag, so n cannot wrap. The
  // blob is 12 nonce bytes, then n cipher bytes, then 16 tag bytes.
  const std::size_t n = blob.size() - kNonceBytes - kTagBytes;
  std::string plain(n, '\0');
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, ok = 1;
  // The first 12 bytes of the blob are the IV; GCM's default IV length is 12, so no length is set.
  ok &= EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(key.data()), in);
  ok &= EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(plain.data()), &len,
                          in + kNonceBytes, static_cast<int>(n));
  // The expected tag must be set before the final step, which is where GCM checks it.
  ok &= EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagBytes,
                            const_cast<unsigned char*>(in + kNonceBytes + n));
  // A wrong key or an altered blob fails here, and the partly written plain text is dropped.
  int final_ok = EVP_DecryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(plain.data()) + len,
                                     &len);
  EVP_CIPHER_CTX_free(ctx);
  if (ok != 1 || final_ok != 1) return std::nullopt;
  return plain;
}

}  // namespace

// The libsecret-backed keyring; a SecretBox is built with whichever Keyring it is given.
Keyring secret_service() { return Keyring{keyring_lookup, keyring_store}; }

SecretBox::SecretBox(std::filesystem::path key_file, Keyring keyring, Clock clock)
    : key_file_(std::move(key_file)), keyring_(std::move(keyring)), clock_(std::move(clock)) {}

bool SecretBox::is_sealed(std::string_view stored) { return stored.starts_with(kMarker); }

// A found key stays cached in keyring_key_. After a miss (no bus, no entry, wrong size), it gives
// none without asking the keyring again until kKeyringRetry has passed since that miss.
std::optional<std::string> SecretBox::keyring_key() {
  if (keyring_key_) return keyring_key_;
  const auto now = clock_();
  if (keyring_missed_ && now - *keyring_missed_ < kKeyringRetry) return std::nullopt;
  // Only a 32-byte value is used; any other size counts as a miss.
  if (auto k = keyring_.lookup(); k && k->size() == kKeyBytes) {
    keyring_missed_.reset();
    return keyring_key_ = *k;
  }
  keyring_missed_ = now;
  return std::nullopt;
}

std::optional<std::string> SecretBox::file_key() const {
  auto bytes = files::read(key_file_);
  if (!bytes || bytes->size() != kKeyBytes) return std::nullopt;
  return std::move(*bytes);
}

// The first key found (cached, keyring, then file) is cached in key_. Only with `create` is a
// fresh random key made when none is found.
Result<std::string> SecretBox::key(bool create) {
  if (key_) return *key_;
  if (auto k = keyring_key()) return *(key_ = *k);
  if (auto k = file_key()) return *(key_ = *k);
  if (!create) return fail("clé des secrets introuvable");
  std::string fresh(kKeyBytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(fresh.data()), kKeyBytes) != 1) {
    return fail("générateur aléatoire indisponible");
  }
  // The fresh key goes to the keyring when it accepts it, and to the file only otherwise. A key
  // kept in the keyring is not also written to the file here.
  if (keyring_.store(fresh)) {
    keyring_key_ = fresh;
  } else if (auto written = files::write_atomic(key_file_, fresh, 0600); !written) {
    return fail(written.error());
  }
  return *(key_ = fresh);
}

Result<std::string> SecretBox::seal(std::string_view plain) {
  // Empty text gives an empty string with no key needed; unseal returns it unchanged, as it has no
  // marker.
  if (plain.empty()) return std::string();
  std::lock_guard lock(mutex_);
  auto k = key(true);
  if (!k) return fail(k.error());
  // Nonce, then cipher text of the same length as the plain text (GCM adds no padding), then tag.
  std::string blob(kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(blob.data());
  if (RAND_bytes(out, kNonceBytes) != 1) return fail("générateur aléatoire indisponible");
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, ok = 1;
  ok &= EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(k->data()), out);
  ok &= EVP_EncryptUpdate(ctx, out + kNonceBytes, &len,
                          reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size()));
  // GCM writes nothing here. The tag is read afterwards into the last 16 bytes.
  ok &= EVP_EncryptFinal_ex(ctx, out + kNonceBytes + len, &len);
  ok &= EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagBytes,
                            out + kNonceBytes + plain.size());
  EVP_CIPHER_CTX_free(ctx);
  if (ok != 1) return fail("chiffrement impossible");
  return std::string(kMarker) + base64_encode(blob);
}

Result<std::string> SecretBox::unseal(std::string_view stored) {
  // A value without the marker is returned as it is.
  if (!is_sealed(stored)) return std::string(stored);
  auto blob = base64_decode(stored.substr(kMarker.size()));
  // Also guarantees open_with the length its arithmetic needs.
  if (!blob || blob->size() < kNonceBytes + kTagBytes) return fail("secret illisible");
  std::lock_guard lock(mutex_);
  // Every load of the settings opens the token: the key in use is tried first, and the key
  // file is read only when no key known so far opens it.
  bool any_key = false;
  // any_key records whether some key was tried, so the error can tell an unreadable secret from a
  // missing key.
  auto open = [&](const std::optional<std::string>& k) -> std::optional<std::string> {
    if (!k) return std::nullopt;
    any_key = true;
    return open_with(*k, *blob);
  };
  if (auto plain = open(key_)) return std::move(*plain);
  // May give none while the keyring retry delay runs, leaving the file key to try.
  if (auto plain = open(keyring_key())) return std::move(*plain);
  if (auto plain = open(file_key())) return std::move(*plain);
  return fail(any_key ? "secret illisible" : "clé des secrets introuvable");
}

}  // namespace sorvel::platform
