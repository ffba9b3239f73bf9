/*
 * Checks RecordPrinter against packets built the way the sender builds them. Each helper wraps a
 * record body in a request packet, and Describe passes it through a fresh printer so that no
 * earlier total can hide a line. The samples cover a transaction point, a profile built from the
 * bundled JSON, texts, a warning, realtime figures and a session request, and each is compared
 * with its exact expected line. One test reuses a single printer to show that totals appear only
 * when they change, another cuts or falsifies bodies to show that decoding failures are reported,
 * and the last decodes SessionAnswer's body.
 */
#include "record_printer.h"

#include <gtest/gtest.h>
#include <simdjson.h>

#include <fstream>
#include <sstream>
#include <string>

#include "ProtocolExtension/input_packet_data.h"
#include "ProtocolExtension/stream_builders.h"
#include "profile/profile.h"
#include "recorder/profile_record.h"
#include "recorder/raw_record.h"
#include "recorder/realtime_record.h"
#include "recorder/text_record.h"

namespace demo {
namespace {

using ProtocolExtension::InputPacketData;

// Wraps an encoded body in a request packet under the given sub-command. In these tests, texts,
// warnings and realtime records use sub-command 1, and top-level raw records use sub-command 2.
InputPacketData DataPut(common::SubCommandKey sub, common::ByteBuffer body) {
  InputPacketData packet = ProtocolExtension::InputPacketDataCreateForRequest(722, sub, 4000);
  packet.Write(body);
  return packet;
}

// A top-level raw record as the sender puts it on the wire.
InputPacketData RawPacket(common::RootRawDataType kind, const recorder::RawRecord* body) {
  // The body becomes the one list entry inside an outer record of the given kind.
  recorder::RawRecord top = recorder::CreateRawRecord(kind);
  top.WriteListRecord(body);
  return DataPut(2, top.ToBytes());
}

// Builds a once-a-second total, whose content is a single encoded integer rather than a nested
// record.
InputPacketData TotalPacket(common::RootRawDataType kind, std::int64_t value) {
  recorder::RawRecord top = recorder::CreateRawRecord(kind);
  top.WriteEncodedInt64(value);
  return DataPut(2, top.ToBytes());
}

// A new printer per call keeps lastTotals_ empty. A packet the printer does not show comes back as
// "(nothing)", so every result can be compared as a string.
std::string Describe(const InputPacketData& packet) {
  RecordPrinter printer;
  return printer.Describe(packet).value_or("(nothing)");
}

// Each field gets a distinct value so the expected line proves it lands in its own place. The txid
// and service hash match those used in SampleProfile.
InputPacketData SamplePoint() {
  common::ZorivPointData x;
  x.Id = 8812399912331;
  x.Elapsed = 480;
  x.ElapsedCpu = 120000;
  x.SqlCount = 14;
  x.SqlTime = 88;
  x.FetchCount = 9;
  x.ExternalCallCount = 3;
  x.ClientAddress = "203.0.113.7";
  x.ServiceHash = 551234987;
  x.ErrorCode = -3;
  recorder::RawRecord body = recorder::CreateRawRecordFromZorivData(x);
  return RawPacket(common::RootRawDataType_TRANSACTION, &body);
}

// The profile of the bundled sample transaction, built as the master builds it.
InputPacketData SampleProfile() {
  // The path is built from TALVOREN_SOURCE_DIR, so the sample is found whatever the working
  // directory.
  std::ifstream in(std::string(TALVOREN_SOURCE_DIR) + "/bench/data/end_service.json");
  std::stringstream text;
  text << in.rdbuf();
  simdjson::dom::parser parser;
  simdjson::dom::array profiles;
  EXPECT_EQ(parser.parse(text.str())["profile_data"]["profiles"].get_array().get(profiles),
            simdjson::SUCCESS);
  // Texts are not under test here, so the callback accepts every text and returns 0.
  profile::RecordTextFunc record = [](common::TextRecordType, std::string_view, std::int32_t) {
    return std::int32_t{0};
  };
  common::StatusOr<common::ProfileData> data =
      profile::NewData(8812399912331, 551234987, profiles, record, true, true, 50);
  EXPECT_TRUE(data.ok()) << data.message();
  common::StatusOr<recorder::RawRecord> body = recorder::CreateRawRecordFromProfile(*data);
  EXPECT_TRUE(body.ok()) << body.message();
  return RawPacket(common::RootRawDataType_PROFILE_LIST, &*body);
}

InputPacketData SampleRealtime() {
  // Fields are set with 32-bit floats and with 32- and 64-bit integers, so the printer decodes
  // each value width.
  recorder::RealtimeObjectRecord r = recorder::MakeRealtimeObjectRecord(65537);
  r.SetFloat32(422, 3072.0f);
  r.SetFloat32(423, 45.5f);
  r.SetFloat32(401, 1.5f);
  r.SetInt32(424, 12);
  r.SetInt64(406, 12);
  r.SetInt64(426, 12);
  r.SetFloat32(601, 0.25f);
  r.SetInt32(408, -2);
  // A realtime record goes out as its own bytes under sub-command 1, without a raw-record wrapper.
  return DataPut(1, r.ToBytes());
}

InputPacketData SampleSession() {
  ProtocolExtension::StreamTMAP map;
  map.AppendString("name", "python");
  map.AppendInt16("sid", 1000);
  map.AppendInt16("inst_id", -1);
  // The newline in the host name appears in the expected line as a space.
  map.AppendString("hostName", "web\n1");
  map.AppendString("version", "1.0.0.0");
  map.AppendString("agentProcessKey", "4242");
  map.AppendString("confFilePath", "/tmp/demo/talvoren.ini");
  // A session request travels as a typed map under command 1 and sub-command 1, not as a raw
  // record.
  InputPacketData packet = ProtocolExtension::InputPacketDataCreateForRequest(1, 1, 4000);
  packet.WriteType(map);
  return packet;
}

TEST(RecordPrinterTest, TransactionPoint) {
  EXPECT_EQ(Describe(SamplePoint()),
            "point    txid 8812399912331 service 551234987: elapsed 480, cpu 120000, sql 14 (88), "
            "fetch 9, external 3, client 203.0.113.7, error -3");
}

TEST(RecordPrinterTest, ProfileCountsItsElementsByKind) {
  EXPECT_EQ(Describe(SampleProfile()),
            "profile  txid 8812399912331 service 551234987: 78 elements (36 method, 2 socket, "
            "4 method param, 17 sql, 7 fetch, 3 db message, 3 file, 1 message, 2 external call, "
            "2 method return, 1 error)");

  // A profile with no elements still decodes and prints a count of 0 with no breakdown by kind.
  // The negative service hash is printed signed.
  common::ProfileData empty;
  empty.Txid = 1;
  empty.ServiceHash = -2;
  common::StatusOr<recorder::RawRecord> body = recorder::CreateRawRecordFromProfile(empty);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(Describe(RawPacket(common::RootRawDataType_PROFILE_LIST, &*body)),
            "profile  txid 1 service -2: 0 elements");
}

TEST(RecordPrinterTest, TextsOfEveryLengthWidthShownOnOneLine) {
  struct Case {
    const char* name;
    common::TextRecordType kind;
    std::int32_t hash;
    std::string text;
    std::string line;
  };
  // Control characters, including 0x7F, each become a space. A text longer than kMaxShownText is
  // cut to 100 bytes and followed by "...". When the 100th byte would be the first byte of a
  // two-byte UTF-8 character, the cut moves back: 99 'a' plus "é" keeps only the 99 'a'.
  const Case cases[] = {
      {"sql, 4-byte length", common::TextRecordTypeSql, -5, "SELECT 1",
       "text     sql -5: \"SELECT 1\""},
      {"user, 1-byte length", common::TextRecordTypeUserId, 7, "bob", "text     user 7: \"bob\""},
      {"service, 2-byte length", common::TextRecordTypeService, 1, "POST /x",
       "text     service 1: \"POST /x\""},
      {"control characters", common::TextRecordTypeMethod, 2, "a\nb\tc\x7f",
       "text     method 2: \"a b c \""},
      {"long text cut", common::TextRecordTypeSql, 3, std::string(150, 'x'),
       "text     sql 3: \"" + std::string(100, 'x') + "...\""},
      {"cut before a character that would be split", common::TextRecordTypeSql, 4,
       std::string(99, 'a') + "\xc3\xa9" + "zz",
       "text     sql 4: \"" + std::string(99, 'a') + "...\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Text records are sent as sub-command 1 bodies.
    recorder::RawRecord body = recorder::CreateRawRecordFromText(c.kind, c.hash, c.text);
    EXPECT_EQ(Describe(DataPut(1, body.ToBytes())), c.line);
  }
}

TEST(RecordPrinterTest, WarningRealtimeAndSession) {
  recorder::RawRecord warning = recorder::CreateRawRecordFromWarning(5, 8812399912331, 2);
  EXPECT_EQ(Describe(DataPut(1, warning.ToBytes())), "warning  type 5 txid 8812399912331 object 2");

  EXPECT_EQ(Describe(SampleRealtime()),
            "realtime agent 65537: host memory used 3072 MiB (45.5%), python cpu 1.5%, "
            "python memory 12 MiB, arrivals 0.25/s, uncollectable change -2");

  EXPECT_EQ(Describe(SampleSession()),
            "session  python 1.0.0.0 on host web 1 (pid 4242): domain 1000, instance -1, "
            "config /tmp/demo/talvoren.ini");
}

TEST(RecordPrinterTest, OnceASecondTotalsShownOnlyWhenTheyChange) {
  // One printer is reused so its stored line per kind carries across calls. Count 3 then 3 again
  // gives nothing, time 3 is new because its kind differs, and count 6 differs from the stored 3.
  RecordPrinter printer;
  EXPECT_EQ(printer.Describe(TotalPacket(common::RootRawDataType_ACCUMULATED_GC_COUNT, 3)),
            "gc count total: 3");
  EXPECT_EQ(printer.Describe(TotalPacket(common::RootRawDataType_ACCUMULATED_GC_COUNT, 3)),
            std::nullopt);
  // Another kind with the same value is a line of its own.
  EXPECT_EQ(printer.Describe(TotalPacket(common::RootRawDataType_ACCUMULATED_GC_TIME, 3)),
            "gc time total: 3");
  EXPECT_EQ(printer.Describe(TotalPacket(common::RootRawDataType_ACCUMULATED_GC_COUNT, 6)),
            "gc count total: 6");

  common::DBConnection db;
  db.Total = 4;
  db.Active = 1;
  recorder::RawRecord dbBody = recorder::CreateRawRecordFromDbConnectionInfo(db);
  EXPECT_EQ(printer.Describe(RawPacket(common::RootRawDataType_DB_CONNECTION_COUNT, &dbBody)),
            "db connections: \"default\" total 4, active 1");
  // The identical connection record matches the stored line, so nothing is printed.
  EXPECT_EQ(printer.Describe(RawPacket(common::RootRawDataType_DB_CONNECTION_COUNT, &dbBody)),
            std::nullopt);

  // An empty record sent as the running-transaction list prints a count of 0, not a decode
  // failure.
  recorder::RawRecord none;
  EXPECT_EQ(printer.Describe(RawPacket(common::RootRawDataType_ACTIVE_SERVICE_LIST, &none)),
            "running transactions: 0");
}

TEST(RecordPrinterTest, KeepAlivesAreQuietOtherPacketsNamed) {
  InputPacketData echo = ProtocolExtension::MakeInputPacketData();
  // An echo packet is the keep-alive and yields no line.
  echo.Type = ProtocolExtension::PacketType_Echo;
  EXPECT_EQ(Describe(echo), "(nothing)");

  // A request the printer does not recognise is named by its command/sub-command pair and its body
  // size.
  InputPacketData other = ProtocolExtension::InputPacketDataCreateForRequest(5, 3, 4000);
  other.Write(common::ByteBuffer{1, 2, 3, 4});
  EXPECT_EQ(Describe(other), "request  5/3: 4 bytes");
}

// Every cut of every record, and lengths that lie, give a line that says so;
// none reads past the body (the sanitizer build checks).
TEST(RecordPrinterTest, CutAndLyingBodiesAreReportedNotTrusted) {
  struct Case {
    const char* name;
    InputPacketData packet;
    std::size_t header;  // bytes before the record's own content
  };
  recorder::RawRecord text = recorder::CreateRawRecordFromText(common::TextRecordTypeSql, 1, "x");
  const Case cases[] = {
      {"point", SamplePoint(), 4},
      {"profile", SampleProfile(), 4},
      {"text", DataPut(1, text.ToBytes()), 2},
      {"realtime", SampleRealtime(), 2},
  };
  // Every prefix from the header length up to one byte short of the whole body is tried. Each must
  // report a decode failure rather than a partial line.
  for (const Case& c : cases) {
    const common::ByteBuffer& whole = c.packet.GetData();
    for (std::size_t n = c.header; n < whole.size(); ++n) {
      SCOPED_TRACE(std::string(c.name) + " cut to " + std::to_string(n));
      InputPacketData cut = c.packet;
      // The copy keeps the packet's header fields, and only its body is shortened.
      cut.GetWriteStream().assign(whole.begin(), whole.begin() + n);
      EXPECT_NE(Describe(cut).find("does not decode"), std::string::npos) << Describe(cut);
    }
  }

  const struct {
    const char* name;
    common::ByteBuffer body;
    const char* line;
  } lies[] = {
      {"element count beyond the body",
       {0, 0, 0, 7, 3, 8, 0, 0,    0,    0,    0,    0,    0,
        1, 4, 0, 0, 0, 2, 6, 0xFC, 0x7F, 0xFF, 0xFF, 0xFF, 0},
       "profile: does not decode: elements: count 2147483647 beyond the bytes"},
      {"list count beyond the body",
       {0, 0, 0, 6, 0xFC, 0x7F, 0xFF, 0xFF, 0xFF},
       "point: does not decode: count 2147483647 beyond the bytes"},
      {"length marker that does not exist",
       {0, 0, 0, 6, 0x90},
       "point: does not decode: bad length marker 0x90"},
      {"nine-byte integer",
       {0, 0, 0, 0x12, 9, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       "raw record of kind 18: does not decode: 9-byte integer"},
      {"text longer than the body",
       {0x01, 0x2E, 2, 0, 0, 0, 1, 0xFF, 0xFF, 0xFF, 0xFF, 'a'},
       "text: does not decode: text cut short"},
  };
  for (const auto& lie : lies) {
    SCOPED_TRACE(lie.name);
    // Bodies whose first byte is 0x01 go out as sub-command 1, like texts. All others go out as
    // sub-command 2, like raw records.
    common::SubCommandKey sub = lie.body[0] == 0x01 ? 1 : 2;
    EXPECT_EQ(Describe(DataPut(sub, lie.body)), lie.line);
  }
}

TEST(RecordPrinterTest, SessionAnswerAssignsAnIdOnlyWhenAsked) {
  // Runs once with an id and once without. The assignedInstanceId key must be present exactly when
  // an id was given, and keepAliveTimeout must be 0 in both runs.
  for (std::optional<std::int16_t> assigned :
       {std::optional<std::int16_t>(1), std::optional<std::int16_t>()}) {
    SCOPED_TRACE(assigned ? "assigned" : "not assigned");
    common::ByteBuffer body = SessionAnswer(assigned);
    ProtocolExtension::DecodeResult decoded = ProtocolExtension::Decode(body);
    ASSERT_TRUE(decoded.ok());
    // The decoded body must be a map. A null cast means SessionAnswer produced some other type,
    // and the run stops there.
    const auto* map = dynamic_cast<const ProtocolExtension::TMAP*>(decoded->get());
    ASSERT_NE(map, nullptr);
    EXPECT_EQ(map->GetString("result"), "SUCCESS");
    ASSERT_NE(map->Find("keepAliveTimeout"), nullptr);
    EXPECT_EQ(map->Find("keepAliveTimeout")->NumberValue(), 0);
    ASSERT_NE(map->Find("dataServerVersionOrEmpty"), nullptr);
    const common::TYPE* id = map->Find("assignedInstanceId");
    EXPECT_EQ(id != nullptr, assigned.has_value());
    if (id && assigned) {
      EXPECT_EQ(id->NumberValue(), *assigned);
    }
  }
}

}  // namespace
}  // namespace demo
