/*
 * Checks the incremental SHA-256 hasher against fixed digests, shows that splitting the input into
 * blocks leaves the digest unchanged, and tests random_bytes and to_hex.
 */
#include "base/crypto.hpp"

#include <gtest/gtest.h>

#include <string>

namespace sorvel::platform {
namespace {

// Hashes the whole text in one update.
std::string sha256_hex(std::string_view text) {
  Sha256 sha;
  sha.update(text);
  return to_hex(sha.finish());
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Sha256, BlocksOfAnySizeGiveTheDigestOfTheWhole) {
  // One million "a", fed in uneven blocks that cross the 64-byte block boundaries.
  Sha256 sha;
  // 997 is not a multiple of 64, so the updates straddle block edges. 1003 updates feed 999,991
  // bytes, and a final tail of 9 completes the million.
  const std::string block(997, 'a');
  std::size_t fed = 0;
  while (fed + block.size() <= 1'000'000) {
    sha.update(block);
    fed += block.size();
  }
  sha.update(std::string(1'000'000 - fed, 'a'));
  EXPECT_EQ(to_hex(sha.finish()),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

TEST(RandomBytes, HaveTheAskedLengthAndDiffer) {
  auto a = random_bytes(24);
  auto b = random_bytes(24);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 24u);
  EXPECT_NE(*a, *b);
  // The length is passed, so the leading zero byte is kept and shows as "00".
  EXPECT_EQ(to_hex(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
}

}  // namespace
}  // namespace sorvel::platform
