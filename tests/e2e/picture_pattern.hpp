#pragma once
// The picture that the picture-owning test program puts on the clipboard: as detailed as a
// screenshot (no flat colour that encodes at once), the same for the same size.

#include <cstdint>

namespace sorvel::testing {

inline std::uint8_t picture_channel(int x, int y, int channel) {
  // Small blocks of pseudo-random shades over gradients.
  std::uint32_t h = static_cast<std::uint32_t>((x / 3) * 73856093u) ^ static_cast<std::uint32_t>((y / 3) * 19349663u);
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  switch (channel) {
    case 0: return static_cast<std::uint8_t>((x + (h & 63)) & 255);
    case 1: return static_cast<std::uint8_t>((y + ((h >> 8) & 63)) & 255);
    default: return static_cast<std::uint8_t>(h >> 16);
  }
}

}  // namespace sorvel::testing
