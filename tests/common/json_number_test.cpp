/*
 * Pins how JsonNumberTo turns a double into an integer type: truncate toward zero, then keep the
 * low bits that fit the target width, with NaN and infinity giving zero.
 */
#include "common/json_number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace common {
namespace {

TEST(JsonNumberTo, TruncatesTowardZeroAndKeepsLowBits) {
  EXPECT_EQ(JsonNumberTo<std::int32_t>(12.9), 12);
  EXPECT_EQ(JsonNumberTo<std::int32_t>(-12.9), -12);
  // 300 minus 256 leaves 44, and 70000 minus 65536 leaves 4464.
  EXPECT_EQ(JsonNumberTo<std::uint8_t>(300), 44);
  EXPECT_EQ(JsonNumberTo<std::int16_t>(70000), 4464);
  EXPECT_EQ(JsonNumberTo<std::int16_t>(-1), -1);
  EXPECT_EQ(JsonNumberTo<std::uint32_t>(-1), 4294967295u);
  // 2^53 + 1 has no double of its own, so the literal is already 2^53 before any conversion.
  EXPECT_EQ(JsonNumberTo<std::int64_t>(9007199254740993.0), 9007199254740992LL);
}

TEST(JsonNumberTo, OutOfRangeAndNonFiniteAreDefined) {
  EXPECT_EQ(JsonNumberTo<std::int64_t>(std::nan("")), 0);
  EXPECT_EQ(JsonNumberTo<std::int64_t>(std::numeric_limits<double>::infinity()), 0);
  // 2^64 + 2^12 keeps only the 2^12 bit.
  EXPECT_EQ(JsonNumberTo<std::int64_t>(18446744073709551616.0 + 4096.0), 4096);
  // 2^63 wraps to the smallest signed value.
  EXPECT_EQ(JsonNumberTo<std::int64_t>(9223372036854775808.0),
            std::numeric_limits<std::int64_t>::min());
  // The low 32 bits of -2^63 are all zero, so the int32 result is 0.
  EXPECT_EQ(JsonNumberTo<std::int32_t>(-9223372036854775808.0), 0);
  EXPECT_EQ(JsonNumberTo<std::int32_t>(1e300), 0);
}

}  // namespace
}  // namespace common
