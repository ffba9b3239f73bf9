#include "handler/active_detail.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ProtocolExtension/input_packet_data.h"
#include "fakes/fake_link.h"
#include "fakes/fake_master.h"
#include "fakes/hex_bytes.h"
#include "fakes/read_into.h"

namespace handler {
namespace {

using fakes::FakeLink;
using fakes::FakeMaster;
using testutil::Hex;
using testutil::HexBytes;
using testutil::ToHex;

// Hex of a map key: its 1-byte length and its bytes.
std::string KeyHex(std::string_view key) {
  std::vector<std::uint8_t> bytes{static_cast<std::uint8_t>(key.size())};
  bytes.insert(bytes.end(), key.begin(), key.end());
  return ToHex(bytes);
}

std::string MapHex(std::int32_t count,
                   const std::vector<std::pair<std::string, std::string>>& entries) {
  std::vector<std::uint8_t> countBytes;
  ByteOrder::WriteInt32(countBytes, count);
  std::string hex = "32 " + ToHex(countBytes);
  for (const auto& [key, value] : entries) hex += " " + KeyHex(key) + " " + value;
  return hex;
}

TEST(GetActiveServiceDetailInput, ReadsTheThreeParameters) {
  const std::string txid = "04 0000000000BC614E";  // 12345678
  const std::string thread = "03 FFFFFFF9";        // -7
  const std::string priority = "03 00000003";
  struct Case {
    const char* label;
    std::string body;
    ActiveServiceDetailInput want;
  };
  const Case cases[] = {
      {"in order",
       MapHex(3, {{"priority", priority}, {"thread", thread}, {"txid", txid}}),
       {-7, 12345678, 3}},
      {"other order",
       MapHex(3, {{"txid", txid}, {"priority", priority}, {"thread", thread}}),
       {-7, 12345678, 3}},
      {"other entry first",
       MapHex(4, {{"name", "12 0003 616263"},
                  {"thread", thread},
                  {"txid", txid},
                  {"priority", priority}}),
       {-7, 12345678, 3}},
      {"nested map first",
       MapHex(3, {{"opts", MapHex(2, {{"a", "03 00000001"}, {"b", "2C 0001 0002 7879"}})},
                  {"txid", txid},
                  {"thread", thread}}),
       {-7, 12345678, 0}},
      {"null value first", MapHex(2, {{"gone", "00"}, {"txid", txid}}), {0, 12345678, 0}},
      {"txid alone", MapHex(1, {{"txid", "04 FFFFFFFFFFFFFFFE"}}), {0, -2, 0}},
      // Entries beyond the count are not read.
      {"count short", MapHex(1, {{"thread", thread}, {"txid", txid}}), {-7, 0, 0}},
      {"count zero", MapHex(0, {{"txid", txid}}), {0, 0, 0}},
      {"negative count", MapHex(-1, {{"txid", txid}}), {0, 0, 0}},
      // The body ends first: what was read stays.
      {"count beyond the body", MapHex(9, {{"thread", thread}}), {-7, 0, 0}},
      {"txid cut short", MapHex(2, {{"thread", thread}, {"txid", "04 01020304"}}), {-7, 0, 0}},
      {"thread cut short", MapHex(1, {{"thread", "03 0102"}}), {0, 0, 0}},
      // Past a value that does not decode nothing more is read.
      {"undecodable value",
       MapHex(3, {{"thread", thread}, {"f", "05 3F800000"}, {"txid", txid}}),
       {-7, 0, 0}},
      // The bytes after an unreadable code are not taken for the next entry.
      {"entry hidden in an undecodable value",
       MapHex(2, {{"f", "05 " + KeyHex("txid") + " 04 00000000000000FF"}}),
       {0, 0, 0}},
      {"text longer than the body", MapHex(2, {{"s", "12 7FFF 41"}, {"txid", txid}}), {0, 0, 0}},
      {"not a map", "03 00000005", {0, 0, 0}},
      {"empty body", "", {0, 0, 0}},
      {"map code alone", "32", {0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto bytes = HexBytes(c.body);
    ActiveServiceDetailInput got = GetActiveServiceDetailInput(bytes);
    EXPECT_EQ(got.Thread, c.want.Thread);
    EXPECT_EQ(got.Txid, c.want.Txid);
    EXPECT_EQ(got.Priority, c.want.Priority);
  }
}

ProtocolExtension::InputPacketData DetailRequest(std::uint32_t key, std::string_view bodyHex) {
  auto packet = ProtocolExtension::MakeInputPacketData();
  packet.RequestKey = key;
  packet.CmdKey = 500;
  packet.SubKey = 20;
  auto body = HexBytes(bodyHex);
  packet.Write(body);
  return packet;
}

void ExpectDetailEntry(const common::RequestInfo& info, std::uint32_t key) {
  EXPECT_EQ(info.RequestKey, key);
  EXPECT_EQ(info.CmdKey, 500);
  EXPECT_EQ(info.SubKey, 20);
  EXPECT_EQ(info.TimeoutSeconds, 2);
}

TEST(ActiveServiceDetail, ForwardsToEverySlaveAndQueuesTheEntryWithTheNumberReached) {
  struct Case {
    std::vector<bool> slaves;
    std::int32_t reached;
    bool preventCallstack;
  };
  const Case cases[] = {
      {{true, false, true}, 2, false},
      {{true}, 1, true},
      {{false, false}, 0, false},
      {{}, 0, true},  // no slave: settled by the deadline
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.slaves.size() << " slaves, " << c.reached << " reached");
    FakeLink link;
    FakeMaster master(&link);
    master.slaveWritable = c.slaves;
    master.SetPreventCallstack(c.preventCallstack);
    auto request = DetailRequest(77, MapHex(1, {{"txid", "04 0000000000002329"}}));  // 9001
    common::ByteBuffer result;

    EXPECT_EQ(ActiveServiceDetail(result, request, master), Answer::Later);
    EXPECT_TRUE(result.empty());
    ASSERT_EQ(master.Commands().size(), 1u);
    const FakeMaster::Command sent = master.Commands()[0];
    EXPECT_FALSE(sent.onlyFirst);
    EXPECT_EQ(sent.name, "active_detail");
    EXPECT_EQ(sent.param, std::string(R"({"txid":9001,"request_id":77,"prevent_call_stack":)") +
                              (c.preventCallstack ? "true}" : "false}"));
    ASSERT_TRUE(sent.mustResponse.has_value());
    ExpectDetailEntry(*sent.mustResponse, 77);
    // The link is only asked to queue: nothing answered or sent now.
    EXPECT_EQ(link.Calls(), std::vector<std::string>{"QueueMustGetResponse"});
    auto queued = link.MustGetResponseCalls();
    ASSERT_EQ(queued.size(), 1u);
    ExpectDetailEntry(queued[0].request, 77);
    EXPECT_EQ(queued[0].responseCount, c.reached);
  }
}

// The dispatcher reaches the handler through its route.
TEST(ActiveServiceDetail, ServesItsRoute) {
  const CommandRoute routes[] = {
      {AppConfig::CommandActiveService, AppConfig::SubCommandActiveServiceDetail,
       ActiveServiceDetail},
  };
  const CommandRoute* route = FindRoute(routes, 500, 20);
  ASSERT_NE(route, nullptr);
  FakeLink link;
  FakeMaster master(&link);
  auto request = DetailRequest(12, MapHex(1, {{"txid", "04 0000000000000005"}}));
  common::ByteBuffer result;
  EXPECT_EQ(route->handler(result, request, master), Answer::Later);
  ASSERT_EQ(master.Commands().size(), 1u);
  EXPECT_EQ(master.Commands()[0].param, R"({"txid":5,"request_id":12,"prevent_call_stack":false})");
}

TEST(ActiveServiceDetail, BodyThatIsNotAMapAsksForTransactionZero) {
  for (const char* body : {"", "03 00000005", "12 0002 6869"}) {
    SCOPED_TRACE(body);
    FakeLink link;
    FakeMaster master(&link);
    master.slaveWritable = {true};
    auto request = DetailRequest(3, body);
    common::ByteBuffer result;
    EXPECT_EQ(ActiveServiceDetail(result, request, master), Answer::Later);
    EXPECT_TRUE(result.empty());
    ASSERT_EQ(master.Commands().size(), 1u);
    EXPECT_EQ(master.Commands()[0].param,
              R"({"txid":0,"request_id":3,"prevent_call_stack":false})");
    auto queued = link.MustGetResponseCalls();
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].responseCount, 1);
  }
}

TEST(ActiveServiceDetail, NegativeAndLargestTransactionIdsGoOutWhole) {
  for (std::int64_t txid : {std::int64_t{-1}, common::MaxInt64, common::MinInt64}) {
    SCOPED_TRACE(txid);
    FakeLink link;
    FakeMaster master(&link);
    auto request = ProtocolExtension::MakeInputPacketData();
    request.RequestKey = common::MaxUint32;
    request.CmdKey = 500;
    request.SubKey = 20;
    common::ByteBuffer result;
    ActiveServiceDetailInput input;
    input.Txid = txid;
    EXPECT_FALSE(ActiveServiceDetail(result, request, input, master));
    ASSERT_EQ(master.Commands().size(), 1u);
    EXPECT_EQ(master.Commands()[0].param,
              R"({"txid":)" + std::to_string(txid) +
                  R"(,"request_id":4294967295,"prevent_call_stack":false})");
  }
}

// Splits a streamed map into its entries: the key and the tagged value's hex.
// Knows the kinds the detail map holds; fails the test on anything else or on
// bytes left over.
std::vector<std::pair<std::string, std::string>> MapEntries(std::span<const std::uint8_t> bytes) {
  ByteOrder::Reader reader(bytes);
  std::uint8_t code = 0;
  std::uint32_t count = 0;
  EXPECT_TRUE(fakes::ReadInto(reader, code) && fakes::ReadInto(reader, count));
  EXPECT_EQ(code, common::DT_TMAP);
  std::vector<std::pair<std::string, std::string>> out;
  for (std::uint32_t i = 0; i < count && !reader.Empty(); ++i) {
    std::string key = ByteOrder::ReadTinyString(reader);
    std::size_t start = reader.Position();
    std::uint8_t kind = 0;
    fakes::ReadInto(reader, kind);
    std::size_t payload = 0;
    switch (kind) {
      case common::DT_BYTE:
        payload = 1;
        break;
      case common::DT_INT:
        payload = 4;
        break;
      case common::DT_LONG:
        payload = 8;
        break;
      case common::DT_STRING: {
        std::uint16_t n = 0;
        fakes::ReadInto(reader, n);
        payload = n;
        break;
      }
      case common::DT_TINY_BYTES: {
        std::uint8_t n = 0;
        fakes::ReadInto(reader, n);
        payload = n;
        break;
      }
      default:
        ADD_FAILURE() << "unexpected kind " << int{kind} << " under " << key;
        return out;
    }
    EXPECT_GE(reader.Remaining(), payload) << key;
    reader.Take(payload);
    out.emplace_back(key, ToHex(bytes.subspan(start, reader.Position() - start)));
  }
  EXPECT_EQ(out.size(), count);
  EXPECT_TRUE(reader.Empty()) << ToHex(reader.Rest());
  return out;
}

std::vector<std::pair<std::string, std::string>> DetailEntries(
    const common::ActiveServiceDetail& detail) {
  auto map = ActiveServiceDetailFromSlave(detail);
  EXPECT_EQ(map->Type(), common::DT_TMAP);
  common::ByteBuffer bytes;
  map->WriteStream(bytes);
  return MapEntries(bytes);
}

common::ActiveServiceDetail SampleDetail() {
  common::ActiveServiceDetail d;
  d.ThreadId = 42;
  d.ServiceName = "/cart";
  d.ElapsedTime = 1500;
  d.RequestId = 77;
  d.HttpMethod = "GET";
  d.HttpQuery = "a=1";
  d.BrowserInfo = "curl";
  d.ClientAddress = "10.1.2.3";
  d.SqlCount = 3;
  d.SqlTime = 40;
  d.Guid = "g-1";
  d.Txid = 0x0102030405060708;
  d.TxCount = 2;
  d.TxTime = 9;
  d.FetchCount = 5;
  d.CpuTime = 11;
  d.StartTime = 1700000000000;
  d.StackTrace = "trace";
  d.Login = "bob";
  return d;
}

std::vector<std::pair<std::string, std::string>> HexEntries(
    std::vector<std::pair<std::string, std::string>> entries) {
  for (auto& [key, value] : entries) value = Hex(value);
  return entries;
}

TEST(ActiveServiceDetailFromSlave, EighteenEntriesWithoutARunningStatement) {
  const auto want = HexEntries({
      {"threadName", "12 0002 3432"},
      {"serviceName", "12 0005 2F63617274"},
      {"elapsed", "03 000005DC"},
      {"browser", "12 0004 6375726C"},
      {"ipaddr", "24 04 0A010203"},
      {"httpMethod", "12 0003 474554"},
      {"httpQuery", "12 0003 613D31"},
      {"guid", "12 0003 672D31"},
      {"txid", "04 0102030405060708"},
      {"sqlCount", "03 00000003"},
      {"sqlTime", "03 00000028"},
      {"txcallCount", "03 00000002"},
      {"txcallTime", "03 00000009"},
      {"fetchCount", "03 00000005"},
      {"stack", "12 0005 7472616365"},
      {"cpuTime", "03 0000000B"},
      {"threadSuspended", "01 00"},
      {"agentStartTime", "04 0000018BCFE56800"},
  });
  EXPECT_EQ(DetailEntries(SampleDetail()), want);
}

TEST(ActiveServiceDetailFromSlave, RunningStatementAddsHashAndItsTimeAsLong) {
  common::ActiveServiceDetail d = SampleDetail();
  d.SqlHash = 77;
  d.SqlCurTime = -5;
  auto entries = DetailEntries(d);
  ASSERT_EQ(entries.size(), 20u);
  EXPECT_EQ(entries[6].first, "httpQuery");
  EXPECT_EQ(entries[7], (std::pair<std::string, std::string>{"sqlHash", Hex("03 0000004D")}));
  EXPECT_EQ(entries[8],
            (std::pair<std::string, std::string>{"sqlCurTime", Hex("04 FFFFFFFFFFFFFFFB")}));
  EXPECT_EQ(entries[9].first, "guid");
}

TEST(ActiveServiceDetailFromSlave, FieldConversions) {
  struct Case {
    const char* label;
    void (*edit)(common::ActiveServiceDetail&);
    std::string key;
    std::string value;
  };
  const Case cases[] = {
      {"empty address", [](common::ActiveServiceDetail& d) { d.ClientAddress = ""; }, "ipaddr",
       "24 04 00000000"},
      {"IPv6 loopback", [](common::ActiveServiceDetail& d) { d.ClientAddress = "::1"; }, "ipaddr",
       "24 10 00000000000000000000000000000001"},
      {"host name", [](common::ActiveServiceDetail& d) { d.ClientAddress = "example.org"; },
       "ipaddr", "24 04 00000000"},
      {"negative thread", [](common::ActiveServiceDetail& d) { d.ThreadId = -7; }, "threadName",
       "12 0002 2D37"},
      {"wide thread", [](common::ActiveServiceDetail& d) { d.ThreadId = 140234567890123; },
       "threadName", "12 000F 313430323334353637383930313233"},
      {"empty service", [](common::ActiveServiceDetail& d) { d.ServiceName = ""; }, "serviceName",
       "12 0000"},
      {"negative sql time",
       [](common::ActiveServiceDetail& d) {
         d.SqlHash = -1;
         d.SqlCurTime = common::MinInt32;
       },
       "sqlCurTime", "04 FFFFFFFF80000000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    common::ActiveServiceDetail d = SampleDetail();
    c.edit(d);
    auto entries = DetailEntries(d);
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const auto& e) { return e.first == c.key; });
    ASSERT_NE(it, entries.end());
    EXPECT_EQ(it->second, Hex(c.value));
  }
}

// The request id and the login the slave sent are not part of the answer.
TEST(ActiveServiceDetailFromSlave, LeavesOutRequestIdAndLogin) {
  common::ActiveServiceDetail d = SampleDetail();
  d.Login = "secret-login-name";
  auto map = ActiveServiceDetailFromSlave(d);
  common::ByteBuffer bytes;
  map->WriteStream(bytes);
  std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  EXPECT_EQ(all.find("secret-login-name"), std::string_view::npos);
  for (const auto& [key, value] : MapEntries(bytes)) {
    EXPECT_NE(key, "login");
    EXPECT_NE(key, "requestId");
  }
}

}  // namespace
}  // namespace handler
