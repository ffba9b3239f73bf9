/*
 * Pins down the RawRecord wire format byte by byte. Encoded integers carry a one-byte length, then
 * the fewest big-endian two's-complement bytes; fixed-width integers always carry their full
 * width. Lengths use one byte up to 127, or a marker FE, FD or FC followed by two, three or four
 * bytes. Nested records are built two ways: apart and then copied in, and in place with
 * BeginRecord and EndRecord, which must patch their prefixes after the content exists, including
 * when the prefixes widen and when nesting is two levels deep. Absent records, top-level records
 * and Clear are also checked.
 */
#include "recorder/raw_record.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

#include "fakes/hex_bytes.h"

namespace recorder {
namespace {

using testutil::Hex;
using testutil::ToHex;

// The largest value that fits seven payload bytes is one less than this; the value itself needs
// eight.
constexpr std::int64_t k2p55 = std::int64_t{1} << 55;

// The payload must keep its sign bit. For example, 128 takes 02 00 80 because 80 alone would be
// negative, while -128 fits in 01 80. Zero has no payload at all.
TEST(RawRecordTest, EncodedInt64TakesTheFewestBytes) {
  struct Case {
    std::int64_t value;
    const char* hex;
  };
  const Case cases[] = {
      {0, "00"},
      {1, "01 01"},
      {127, "01 7F"},
      {128, "02 00 80"},
      {-1, "01 FF"},
      {-128, "01 80"},
      {-129, "02 FF 7F"},
      {300, "02 01 2C"},
      {32767, "02 7F FF"},
      {-32768, "02 80 00"},
      {32768, "03 00 80 00"},
      {-32769, "03 FF 7F FF"},
      {8388607, "03 7F FF FF"},
      {8388608, "04 00 80 00 00"},
      {-8388608, "03 80 00 00"},
      {-8388609, "04 FF 7F FF FF"},
      {2147483647, "04 7F FF FF FF"},
      {2147483648LL, "05 00 80 00 00 00"},
      {-2147483648LL, "04 80 00 00 00"},
      {-2147483649LL, "05 FF 7F FF FF FF"},
      {(std::int64_t{1} << 39) - 1, "05 7F FF FF FF FF"},
      {std::int64_t{1} << 39, "06 00 80 00 00 00 00"},
      {-(std::int64_t{1} << 39), "05 80 00 00 00 00"},
      {(std::int64_t{1} << 47) - 1, "06 7F FF FF FF FF FF"},
      {std::int64_t{1} << 47, "07 00 80 00 00 00 00 00"},
      {k2p55 - 1, "07 7F FF FF FF FF FF FF"},
      {k2p55, "08 00 80 00 00 00 00 00 00"},
      {-k2p55, "07 80 00 00 00 00 00 00"},
      {-k2p55 - 1, "08 FF 7F FF FF FF FF FF FF"},
      {std::numeric_limits<std::int64_t>::max(), "08 7F FF FF FF FF FF FF FF"},
      {std::numeric_limits<std::int64_t>::min(), "08 80 00 00 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    RawRecord r;
    r.WriteEncodedInt64(c.value);
    EXPECT_EQ(ToHex(r.Data), Hex(c.hex));
    // Each write adds one item, whatever its width.
    EXPECT_EQ(r.ItemCount(), 1);
  }
}

// The narrow writers follow the same minimal rule, but their payload never goes past four or two
// bytes. For example, -129 as an int16 needs both bytes, FF 7F.
TEST(RawRecordTest, NarrowEncodedIntegersStayWithinTheirWidth) {
  struct Case {
    std::function<void(RawRecord&)> write;
    const char* hex;
  };
  const Case cases[] = {
      {[](RawRecord& r) { r.WriteEncodedInt32(2147483647); }, "04 7F FF FF FF"},
      {[](RawRecord& r) { r.WriteEncodedInt32(8388608); }, "04 00 80 00 00"},
      {[](RawRecord& r) { r.WriteEncodedInt32(std::numeric_limits<std::int32_t>::min()); },
       "04 80 00 00 00"},
      {[](RawRecord& r) { r.WriteEncodedInt32(-1); }, "01 FF"},
      {[](RawRecord& r) { r.WriteEncodedInt32(0); }, "00"},
      {[](RawRecord& r) { r.WriteEncodedInt16(32767); }, "02 7F FF"},
      {[](RawRecord& r) { r.WriteEncodedInt16(-129); }, "02 FF 7F"},
      {[](RawRecord& r) { r.WriteEncodedInt16(-32768); }, "02 80 00"},
      {[](RawRecord& r) { r.WriteEncodedInt16(0); }, "00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    RawRecord r;
    c.write(r);
    EXPECT_EQ(ToHex(r.Data), Hex(c.hex));
  }
}

TEST(RawRecordTest, LengthPrefixWidensAtItsBounds) {
  struct Case {
    std::int32_t length;
    const char* hex;
  };
  const Case cases[] = {
      {0, "00"},
      {127, "7F"},
      {128, "FE 00 80"},
      {32767, "FE 7F FF"},
      {32768, "FD 00 80 00"},
      {8388607, "FD 7F FF FF"},
      {8388608, "FC 00 80 00 00"},
      {std::numeric_limits<std::int32_t>::max(), "FC 7F FF FF FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    common::ByteBuffer out;
    // AppendRawLength writes into a plain buffer, so it adds no item and no count.
    AppendRawLength(out, c.length);
    EXPECT_EQ(ToHex(out), Hex(c.hex));
  }
}

TEST(RawRecordTest, LongItemsCarryWideLengthPrefixes) {
  // The payload follows a widened prefix byte for byte.
  for (std::size_t n :
       {std::size_t{127}, std::size_t{128}, std::size_t{32767}, std::size_t{32768}}) {
    SCOPED_TRACE(n);
    std::string text(n, 'x');
    RawRecord r;
    r.WriteString(text, false);
    common::ByteBuffer expected;
    AppendRawLength(expected, static_cast<std::int32_t>(n));
    expected.insert(expected.end(), text.begin(), text.end());
    EXPECT_EQ(r.Data, expected);

    RawRecord nullable;
    nullable.WriteString(text, true);
    expected.clear();
    // The nullable flag byte counts in the length. So at n = 127 the nullable prefix has already
    // widened to FE 00 80 while the plain one is still 7F.
    AppendRawLength(expected, static_cast<std::int32_t>(n + 1));
    expected.push_back(0x01);
    expected.insert(expected.end(), text.begin(), text.end());
    EXPECT_EQ(nullable.Data, expected);
  }
}

TEST(RawRecordTest, ItemWriters) {
  const std::uint8_t two[] = {0xAB, 0xCD};
  struct Case {
    const char* name;
    std::function<void(RawRecord&)> write;
    const char* hex;
  };
  const Case cases[] = {
      {"byte", [](RawRecord& r) { r.WriteByte(0xFF); }, "01 FF"},
      {"empty text nullable", [](RawRecord& r) { r.WriteString("", true); }, "00"},
      {"empty text", [](RawRecord& r) { r.WriteString("", false); }, "00"},
      {"text nullable", [](RawRecord& r) { r.WriteString("ab", true); }, "03 01 61 62"},
      {"text", [](RawRecord& r) { r.WriteString("ab", false); }, "02 61 62"},
      {"bool true", [](RawRecord& r) { r.WriteEncodedBool(true); }, "01 01"},
      {"bool false", [](RawRecord& r) { r.WriteEncodedBool(false); }, "00"},
      {"bytes none", [](RawRecord& r) { r.WriteNullableBytes(std::nullopt); }, "00"},
      {"bytes present, empty",
       [](RawRecord& r) { r.WriteNullableBytes(std::span<const std::uint8_t>{}); }, "01 01"},
      {"bytes", [&two](RawRecord& r) { r.WriteNullableBytes(std::span(two)); }, "03 01 AB CD"},
      {"int16", [](RawRecord& r) { r.WriteInt16(-2); }, "02 FF FE"},
      {"int16 zero", [](RawRecord& r) { r.WriteInt16(0); }, "02 00 00"},
      {"int32", [](RawRecord& r) { r.WriteInt32(0x01020304); }, "04 01 02 03 04"},
      {"int64", [](RawRecord& r) { r.WriteInt64(-1); }, "08 FF FF FF FF FF FF FF FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawRecord r;
    c.write(r);
    EXPECT_EQ(ToHex(r.Data), Hex(c.hex));
    EXPECT_EQ(r.ItemCount(), 1);
  }
}

// Each nested form is built twice: apart and copied with WriteRecord, and in
// place with BeginRecord/EndRecord. Both must give the same bytes and counts.
TEST(RawRecordTest, NestedRecords) {
  struct Case {
    const char* name;
    std::function<void(RawRecord&)> fill;
    bool nullable;
    const char* hex;
  };
  const Case cases[] = {
      {"nullable without items", [](RawRecord&) {}, true, "00"},
      {"not nullable without items", [](RawRecord&) {}, false, "01 00"},
      {"nullable", [](RawRecord& r) { r.WriteByte(7); }, true, "04 01 01 01 07"},
      {"not nullable", [](RawRecord& r) { r.WriteByte(7); }, false, "03 01 01 07"},
      {"database connection",
       [](RawRecord& r) {
         r.WriteString("default", false);
         r.WriteEncodedInt32(3);
         r.WriteEncodedInt32(1);
       },
       false, "0D 03 07 64 65 66 61 75 6C 74 01 03 01 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawRecord sub;
    c.fill(sub);
    RawRecord copied;
    copied.WriteByte(1);
    // WriteRecord writes the total length, then the flag 01 if nullable, then the item count, then
    // the data. The total counts the flag and the count. For example, the nullable one-byte case
    // is 04 = flag + count + 01 07.
    copied.WriteRecord(&sub, c.nullable);
    RawRecord in_place;
    in_place.WriteByte(1);
    // BeginRecord returns a marker for where the prefixes go. The content is then written straight
    // into the outer record.
    auto nested = in_place.BeginRecord(c.nullable);
    c.fill(in_place);
    // EndRecord fills in the length and count once the content's size is known.
    in_place.EndRecord(nested);
    EXPECT_EQ(ToHex(copied.Data), Hex(std::string("01 01 ") + c.hex));
    EXPECT_EQ(ToHex(in_place.Data), ToHex(copied.Data));
    // Items written inside the nested record do not count at the outer level. The two items are
    // the leading byte and the nested record.
    EXPECT_EQ(copied.ItemCount(), 2);
    EXPECT_EQ(in_place.ItemCount(), 2);
  }
}

TEST(RawRecordTest, LargeNestedRecordsGetWidePrefixes) {
  // 200 items of 3 bytes: the count needs FE 00 C8 and the total FE 02 5B.
  auto fill = [](RawRecord& r) {
    for (int i = 0; i < 200; ++i) r.WriteInt16(static_cast<std::int16_t>(i));
  };
  for (bool nullable : {false, true}) {
    SCOPED_TRACE(nullable);
    RawRecord sub;
    fill(sub);
    RawRecord copied;
    copied.WriteRecord(&sub, nullable);
    RawRecord in_place;
    // Building in place must make room for the three-byte prefixes after all 600 bytes are
    // written, and the result must still match the copy.
    auto nested = in_place.BeginRecord(nullable);
    fill(in_place);
    in_place.EndRecord(nested);
    EXPECT_EQ(in_place.Data, copied.Data);
    EXPECT_EQ(in_place.ItemCount(), 1);
    common::ByteBuffer head;
    // The length counts the 600 data bytes, the three-byte count prefix and, if nullable, the
    // flag. That gives 603 or 604, both of which need FE.
    AppendRawLength(head, 600 + 3 + (nullable ? 1 : 0));
    if (nullable) head.push_back(1);
    AppendRawLength(head, 200);
    ASSERT_GT(copied.Data.size(), head.size());
    EXPECT_EQ(common::ByteBuffer(copied.Data.begin(), copied.Data.begin() + head.size()), head);
    EXPECT_EQ(copied.Data.size(), head.size() + 600);
  }
}

TEST(RawRecordTest, NestingInPlaceTwoLevelsDeep) {
  RawRecord inner;
  inner.WriteEncodedInt32(5);
  // The nullable 130-character string has length 131, so the inner item prefix already widens
  // before any record prefix does.
  inner.WriteString(std::string(130, 'q'), true);
  RawRecord middle;
  middle.WriteByte(9);
  middle.WriteRecord(&inner, false);
  RawRecord copied;
  copied.WriteRecord(&middle, true);

  RawRecord in_place;
  auto outer = in_place.BeginRecord(true);
  in_place.WriteByte(9);
  auto deeper = in_place.BeginRecord(false);
  in_place.WriteEncodedInt32(5);
  in_place.WriteString(std::string(130, 'q'), true);
  in_place.EndRecord(deeper);
  in_place.EndRecord(outer);
  EXPECT_EQ(in_place.Data, copied.Data);
  // Only the outer record counts as an item of in_place.
  EXPECT_EQ(in_place.ItemCount(), 1);
}

TEST(RawRecordTest, AbsentNestedRecordAndList) {
  RawRecord r;
  // A null record writes 00 whether or not it is nullable, and still counts as an item.
  r.WriteRecord(nullptr, false);
  r.WriteRecord(nullptr, true);
  r.WriteListRecord(nullptr);
  EXPECT_EQ(ToHex(r.Data), Hex("00 00 00"));
  EXPECT_EQ(r.ItemCount(), 3);
}

TEST(RawRecordTest, TopLevelRecords) {
  RawRecord connection;
  connection.WriteString("default", false);
  connection.WriteEncodedInt32(3);
  connection.WriteEncodedInt32(1);
  RawRecord list;
  list.WriteRecord(&connection, false);
  // ToBytes starts with the kind's four bytes and then the data. The list adds its item count and
  // data with no length, so this output is 01 followed by the connection record.
  auto db = CreateRawRecord(common::RootRawDataType_DB_CONNECTION_COUNT);
  db.WriteListRecord(&list);
  EXPECT_EQ(ToHex(db.ToBytes()), Hex("00 00 00 0D 01 0D 03 07 64 65 66 61 75 6C 74 01 03 01 01"));
  // The list adds no item to the top-level record.
  EXPECT_EQ(db.ItemCount(), 0);

  auto gc = CreateRawRecord(common::RootRawDataType_ACCUMULATED_GC_COUNT);
  // A top-level record may also hold a plain item, here 300 as 02 01 2C, straight after the kind.
  gc.WriteEncodedInt64(300);
  EXPECT_EQ(ToHex(gc.ToBytes()), Hex("00 00 00 12 02 01 2C"));

  RawRecord empty;
  auto services = CreateRawRecord(common::RootRawDataType_ACTIVE_SERVICE_LIST);
  // An empty list is just its count byte, 00.
  services.WriteListRecord(&empty);
  EXPECT_EQ(ToHex(services.ToBytes()), Hex("00 00 00 05 00"));
}

TEST(RawRecordTest, ClearKeepsNothingOfThePreviousRecord) {
  RawRecord r;
  r.WriteString("abc", false);
  // Clear drops both the bytes and the item count, so only the byte written afterwards remains.
  r.Clear();
  r.WriteByte(1);
  EXPECT_EQ(ToHex(r.Data), Hex("01 01"));
  EXPECT_EQ(r.ItemCount(), 1);
}

}  // namespace
}  // namespace recorder
