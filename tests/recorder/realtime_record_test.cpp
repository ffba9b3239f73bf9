/*
 * Checks the bytes a RealtimeObjectRecord produces. The record has a 17-byte header: the creation
 * time in milliseconds, big-endian, at bytes 2 to 9, then the agent id, then a 16-bit entry count
 * at bytes 15 and 16. One entry follows for each Set call. The tests also show that ToBytes locks
 * the content while later Set calls still append, and that MakeRealtimeObjectRecord stamps the
 * current time.
 */
#include "recorder/realtime_record.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "ByteOrder/byte_order.h"
#include "fakes/hex_bytes.h"

namespace recorder {
namespace {

using testutil::Hex;
using testutil::ToHex;

// 2023-11-14 22:13:20.123 UTC.
const auto kCreated =
    std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
constexpr const char* kCreatedHex = "00 00 01 8B CF E5 68 7B";

TEST(RealtimeObjectRecordTest, Header) {
  struct Case {
    std::int32_t agent;
    const char* agent_hex;
  };
  // -1 and 0 show that the agent id is written as four two's-complement bytes, with no special
  // case for zero.
  const Case cases[] = {{7, "00 00 00 07"}, {-1, "FF FF FF FF"}, {0, "00 00 00 00"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.agent);
    RealtimeObjectRecord r(c.agent, kCreated);
    EXPECT_EQ(ToHex(r.ToBytes()),
              Hex(std::string("00 67 ") + kCreatedHex + " 01 " + c.agent_hex + " 00 00"));
  }
}

TEST(RealtimeObjectRecordTest, EntriesAndCount) {
  RealtimeObjectRecord r(7, kCreated);
  r.SetFloat32(RealTimeMetricSysMem, 12.5f);
  r.SetInt32(RealTimeMetricProcMem, 100);
  // Nothing locks the content before the first ToBytes; that call sets the lock.
  EXPECT_FALSE(r.ContentLocked());
  EXPECT_EQ(ToHex(r.ToBytes()), Hex(std::string("00 67 ") + kCreatedHex +
                                    " 01 00 00 00 07 00 02"
                                    " 01 A6 05 41 48 00 00"
                                    " 01 A8 03 00 00 00 64"));
  EXPECT_TRUE(r.ContentLocked());

  // Entries keep coming after a ToBytes; the count is written again.
  r.SetInt64(RealTimeMetricHeapUsed, 100);
  r.SetFloat32(RealTimeMetricArrivalRate, 0);
  // ProcMem is set a second time and is appended as a new entry rather than replacing the first,
  // so the count becomes 5 (2 + 3).
  r.SetInt32(RealTimeMetricProcMem, -1);
  auto bytes = r.ToBytes();
  EXPECT_EQ(ToHex(std::vector<std::uint8_t>(bytes.begin() + 15, bytes.begin() + 17)), Hex("00 05"));
  // Byte 31 is where the three new entries start: 17 header bytes plus the two earlier 7-byte
  // entries.
  EXPECT_EQ(ToHex(std::vector<std::uint8_t>(bytes.begin() + 31, bytes.end())),
            Hex("01 96 04 00 00 00 00 00 00 00 64"
                " 02 59 05 00 00 00 00"
                " 01 A8 03 FF FF FF FF"));
}

TEST(RealtimeObjectRecordTest, CountKeepsItsLowSixteenBits) {
  RealtimeObjectRecord r(1, kCreated);
  // With 65539 entries the count field keeps only 65539 mod 65536 = 3, while ItemCount and the
  // byte length still cover every entry.
  for (int i = 0; i < 65536 + 3; ++i) r.SetInt32(RealTimeMetricProcMem, i);
  auto bytes = r.ToBytes();
  EXPECT_EQ(bytes.size(), 17u + (65536u + 3u) * 7u);
  EXPECT_EQ(bytes[15], 0);
  EXPECT_EQ(bytes[16], 3);
  EXPECT_EQ(r.ItemCount(), 65539);
}

TEST(RealtimeObjectRecordTest, MadeWithTheCurrentTime) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  auto bytes = MakeRealtimeObjectRecord(3).ToBytes();
  auto after = std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  ASSERT_EQ(bytes.size(), 17u);
  // The stamp is read from bytes 2 to 9 and must fall between the two clock readings taken around
  // the call.
  const auto stamp = ByteOrder::LoadBigEndian<std::int64_t>(std::span(bytes).subspan<2, 8>());
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
}

}  // namespace
}  // namespace recorder
