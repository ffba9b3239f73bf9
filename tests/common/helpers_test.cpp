/*
 * Checks the common helpers with table-driven cases: comma grouping of signed and unsigned 64-bit
 * numbers, plain 32-bit decimal, dash-separated lower-case hex, a CRC-32 hash checked against
 * zlib, IP text to bytes with a four-zero-byte fallback, and a stream writer that puts a type code
 * before a value's own encoding. Each table loop uses SCOPED_TRACE, so a failure names the case it
 * came from.
 */
#include "common/helpers.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace common {
namespace {

TEST(FormatWithComma, GroupsThreeDigitsFromTheRight) {
  struct Case {
    // The int64 minimum has no positive int64 counterpart, so that case catches grouping that
    // negates before formatting.
    std::int64_t n;
    const char* text;
  } cases[] = {
      {0, "0"},
      {7, "7"},
      {999, "999"},
      {1000, "1,000"},
      {-123, "-123"},
      {-1000, "-1,000"},
      {123456, "123,456"},
      {-123456, "-123,456"},
      {-1234567, "-1,234,567"},
      {std::numeric_limits<std::int64_t>::max(), "9,223,372,036,854,775,807"},
      {std::numeric_limits<std::int64_t>::min(), "-9,223,372,036,854,775,808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(FormatWithComma(c.n), c.text);
  }
}

TEST(UInt64ToString, GroupsLikeFormatWithComma) {
  EXPECT_EQ(UInt64ToString(0), "0");
  EXPECT_EQ(UInt64ToString(100), "100");
  EXPECT_EQ(UInt64ToString(1000000), "1,000,000");
  EXPECT_EQ(UInt64ToString(std::numeric_limits<std::uint64_t>::max()),
            "18,446,744,073,709,551,615");
}

TEST(Int32ToString, IsPlainDecimal) {
  EXPECT_EQ(Int32ToString(1234567), "1234567");
  EXPECT_EQ(Int32ToString(std::numeric_limits<std::int32_t>::min()), "-2147483648");
}

TEST(HexEncodeToString, LowerCaseWithDashesBetweenBytes) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* text;
  } cases[] = {
      {{}, ""},
      {{0x00}, "00"},
      {{0x0A, 0xFF}, "0a-ff"},
      {{0xDE, 0xAD, 0xBE, 0xEF}, "de-ad-be-ef"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(HexEncodeToString(c.bytes), c.text);
  }
}

// The expected values are cast from unsigned to int32, so a hash at or above 2^31 comes back
// negative; empty input hashes to 0.
TEST(GetHashCode, IsSignedIeeeCrc32) {
  EXPECT_EQ(GetHashCode(""), 0);
  EXPECT_EQ(GetHashCode("123456789"), static_cast<std::int32_t>(0xCBF43926u));
  EXPECT_EQ(GetHashCode("a"), static_cast<std::int32_t>(0xE8B7BE43u));
}

// The fast paths work on blocks; every length around their sizes, and
// every alignment, must give zlib's bitwise-defined result.
TEST(GetHashCode, AgreesWithZlibAtEveryLengthAndAlignment) {
  // The extra 64 bytes leave room for the largest offset plus the longest slice, and the
  // whole-string check then covers a run longer than 4096.
  std::string text(4096 + 64, '\0');
  std::uint32_t x = 12345;
  for (auto& c : text) {
    // A linear congruential step gives the same bytes on every run; the top byte is taken because
    // the low bits of such a generator repeat quickly.
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  // The odd offsets start each slice off word alignment, and lengths 0 to 600 cross every block
  // boundary below that size.
  for (std::size_t offset : {0u, 1u, 3u, 7u}) {
    for (std::size_t len = 0; len <= 600; ++len) {
      const std::string_view piece(text.data() + offset, len);
      const auto want = static_cast<std::int32_t>(
          ::crc32(0L, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(len)));
      // ASSERT stops at the first mismatch, so one bad length does not report all 2404 offset and
      // length pairs.
      ASSERT_EQ(GetHashCode(piece), want) << "offset " << offset << " length " << len;
    }
  }
  const auto want = static_cast<std::int32_t>(
      ::crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
  EXPECT_EQ(GetHashCode(text), want);
}

TEST(BytesFromIP, GivesFourOrSixteenBytes) {
  using B = std::vector<std::uint8_t>;
  // Any text that is not an address gives these four zero bytes: names, a zone suffix, a missing
  // or out-of-range octet, a leading zero, a leading blank, or trailing text.
  const B zero4 = {0, 0, 0, 0};
  struct Case {
    const char* text;
    B bytes;
  } cases[] = {
      {"10.1.2.3", {10, 1, 2, 3}},
      {"::ffff:10.1.2.3", {10, 1, 2, 3}},
      {"::ffff:a01:203", {10, 1, 2, 3}},
      {"0.0.0.0", {0, 0, 0, 0}},
      {"fe80::1", {0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"::1", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
      {"64:ff9b::10.1.2.3", {0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0, 10, 1, 2, 3}},
      {"", zero4},
      {"localhost", zero4},
      {"fe80::1%eth0", zero4},
      {"10.1.2", zero4},
      {"10.1.2.256", zero4},
      {"010.1.2.3", zero4},
      {" 10.1.2.3", zero4},
      {"ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255:1", zero4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(BytesFromIP(c.text), c.bytes);
  }
}

TEST(BytesFromIP, TextLongerThanAnyAddressIsNotAnAddress) {
  std::string long_text(4096, '1');
  EXPECT_EQ(BytesFromIP(long_text), (std::vector<std::uint8_t>{0, 0, 0, 0}));
  // The string is built with length 13, so the bytes after the NUL at index 8 are part of the
  // input and make it fail to parse instead of being cut off.
  EXPECT_EQ(BytesFromIP(std::string("10.1.2.3\0junk", 13)),
            (std::vector<std::uint8_t>{0, 0, 0, 0}));
}

// Reports DT_INT and writes four fixed bytes, so the test sees exactly what WriteBytesToStream
// adds around them.
class FakeInt final : public TYPE {
 public:
  float NumberValue() const override { return 0; }
  bool ToBool(bool defaultValue) const override { return defaultValue; }
  std::string ToString() const override { return ""; }
  ProtocolTYPE Type() const override { return DT_INT; }
  void WriteStream(ByteBuffer& buffer) const override {
    buffer.insert(buffer.end(), {0x00, 0x00, 0x01, 0x02});
  }
};

TEST(WriteBytesToStream, AppendsTypeCodeThenEncoding) {
  ByteBuffer buf = {0xAA};
  WriteBytesToStream(buf, FakeInt());
  WriteNullBytes(buf);
  // The existing aa stays, 03 is the code written for DT_INT, the fake's four bytes follow, and
  // WriteNullBytes appends the final 00.
  EXPECT_EQ(HexEncodeToString(buf), "aa-03-00-00-01-02-00");
}

}  // namespace
}  // namespace common
