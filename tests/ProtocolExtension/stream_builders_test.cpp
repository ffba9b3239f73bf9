/*
 * Checks the stream builders for lists, maps and tables against exact byte strings. A list or map
 * builder writes its type code and a four-byte count, and a map writes each key as a
 * one-byte-length string followed by a tagged value. A table writes its code, a four-byte row
 * count, a four-byte column count, the column names, its cells, and a trailer that is either 01 00
 * or a property map. The cases cover every append method, a count past 255, builders nested in
 * each other, writing twice, moving a table, and WriteTagged on a builder.
 */
#include "ProtocolExtension/stream_builders.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ProtocolExtension/decode.h"
#include "fakes/hex_bytes.h"

namespace {

using common::ByteBuffer;
using testutil::Hex;
using testutil::ToHex;
namespace PE = ProtocolExtension;

// Returns the hex text of what the value's WriteStream appends to an empty buffer.
std::string Written(const common::TYPE& value) {
  ByteBuffer out;
  value.WriteStream(out);
  return ToHex(out);
}

TEST(StreamBuilders, EmptyBuildersWriteTheirCodeAndAZeroCount) {
  EXPECT_EQ(Written(PE::NewStreamTLIST()), Hex("31 00 00 00 00"));
  EXPECT_EQ(Written(PE::NewStreamTMAP()), Hex("32 00 00 00 00"));
  const std::vector<std::string> head = {"a", "b"};
  // No rows: code 34, row count 0, column count 2, names 01 61 and 01 62, then the trailer 01 00
  // because no property map exists.
  EXPECT_EQ(Written(PE::NewStreamTable(head)), Hex("34 00 00 00 00 00 00 00 02 01 61 01 62 01 00"));
}

struct MapCase {
  const char* name;
  std::function<void(PE::StreamTMAP&)> append;
  std::string entry;  // the bytes after the count
};

TEST(StreamTMAP, EntriesAreWrittenInFull) {
  const std::vector<std::string> texts = {"x", "yz"};
  const std::vector<std::int64_t> longs = {1, 2};
  const std::vector<std::int64_t> no_longs;
  const ByteBuffer bytes = {7, 8};
  // Some append methods write a kind other than their name suggests. AppendBool writes a BYTE
  // (01). AppendLongs with no values writes BYTE 0 instead of an empty array.
  // AppendStringsFromString("") writes a list holding one empty string rather than none.
  const MapCase cases[] = {
      {"int32 zero", [](PE::StreamTMAP& m) { m.AppendInt32("a", 0); }, "01 61 03 00 00 00 00"},
      {"int16", [](PE::StreamTMAP& m) { m.AppendInt16("a", -2); }, "01 61 02 FF FE"},
      {"int64 zero", [](PE::StreamTMAP& m) { m.AppendInt64("a", 0); },
       "01 61 04 00 00 00 00 00 00 00 00"},
      {"byte zero", [](PE::StreamTMAP& m) { m.AppendByte("a", 0); }, "01 61 01 00"},
      {"bool false", [](PE::StreamTMAP& m) { m.AppendBool("a", false); }, "01 61 01 00"},
      {"bool true", [](PE::StreamTMAP& m) { m.AppendBool("a", true); }, "01 61 01 01"},
      {"empty string", [](PE::StreamTMAP& m) { m.AppendString("a", ""); }, "01 61 12 00 00"},
      {"long string", [](PE::StreamTMAP& m) { m.AppendLongString("a", "q"); },
       "01 61 13 00 00 00 01 71"},
      {"tiny bytes", [&](PE::StreamTMAP& m) { m.AppendTinyBytes("a", bytes); },
       "01 61 24 02 07 08"},
      {"tiny bytes empty", [](PE::StreamTMAP& m) { m.AppendTinyBytes("a", {}); }, "01 61 24 00"},
      {"string array", [&](PE::StreamTMAP& m) { m.AppendStringsFromStringArray("a", texts); },
       "01 61 2C 00 02 00 01 78 00 02 79 7A"},
      {"string array empty", [](PE::StreamTMAP& m) { m.AppendStringsFromStringArray("a", {}); },
       "01 61 2C 00 00"},
      {"strings from string", [](PE::StreamTMAP& m) { m.AppendStringsFromString("a", "x"); },
       "01 61 2C 00 01 00 01 78"},
      {"strings from empty", [](PE::StreamTMAP& m) { m.AppendStringsFromString("a", ""); },
       "01 61 2C 00 01 00 00"},
      {"longs empty", [&](PE::StreamTMAP& m) { m.AppendLongs("a", no_longs); }, "01 61 01 00"},
      {"longs", [&](PE::StreamTMAP& m) { m.AppendLongs("a", longs); },
       "01 61 27 00 02 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 02"},
      {"null value", [](PE::StreamTMAP& m) { m.AppendComplexType("a", nullptr); }, "01 61 00"},
      {"in-memory value",
       [](PE::StreamTMAP& m) {
         PE::INT v(5);
         m.AppendComplexType("a", &v);
       },
       "01 61 03 00 00 00 05"},
      {"builder value",
       [](PE::StreamTMAP& m) {
         auto inner = PE::NewStreamTLIST();
         m.AppendComplexType("a", &inner);
       },
       "01 61 31 00 00 00 00"},
      {"empty key", [](PE::StreamTMAP& m) { m.AppendByte("", 1); }, "00 01 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto map = PE::NewStreamTMAP();
    c.append(map);
    // Each case appends exactly one entry, so the count written is 1.
    EXPECT_EQ(map.Count(), 1u);
    EXPECT_EQ(Written(map), Hex("32 00 00 00 01 " + c.entry));
  }
}

TEST(StreamTMAP, CountIsBackFilledAndTheMapDecodes) {
  auto map = PE::NewStreamTMAP();
  // 300 entries make the count 00 00 01 2C (300 = 0x12C), which uses more than the last count
  // byte.
  for (int i = 0; i < 300; ++i) map.AppendInt32("k" + std::to_string(i), i);
  ByteBuffer out = {0xAA};  // bytes already in the output stay in front
  map.WriteStream(out);
  EXPECT_EQ(ToHex(std::span(out).first(6)), "AA 32 00 00 01 2C");
  ByteOrder::Reader reader(std::span<const std::uint8_t>(out).subspan(1));
  // Decoding from just after the AA byte finds all 300 entries.
  auto decoded = PE::Decode(reader);
  ASSERT_TRUE(decoded.ok()) << decoded.message();
  auto* tmap = dynamic_cast<PE::TMAP*>(decoded.value().get());
  ASSERT_NE(tmap, nullptr);
  EXPECT_EQ(tmap->Data.size(), 300u);
  EXPECT_EQ(tmap->Find("k299")->ToString(), "299");
  // The reader ends exactly at the last byte, so the lengths written for each entry match their
  // payloads.
  EXPECT_TRUE(reader.Empty());
}

TEST(StreamTLIST, ElementsAndNesting) {
  auto list = PE::NewStreamTLIST();
  auto inner = PE::NewStreamTMAP();
  // The nested builder writes its own code and zero count inside the outer list.
  list.AppendComplexType(&inner);
  EXPECT_EQ(Written(list), Hex("31 00 00 00 01 32 00 00 00 00"));

  auto mixed = PE::NewStreamTLIST();
  PE::STRING s("x");
  mixed.AppendComplexType(&s);
  // A null element is the single byte 00.
  mixed.AppendComplexType(nullptr);
  const std::vector<std::string> head = {"c"};
  auto table = PE::NewStreamTable(head);
  mixed.AppendComplexType(&table);
  EXPECT_EQ(mixed.Count(), 3);
  EXPECT_EQ(Written(mixed),
            Hex("31 00 00 00 03 12 00 01 78 00 34 00 00 00 00 00 00 00 01 01 63 01 00"));
}

TEST(StreamTLIST, WritingTwiceGivesTheSameBytes) {
  auto list = PE::NewStreamTLIST();
  PE::BYTE b(1);
  list.AppendComplexType(&b);
  // Writing does not consume what was appended, so a second write gives the same bytes.
  EXPECT_EQ(Written(list), Written(list));
}

TEST(StreamTABLE, RowsCellsAndProperties) {
  const std::vector<std::string> head = {"a", "b"};
  auto table = PE::NewStreamTable(head);
  // Two cells across two columns make one row. The empty tiny string is written as 00 although its
  // null flag is false, and the int as 03 00 00 00 05.
  table.AppendTinyString("", false);
  table.AppendInt32(5, true);
  EXPECT_EQ(table.RowCount(), 1);
  const std::string cells = "34 00 00 00 01 00 00 00 02 01 61 01 62 00 03 00 00 00 05";
  EXPECT_EQ(Written(table), Hex(cells + " 01 00"));

  // The first property replaces the 01 00 trailer with a map of properties, and later properties
  // are appended to it in order.
  table.PutPropertyInt32("n", 2);
  EXPECT_EQ(Written(table), Hex(cells + " 32 00 00 00 01 01 6E 03 00 00 00 02"));
  table.PutPropertyString("s", "v");
  EXPECT_EQ(Written(table), Hex(cells + " 32 00 00 00 02 01 6E 03 00 00 00 02 01 73 12 00 01 76"));
  // PropertyStore hands out the same map on each call.
  EXPECT_EQ(&table.PropertyStore(), &table.PropertyStore());
}

TEST(StreamTABLE, CellsUseTheNullByteForEmptyValues) {
  const std::vector<std::string> head = {"t", "s", "l", "i"};
  auto table = PE::NewStreamTable(head);
  // In table cells, the empty tiny string, the empty string and the long 0 are all written as 00
  // whatever the flag. Non-empty cells carry their codes: 11 01 78, 12 00 01 79, 04 with eight FF
  // bytes, and 03 00 00 00 07.
  table.AppendTinyString("", false);
  table.AppendString("", false);
  table.AppendLong(0, false);
  table.AppendInt32(0, true);
  table.AppendTinyString("x", false);
  table.AppendString("y", false);
  table.AppendLong(-1, false);
  table.AppendInt32(7, true);
  EXPECT_EQ(Written(table), Hex("34 00 00 00 02 00 00 00 04 01 74 01 73 01 6C 01 69"
                                " 00 00 00 00"
                                " 11 01 78 12 00 01 79 04 FF FF FF FF FF FF FF FF 03 00 00 00 07"
                                " 01 00"));
}

TEST(StreamTABLE, PropertiesWithoutRows) {
  const std::vector<std::string> head;
  auto table = PE::NewStreamTable(head);
  EXPECT_EQ(Written(table), Hex("34 00 00 00 00 00 00 00 00 01 00"));
  // Calling PropertyStore with nothing put in it is enough to turn the trailer into an empty map,
  // 32 00 00 00 00.
  table.PropertyStore();
  EXPECT_EQ(Written(table), Hex("34 00 00 00 00 00 00 00 00 32 00 00 00 00"));
}

TEST(StreamTABLE, AMovedTableKeepsItsPropertyMap) {
  const std::vector<std::string> head = {"a"};
  auto table = PE::NewStreamTable(head);
  table.AppendInt32(1, true);
  table.PutPropertyInt32("n", 1);
  // Moving the table carries its row and property map, and the new property is appended after the
  // old one (count 2).
  PE::StreamTABLE moved(std::move(table));
  moved.PutPropertyInt32("m", 2);
  EXPECT_EQ(Written(moved), Hex("34 00 00 00 01 00 00 00 01 01 61 03 00 00 00 01"
                                " 32 00 00 00 02 01 6E 03 00 00 00 01 01 6D 03 00 00 00 02"));
  auto other = PE::NewStreamTable(head);
  // Move assignment over a fresh table keeps them too, and the third property brings the count to
  // 3.
  other = std::move(moved);
  other.PutPropertyString("s", "");
  EXPECT_EQ(Written(other), Hex("34 00 00 00 01 00 00 00 01 01 61 03 00 00 00 01"
                                " 32 00 00 00 03 01 6E 03 00 00 00 01 01 6D 03 00 00 00 02"
                                " 01 73 12 00 00"));
}

TEST(StreamBuilders, ThePacketWriterAddsNoCodeForABuilder) {
  auto map = PE::NewStreamTMAP();
  map.AppendByte("k", 1);
  ByteBuffer out;
  // The map's code 32 appears once: WriteTagged adds no code in front of a builder's own.
  PE::WriteTagged(out, &map);
  EXPECT_EQ(ToHex(out), Hex("32 00 00 00 01 01 6B 01 01"));
}

}  // namespace
