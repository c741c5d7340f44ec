#pragma once
// SHA-256 and random bytes, on OpenSSL's libcrypto.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace sorvel::platform {

// Incremental SHA-256 (FIPS 180-4): feed blocks with `update`, then `finish` once.
class Sha256 {
 public:
  using Digest = std::array<std::uint8_t, 32>;

  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// `size` bytes from the system-seeded cryptographically secure generator.
[[nodiscard]] Result<std::string> random_bytes(std::size_t size);

// Lower-case hexadecimal, two characters per byte.
std::string to_hex(std::string_view bytes);
std::string to_hex(const Sha256::Digest& digest);

}  // namespace sorvel::platform
