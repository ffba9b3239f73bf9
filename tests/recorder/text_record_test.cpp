/*
 * Checks the bytes of records built from texts, warnings, database connection figures and active
 * services. Text records get a length prefix whose width depends on the text kind, and a text is
 * cut only where that prefix cannot hold its length. Warning records leave zero fields null and
 * send the type as 16 bits. Connection and service records are checked both on their own and
 * wrapped in a top record, whose bytes begin with a 4-byte kind and the count of the list it
 * carries.
 */
#include "recorder/text_record.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fakes/hex_bytes.h"

namespace recorder {
namespace {

using testutil::Hex;
using testutil::ToHex;

TEST(TextRecordTest, LengthPrefixFollowsTheKind) {
  struct Case {
    common::TextRecordType div;
    std::int32_t key;
    const char* hex;
  };
  // Only the prefix width changes between kinds: Sql uses four bytes, UserId one, and the other
  // kinds two. The key is written as four two's-complement bytes, as -2 shows.
  const Case cases[] = {
      {common::TextRecordTypeService, 1, "01 2E 04 00 00 00 01 00 03 61 62 63"},
      {common::TextRecordTypeSql, 1, "01 2E 02 00 00 00 01 00 00 00 03 61 62 63"},
      {common::TextRecordTypeUserId, 1, "01 2E 09 00 00 00 01 03 61 62 63"},
      {common::TextRecordTypeMethod, -2, "01 2E 01 FF FF FF FE 00 03 61 62 63"},
      {common::TextRecordTypeStackTrace, 0, "01 2E 0B 00 00 00 00 00 03 61 62 63"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.div));
    EXPECT_EQ(ToHex(CreateRawRecordFromText(c.div, c.key, "abc").ToBytes()), Hex(c.hex));
  }
}

TEST(TextRecordTest, LongTextsAreCutOnlyWhereTheirPrefixCannotHoldThem) {
  // 40000 bytes is more than a 1- or 2-byte prefix can express.
  const std::string text(40000, 'z');
  struct Case {
    common::TextRecordType div;
    std::size_t prefix;
    std::size_t kept;
  };
  // Each kept length is the largest value its prefix holds: 127 = 2^7 - 1 for one byte and 32767 =
  // 2^15 - 1 for two. The 4-byte Sql prefix keeps the whole text.
  const Case cases[] = {
      {common::TextRecordTypeSql, 4, 40000},
      {common::TextRecordTypeUserId, 1, 127},
      {common::TextRecordTypeService, 2, 32767},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.div));
    auto bytes = CreateRawRecordFromText(c.div, 0, text).ToBytes();
    // Seven bytes come before the prefix, then the prefix, then exactly the kept text.
    ASSERT_EQ(bytes.size(), 7 + c.prefix + c.kept);
    std::uint64_t length = 0;
    // Builds the prefix from its big-endian bytes. For example, 00 7F gives 127.
    for (std::size_t i = 0; i < c.prefix; ++i) length = length << 8 | bytes[7 + i];
    EXPECT_EQ(length, c.kept);
  }
}

