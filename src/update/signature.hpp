#pragma once
// Ed25519 signatures, on OpenSSL's libcrypto. Update packages are signed with
// the publisher's private key; the program carries only the public key, written as the Base64
// text of its 32 raw bytes. Stateless; any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace sorvel::platform {

using Ed25519PublicKey = std::array<std::uint8_t, 32>;

// The key from its Base64 text (32 bytes once decoded).
[[nodiscard]] Result<Ed25519PublicKey> parse_public_key(std::string_view base64);

// Whether `signature` (64 raw bytes) is the key holder's signature of `message`.
bool verify_ed25519(const Ed25519PublicKey& key, std::string_view message, std::string_view signature);

// Signs `message` with a private key in PEM form (PKCS#8, as `openssl genpkey -algorithm
// ed25519` writes it): the 64 raw signature bytes.
[[nodiscard]] Result<std::string> sign_ed25519(std::string_view private_key_pem, std::string_view message);

// The Base64 public key of a PEM private key.
[[nodiscard]] Result<std::string> public_key_of(std::string_view private_key_pem);

// A fresh key pair: the private key in PEM form.
[[nodiscard]] Result<std::string> generate_ed25519_key();

}  // namespace sorvel::platform
