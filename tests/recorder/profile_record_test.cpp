/*
 * Checks the byte encodings that turn transaction points and profiles into raw records, comparing
 * each one against hex written out by hand. AsTopLevel wraps a body the way the sender does, as a
 * list inside a top-level record. Detail cuts one element's detail record out of a profile body by
 * finding the kind item and position record that come just before it. The tests cover whole
 * records, the optional incoming and outgoing remote-call records, the detail of each element
 * kind, and SQL parameters. They also cover the one-buffer profile list form, and elements with no
 * encoding, which must fail the profile and log a line.
 */
#include "recorder/profile_record.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "common/log.h"
#include "fakes/hex_bytes.h"
#include "fakes/temp_dir.h"
#include "profile/profile.h"

namespace recorder {
namespace {

using testutil::Hex;
using testutil::ToHex;

// The bytes the sender puts on the wire for a body.
std::string AsTopLevel(common::RootRawDataType kind, const RawRecord& body) {
  auto top = CreateRawRecord(kind);
  // WriteListRecord adds the body's item count and then its bytes, with no length prefix. So a
  // 22-item body shows up as 16 right after the kind's four bytes.
  top.WriteListRecord(&body);
  return ToHex(top.ToBytes());
}

TEST(ZorivPointRecordTest, WholeRecords) {
  struct Case {
    const char* name;
    // Runs on a default point, so any field it leaves alone is encoded as its zero form.
    std::function<void(common::ZorivPointData&)> fill;
    const char* hex;
  };
  const Case cases[] = {
      {"all zero", [](common::ZorivPointData&) {},
       "00 00 00 06 16 01 06 00 00 00 00 00 00 00 00 00 08 00 00 00 00 00 00 00 00"
       " 05 01 00 00 00 00 00 00 01 01 00 02 00 00 00 04 00 00 00 00 00 00 00"},
      {"id, elapsed, service and address",
       [](common::ZorivPointData& x) {
         x.Id = 1;
         x.Elapsed = 10;
         x.ServiceHash = 2;
         // An IPv4 address becomes the nullable item 05 01 7F 00 00 01. The all-zero case still
         // writes four zero bytes in that slot.
         x.ClientAddress = "127.0.0.1";
       },
       "00 00 00 06 16 01 06 00 01 0A 00 00 00 00 00 00 00 08 00 00 00 00 00 00 00 01"
       " 05 01 7F 00 00 01 00 00 01 01 00 02 00 00 00 04 00 00 00 02 00 00 00"},
      {"every counter in its own width",
       [](common::ZorivPointData& x) {
         // Shows which fields are minimal and which keep a fixed width. EndTime 1700000000000
         // needs six bytes (06 01 8B CF E5 68 00), while Id -2 keeps all eight (08 FF .. FE),
         // ErrorCode -3 keeps two (02 FF FD) and ServiceHash -4 keeps four.
         x.EndTime = 1700000000000;
         x.Elapsed = 300;
         x.ElapsedCpu = -1;
         x.SqlCount = 2;
         x.SqlTime = 3;
         x.ExternalCallCount = 4;
         x.ExternalCallTime = 5;
         x.FetchCount = 6;
         x.FetchTime = 7;
         x.Id = -2;
         // An IPv6 address takes the longer form 11 01 FE 80 ... 01. Here 11 counts the present
         // flag plus sixteen address bytes.
         x.ClientAddress = "fe80::1";
         x.Tmonid = 8;
         x.UserHash = -9;
         // A text field is written as a nullable item, so "g1" becomes 03 01 67 31.
         x.Guid = "g1";
         x.BrowserInfoHash = 10;
         x.ErrorCode = -3;
         x.ServiceHash = -4;
       },
       "00 00 00 06 16 01 06 06 01 8B CF E5 68 00 02 01 2C 01 FF 01 02 01 03 01 04 01 05"
       " 01 06 01 07 08 FF FF FF FF FF FF FF FE"
       " 11 01 FE 80 00 00 00 00 00 00 00 00 00 00 00 00 00 01"
       " 01 08 01 F7 03 01 67 31 01 0A 02 FF FD 00 04 FF FF FF FC 00 00 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::ZorivPointData x;
    c.fill(x);
    auto body = CreateRawRecordFromZorivData(x);
    // The count is 22 in every case, because empty fields still take one item each.
    EXPECT_EQ(body.ItemCount(), 22);
    EXPECT_EQ(AsTopLevel(common::RootRawDataType_TRANSACTION, body), Hex(c.hex));
  }
}

TEST(ZorivPointRecordTest, IncomingCall) {
  struct Case {
    std::int32_t type;
    std::int64_t key;
    const char* item18;
  };
  const Case cases[] = {
      {0, 0, "00"},
      {1, 0, "00"},
      {3, 5, "00"},
      {0, 5, "13 01 03 08 00 00 00 00 00 00 00 05 02 00 02 04 00 00 00 07"},
      {2, 5, "13 01 03 08 00 00 00 00 00 00 00 05 02 00 02 04 00 00 00 07"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item18);
    common::ZorivPointData x;
    x.IncomingType = c.type;
    x.IncomingKey = c.key;
    x.IncomingSid = 2;
    x.IncomingAgentId = 7;
    // Data is only the body's bytes, without the leading item count that AsTopLevel adds, so the
    // tail of this hex is the tail of the record.
    auto bytes = ToHex(CreateRawRecordFromZorivData(x).Data);
    // Item 18 is followed by the 4-byte service hash and three empty items.
    std::string tail = Hex(std::string(c.item18) + " 04 00 00 00 00 00 00 00");
    ASSERT_GE(bytes.size(), tail.size());
    EXPECT_EQ(bytes.substr(bytes.size() - tail.size()), tail);

    // Here the standalone builder returns a record exactly where the body carries one: types 0 and
    // 2 with a nonzero key. Its bytes 13 01 03 ... are a nullable record of length 19 and three
    // items. They hold the key in eight fixed bytes, the sid as 02 00 02 and the agent id as 04 00
    // 00 00 07.
    auto alone = createFromProfileIncomingRemoteCallArg(c.type, c.key, 2, 7);
    EXPECT_EQ(alone.has_value(), std::string(c.item18) != "00");
  }
}

// Every element gets index 1, start 100 and elapsed 5. That is why the detail records below begin
// with 01 64 and carry 01 05.
common::PiData Element(std::shared_ptr<const common::IPiTypedData> content) {
  common::PiData d;
  d.Index = 1;
  d.StartTime = 100;
  d.ElapsedTime = 5;
  d.Content = std::move(content);
  return d;
}

// Detail record of a single element, from the profile's bytes.
std::string Detail(std::shared_ptr<const common::IPiTypedData> content,
                   std::function<void(common::PiData&)> adjust = nullptr) {
  common::ProfileData profile;
  profile.Txid = 9;
  profile.Profiles.push_back(Element(std::move(content)));
  // The adjustment runs before encoding, so a case can change the element's times.
  if (adjust) adjust(profile.Profiles.back());
  auto body = CreateRawRecordFromProfile(profile);
  EXPECT_TRUE(body.ok()) << body.message();
  // Returning early keeps the search below from running on a failed body. The empty result then
  // fails the caller's comparison.
  if (!body.ok()) return "";
  // Txid (9 bytes), service hash (5), list head, element head, kind, position.
  RawRecord position;
  // The position record is rebuilt the way the encoder writes it, index then parent index as
  // encoded ints, so that its hex can be searched for.
  position.WriteEncodedInt32(profile.Profiles[0].Index);
  position.WriteEncodedInt32(profile.Profiles[0].ParentIndex);
  RawRecord head;
  head.WriteRecord(&position, false);
  std::string all = ToHex(body->Data);
  // The kind goes out as a one-byte item, 01 followed by the type byte. Together with the position
  // it marks where the detail record starts.
  std::string kind_and_position =
      ToHex(common::ByteBuffer{1, profile.Profiles[0].Content->Type()}) + " " + ToHex(head.Data) +
      " ";
  // The detail is the element's last item and the profile list is the body's last item. So
  // everything after the first match is exactly that detail record.
  auto at = all.find(kind_and_position);
  EXPECT_NE(at, std::string::npos);
  return all.substr(at + kind_and_position.size());
}

// An empty profile has three items: Txid in eight fixed bytes, the service hash in four, and the
// profile list as the non-nullable empty record 01 00.
TEST(ProfileRecordTest, WholeRecords) {
  common::ProfileData empty;
  empty.Txid = 1;
  empty.ServiceHash = 2;
  auto body = CreateRawRecordFromProfile(empty);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ(body->ItemCount(), 3);
  EXPECT_EQ(AsTopLevel(common::RootRawDataType_PROFILE_LIST, *body),
            Hex("00 00 00 07 03 08 00 00 00 00 00 00 00 01 04 00 00 00 02 01 00"));

  auto method = std::make_shared<profile::PiMethod>();
  method->Key = 3;
  common::ProfileData one = empty;
  one.Profiles.push_back(Element(method));
  body = CreateRawRecordFromProfile(one);
  ASSERT_TRUE(body.ok());
  // One method element makes the list a record of length 22 holding one item. That element has
  // three items: kind 01 10, position 04 02 01 01 00, and a seven-item detail of length 11.
  EXPECT_EQ(AsTopLevel(common::RootRawDataType_PROFILE_LIST, *body),
            Hex("00 00 00 07 03 08 00 00 00 00 00 00 00 01 04 00 00 00 02 16 01 14 03 01 10 04 "
                "02 01 01 00 0B 07 01 64 00 01 05 00 01 03 00 00"));
}

// CreateProfileListRecord builds the whole top-level record in one buffer. Its bytes must match
// the body composed and wrapped separately.
TEST(ProfileRecordTest, OneBufferFormEqualsTheComposedRecord) {
  auto sql = std::make_shared<profile::PiDBSqlExec>();
  sql->InlineParams = {{"a", 3}};
  sql->BoundParams = {
      common::BoundParam{"?", std::string(200, 'v'), common::BoundParameterValueStringType, 4, 5}};
  auto message = std::make_shared<profile::PiMessage>();
  // The 300-byte message pushes element and list lengths past 127. This forces the one-buffer path
  // to produce widened prefixes too.
  message->Message = std::string(300, 'm');
  // Zero elements checks the empty list; the larger counts alternate message and SQL elements.
  for (std::size_t elements : {0u, 1u, 2u, 40u}) {
    SCOPED_TRACE(elements);
    common::ProfileData profile;
    profile.Txid = -5;
    profile.ServiceHash = 7;
    for (std::size_t i = 0; i < elements; ++i) {
      profile.Profiles.push_back(
          Element(i % 2 ? std::shared_ptr<const common::IPiTypedData>(sql) : message));
    }
    auto body = CreateRawRecordFromProfile(profile);
    auto whole = CreateProfileListRecord(profile);
    ASSERT_TRUE(body.ok() && whole.ok());
    EXPECT_EQ(ToHex(whole->ToBytes()), AsTopLevel(common::RootRawDataType_PROFILE_LIST, *body));
  }
  common::ProfileData bad;
  bad.Profiles.push_back(Element(nullptr));
  // An element with no content fails the one-buffer path as well.
  EXPECT_FALSE(CreateProfileListRecord(bad).ok());
}

TEST(ProfileRecordTest, DetailByKind) {
  auto error = std::make_shared<profile::PiError>();
  error->ErrorType = -2;
  error->ErrorHash = 300;
  auto method = std::make_shared<profile::PiMethod>();
  // With both times zero, every one of the seven method items is empty, giving 08 07 followed by
  // seven 00.
  auto zero_method = [](common::PiData& d) {
    d.StartTime = 0;
    d.ElapsedTime = 0;
  };
  auto external = std::make_shared<profile::PiExternalCall>();
  external->Host = "not written";
  external->Port = 80;
  external->TextHash = 1;
  external->DescHash = 2;
  external->ErrorHash = 3;
  // The copy keeps the same host, port and hashes and adds only the outgoing call. The two cases
  // differ only in that nested record, where host "h" and port 80 appear as 01 68 and 01 50.
  auto external_out = std::make_shared<profile::PiExternalCall>(*external);
  external_out->OutgoingRemoteCall =
      common::OutgoingRemoteCallInfo{12, common::IpPort{"h", 80}, 5, 6, 7, 8};
  auto fetch = std::make_shared<profile::PiDBFetch>();
  // 128 is written as 02 00 80, because a single byte 80 would read back as -128.
  fetch->Count = 128;
  auto message = std::make_shared<profile::PiMessage>();
  message->Message = "hi";
  // An empty message ends in 00, the same byte an absent item gives.
  auto empty_message = std::make_shared<profile::PiMessage>();
  auto db_message = std::make_shared<profile::PiDBMessage>();
  db_message->Message = "m";
  db_message->MessageType = 4;
  auto file = std::make_shared<profile::PiFile>();
  file->Name = "f";
  file->Mode = 2;
  auto socket = std::make_shared<profile::PiSocket>();
  socket->Host = "10.0.0.1";
  socket->HostPort = 5432;
  socket->LocalPort = 50000;
  auto param = std::make_shared<profile::PiMethodParam>();
  param->Key = 1;
  param->Param = "p";
  auto ret = std::make_shared<profile::PiMethodReturn>();
  ret->Key = -1;

  struct Case {
    const char* name;
    std::shared_ptr<const common::IPiTypedData> content;
    std::function<void(common::PiData&)> adjust;
    const char* hex;
  };
  const Case cases[] = {
      {"error", error, nullptr, "0C 03 01 64 00 07 02 02 FF FE 02 01 2C"},
      {"method, all zero", method, zero_method, "08 07 00 00 00 00 00 00 00"},
      {"external call without outgoing call", external, nullptr,
       "16 09 01 64 00 01 05 00 00 01 00 04 00 00 00 01 04 00 00 00 02 01 03"},
      {"external call with outgoing call", external_out, nullptr,
       "29 09 01 64 00 01 05 00 13 01 06 01 0C 06 01 02 01 68 01 50 01 05 01 06 01 07 01 08"
       " 01 0C 04 00 00 00 01 04 00 00 00 02 01 03"},
      {"fetch", fetch, nullptr, "09 04 01 64 00 01 05 02 00 80"},
      {"message", message, nullptr, "0A 04 01 64 00 01 05 03 01 68 69"},
      {"empty message", empty_message, nullptr, "07 04 01 64 00 01 05 00"},
      {"database message", db_message, nullptr, "0E 07 01 64 00 01 05 00 01 04 02 01 6D 01 09"},
      {"file", file, nullptr, "08 04 01 64 00 01 02 01 66"},
      {"method parameter", param, nullptr, "0B 04 01 64 00 04 00 00 00 01 01 70"},
      {"method return", ret, nullptr, "0A 04 01 64 00 04 FF FF FF FF 00"},
      {"socket", socket, nullptr,
       "36 04 01 64 00 01 07 2F 53 6F 63 6B 65 74 5B 61 64 64 72 3D 31 30 2E 30 2E 30 2E 31 2C"
       " 70 6F 72 74 3D 35 34 33 32 2C 6C 6F 63 61 6C 70 6F 72 74 3D 35 30 30 30 30 5D"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Detail(c.content, c.adjust), Hex(c.hex));
  }
}

// The first record has length 28 and fifteen items. Method 2 takes the encoded 01 02, while
// QueryHash keeps its fixed four bytes 04 01 02 03 04.
TEST(ProfileRecordTest, SqlExecution) {
  auto sql = std::make_shared<profile::PiDBSqlExec>();
  sql->Method = 2;
  sql->QueryHash = 0x01020304;
  sql->ErrorHash = 6;
  EXPECT_EQ(Detail(sql), Hex("1C 0F 01 64 00 01 05 00 00 01 02 04 01 02 03 04 01 FF 00"
                             " 01 00 01 00 01 06 00 00 01 FF"));

  // Parameters: absent bound slots are skipped; the rest nest one record each.
  sql->InlineParams = {{"a", 3}, {"", 0}};
  common::BoundParam first{"?", "x", common::BoundParameterValueStringType, 4, 5};
  // 300 and 302 take two payload bytes each: 02 01 2C and 02 01 2E.
  common::BoundParam second{"ID", "7", common::BoundParameterValueNumericType, 300, 302};
  // The nullopt slot is dropped, so the bound list reports two items, not three.
  sql->BoundParams = {first, std::nullopt, second};
  // A default info still writes a present record. It holds the byte 00 as 01 00, an empty address
  // record, and four empty items.
  sql->OutgoingRemoteCall = common::OutgoingRemoteCallInfo{};
  EXPECT_EQ(Detail(sql),
            Hex("4E 0F 01 64 00 01 05 00"
                " 0D 01 06 01 00 04 01 02 00 00 00 00 00 00"  // outgoing call, all zero
                " 01 02 04 01 02 03 04 01 FF 00"
                " 0B 02 05 02 01 61 01 03 03 02 00 00"           // inline values
                " 1C 02 0B 05 01 3F 01 78 01 01 01 04 01 05"     // first bound
                " 0E 05 02 49 44 01 37 01 02 02 01 2C 02 01 2E"  // second bound
                " 01 06 00 00 01 FF"));
}

TEST(ProfileRecordTest, OutgoingCallRecord) {
  EXPECT_FALSE(createFromProfileOutgoingRemoteCallInfo(nullptr).has_value());
  // The first field is written as a one-byte item, so 12 becomes 01 0C rather than an encoded int.
  common::OutgoingRemoteCallInfo info{12, common::IpPort{"", 0}, 0, 0, 0, 0};
  auto r = createFromProfileOutgoingRemoteCallInfo(&info);
  ASSERT_TRUE(r);
  // The six items are that byte, the address record, and four encoded values that are zero here.
  EXPECT_EQ(r->ItemCount(), 6);
  // The address record always has two items, so it is present even when empty.
  EXPECT_EQ(ToHex(r->Data), Hex("01 0C 04 01 02 00 00 00 00 00 00"));
}

// An element kind that has no encoding.
struct Foreign final : common::IPiTypedData {
  // Type returns whatever id the test chooses. This lets the encoder face unknown ids and known
  // ids attached to the wrong content type.
  common::DataTypeId kind;
  explicit Foreign(common::DataTypeId k) : kind(k) {}
  common::DataTypeId Type() const override { return kind; }
};

TEST(ProfileRecordTest, ElementWithoutEncodingFailsTheProfile) {
  fakes::TempDir dir;
  std::string log = dir.File("process.log");
  // The process log must be open for the failure lines to reach the file checked below. It is
  // closed again at the end.
  ASSERT_TRUE(common::OpenProcessLogFile(log).ok());
  struct Case {
    std::shared_ptr<const common::IPiTypedData> content;
    const char* line;
  };
  const Case cases[] = {
      {std::make_shared<Foreign>(common::PiException), "undefined ProfileData Type: 160\n"},
      {std::make_shared<Foreign>(common::PiEmpty), "undefined ProfileData Type: 0\n"},
      {nullptr, "undefined ProfileData Type: 0\n"},
      // Claims a known kind but is not that kind's record.
      {std::make_shared<Foreign>(common::PiMethod), "undefined ProfileData Type: 16\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    common::ProfileData profile;
    // A valid method comes first, so a single bad element has to fail the whole profile.
    profile.Profiles.push_back(Element(std::make_shared<profile::PiMethod>()));
    profile.Profiles.push_back(Element(c.content));
    // The status message is the logged line without its newline. Null content is reported as type
    // 0.
    EXPECT_EQ(CreateRawRecordFromProfile(profile).message() + "\n", c.line);
    // The log is read back to confirm the same line was written there too.
    EXPECT_NE(fakes::TempDir::Read(log).find(c.line), std::string::npos);
  }
  common::CloseProcessLogFile();
}

}  // namespace
}  // namespace recorder