TEST(WarningRecordTest, ZeroFieldsAreNull) {
  struct Case {
    std::int32_t type;
    std::int64_t txid;
    std::int32_t oid;
    const char* hex;
  };
  // A zero type, transaction id or object id is sent as null, so the all-zero case is much shorter
  // than the first.
  const Case cases[] = {
      {5, 1, 2,
       "01 39 00 02 00 05 01 04 00 00 04 00 00 00 00 00 00 00 01 03 00 00 00 02 00 00 05 BF 80 00 "
       "00"},
      {0, 0, 0, "01 39 00 00 01 04 00 00 00 00 00 00 05 BF 80 00 00"},
      // The type is sent as 16 bits.
      {0x10005, -1, -1,
       "01 39 00 02 00 05 01 04 00 00 04 FF FF FF FF FF FF FF FF 03 FF FF FF FF 00 00 05 BF 80 00 "
       "00"},
      {0x10000, 0, 0, "01 39 00 00 01 04 00 00 00 00 00 00 05 BF 80 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(ToHex(CreateRawRecordFromWarning(c.type, c.txid, c.oid).ToBytes()), Hex(c.hex));
  }
}

TEST(DbConnectionRecordTest, OneNestedItem) {
  struct Case {
    common::DBConnection stat;
    const char* hex;
  };
  // A DBConnection with figures 0, 0 still yields one nested entry; larger or negative figures
  // lengthen the entry's encoded integers.
  const Case cases[] = {
      {{0, 0}, "0B 03 07 64 65 66 61 75 6C 74 00 00"},
      {{3, 1}, "0D 03 07 64 65 66 61 75 6C 74 01 03 01 01"},
      {{200, -1}, "0E 03 07 64 65 66 61 75 6C 74 02 00 C8 01 FF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hex);
    auto list = CreateRawRecordFromDbConnectionInfo(c.stat);
    EXPECT_EQ(list.ItemCount(), 1);
    EXPECT_EQ(ToHex(list.Data), Hex(c.hex));
    // A top record writes its 4-byte kind, then the list's count prefix (1 here), then the list
    // data unchanged.
    auto top = CreateRawRecord(common::RootRawDataType_DB_CONNECTION_COUNT);
    top.WriteListRecord(&list);
    EXPECT_EQ(ToHex(top.ToBytes()), Hex(std::string("00 00 00 0D 01 ") + c.hex));
  }
}

TEST(ActiveServiceRecordTest, EmptyServiceInAKindFiveRecord) {
  common::ActiveService o;
  o.ServiceHash = 2;
  o.ElapsedTime = 1500;
  o.Id = 1;
  o.ClientAddress = {0, 0, 0, 0};
  auto service = CreateRawRecordFromActiveService(o);
  // The service record always has 25 items, empty ones included.
  EXPECT_EQ(service.ItemCount(), 25);
  RawRecord list;
  // The service is first written as one element of a plain list, which the top record then wraps.
  list.WriteRecord(&service, false);
  auto top = CreateRawRecord(common::RootRawDataType_ACTIVE_SERVICE_LIST);
  top.WriteListRecord(&list);
  EXPECT_EQ(ToHex(top.ToBytes()),
            Hex("00 00 00 05 01 2F 19 04 00 00 00 02 02 05 DC 08 00 00 00 00 00 00 00 01 00 00 05 "
                "01 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 01 FF 00"));
  // The running mode is a one-byte item even when 0; every other field is empty.
}

TEST(ActiveServiceRecordTest, EveryField) {
  common::ActiveService o;
  o.ServiceHash = 2;
  o.ElapsedTime = 1500;
  o.Id = 1;
  o.Tmonid = -3;
  o.ThreadHash = 4;
  // A 16-byte client address takes the IPv6 form of the address item.
  o.ClientAddress = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  o.IncomingRemoteCallInfo =
      std::make_shared<common::IncomingRemoteCallInfo>(common::IncomingRemoteCallInfo{0, 5, 2, 7});
  o.CpuTime = 70000;
  o.RunningDataSourceName = "ds";
  o.RunningConnectionName = "conn";
  o.RunningMode = 2;
  o.RunningHash = 9;
  o.RunningTime = 10;
  o.RunningQuelboOracleSequence = 11;
  o.RunningQuelboOracleInstName = "inst";
  o.OutgoingRemoteCallInfo = std::make_shared<common::OutgoingRemoteCallInfo>(
      common::OutgoingRemoteCallInfo{24, common::IpPort{"db", 5432}, 0, 0, 0, 0});
  o.SqlCount = 12;
  o.FetchCount = 13;
  o.StatusCode = 200;
  o.StartTime = 1700000000000;
  EXPECT_EQ(ToHex(CreateRawRecordFromActiveService(o).Data),
            Hex("04 00 00 00 02 02 05 DC 08 00 00 00 00 00 00 00 01 01 FD 01 04 11 01 20 01 0D "
                "B8 00 00 00 00 00 00 00 00 00 00 00 01 13 01 03 08 00 00 00 00 00 00 00 05 02 00 "
                "02 04 00 00 00 07 03 01 11 70 02 64 73 04 63 6F 6E 6E 01 02 01 09 01 0A 01 0B 04 "
                "69 6E 73 74 11 01 06 01 18 08 01 02 02 64 62 02 15 38 00 00 00 00 01 0C 01 0D 02 "
                "00 C8 06 01 8B CF E5 68 00 00 00 00 01 FF 00"));
}

TEST(ActiveServiceRecordTest, AbsentCallsAndAddress) {
  struct Case {
    const char* name;
    std::shared_ptr<const common::IncomingRemoteCallInfo> incoming;
    std::vector<std::uint8_t> address;
    const char* address_item;
  };
  const Case cases[] = {
      {"no incoming call", nullptr, {10, 0, 0, 1}, "05 01 0A 00 00 01"},
      {"incoming key 0",
       std::make_shared<common::IncomingRemoteCallInfo>(common::IncomingRemoteCallInfo{0, 0, 2, 7}),
       {10, 0, 0, 1},
       "05 01 0A 00 00 01"},
      {"incoming type none",
       std::make_shared<common::IncomingRemoteCallInfo>(common::IncomingRemoteCallInfo{3, 5, 2, 7}),
       {10, 0, 0, 1},
       "05 01 0A 00 00 01"},
      {"no address", nullptr, {}, "00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::ActiveService o;
    o.IncomingRemoteCallInfo = c.incoming;
    o.ClientAddress = c.address;
    // The first five items, the address, the incoming call, then the CPU
    // time, two empty texts and the running mode.
    std::string expected = Hex(std::string("04 00 00 00 00 00 08 00 00 00 00 00 00 00 00 00 00 ") +
                               c.address_item + " 00 00 00 00 01 00");
    std::string bytes = ToHex(CreateRawRecordFromActiveService(o).Data);
    // Only the leading part of the record is compared; the items after the running mode are not
    // checked here.
    EXPECT_EQ(bytes.substr(0, expected.size()), expected);
  }
}

}  // namespace
}  // namespace recorder
