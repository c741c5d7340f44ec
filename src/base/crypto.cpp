/*
 * SHA-256 hashing and random bytes over OpenSSL's EVP interface, plus lower-case hex for both.
 * Sha256 keeps its digest context behind an opaque State, created and initialised in the
 * constructor and freed in the destructor; update may be called any number of times before a
 * single finish.
 */
#include "base/crypto.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>

namespace sorvel::platform {

// Keeps the OpenSSL type out of the header; the owning unique_ptr frees the struct, the destructor
// frees the context.
struct Sha256::State {
  EVP_MD_CTX* ctx = nullptr;
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  state_->ctx = EVP_MD_CTX_new();
  // Without a digest context nothing below could be trusted; this only fails when memory is
  // exhausted.
  if (state_->ctx == nullptr || EVP_DigestInit_ex(state_->ctx, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(state_->ctx); }

void Sha256::update(const void* data, std::size_t size) {
  // Empty input skips the call, so a null pointer with a zero size never reaches OpenSSL.
  if (size > 0) EVP_DigestUpdate(state_->ctx, data, size);
}

Sha256::Digest Sha256::finish() {
  Digest out{};
  unsigned int n = 0;
  // The written length is not used: the digest is always the 32 bytes of the array.
  EVP_DigestFinal_ex(state_->ctx, out.data(), &n);
  return out;
}

Result<std::string> random_bytes(std::size_t size) {
  std::string out(size, '\0');
  // A zero size returns an empty string without touching the generator.
  if (size > 0 &&
      RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(size)) != 1) {
    return fail("générateur aléatoire indisponible");
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    // High nibble first: the byte 0xA7 gives "a7", so the output has twice as many characters as
    // the input has bytes.
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

std::string to_hex(const Sha256::Digest& digest) {
  // A 32-byte digest gives 64 hex characters.
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace sorvel::platform
