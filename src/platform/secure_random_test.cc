/*
 * Checks random output for repeats and unfilled stretches, and the UUID text at both extreme
 * inputs, where the forced bits show.
 */
#include "platform/secure_random.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vornek {
namespace {

TEST(SecureRandom, DeliversDistinctBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto bytes = randomBytes(16);
    ASSERT_TRUE(bytes.has_value());
    ASSERT_EQ(bytes->size(), 16u);
    seen.emplace(bytes->begin(), bytes->end());
  }
  EXPECT_EQ(seen.size(), 50u);
  EXPECT_TRUE(randomBytes(0).has_value());
  // Starts zeroed, so a fill that stopped 64 or more bytes short would fail the count below.
  uint8_t big[4096] = {};
  ASSERT_TRUE(secureRandomBytes(big, sizeof big));
  int zeros = 0;
  for (uint8_t b : big) zeros += b == 0;
  EXPECT_LT(zeros, 64);  // about 16 expected
}

TEST(SecureRandom, UuidTextCarriesVersionAndVariant) {
  const uint8_t ones[16] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                            0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  // Byte 6 becomes 0x0F | 0x40 = 0x4F, byte 8 0x3F | 0x80 = 0xBF.
  EXPECT_EQ(uuidV4Text(ones), "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF");
  const uint8_t zeros[16] = {};
  EXPECT_EQ(uuidV4Text(zeros), "00000000-0000-4000-8000-000000000000");
}

}  // namespace
}  // namespace vornek
