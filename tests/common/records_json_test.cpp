/*
 * Checks how JSON objects become outgoing remote-call records and host/port pairs. Each test text
 * is parsed with simdjson, the converter runs on the top-level object, and the returned StatusOr
 * is inspected. Success cases pin how numbers are narrowed into their fields and how a missing or
 * null address reads. Failure cases pin which value kinds are refused and the exact error text.
 */
#include "common/records_json.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace common {
namespace {

// Parses `json` (an object) and runs `convert` on it while the document lives.
template <typename Convert>
auto FromJson(const std::string& json, Convert convert) {
  // The parser owns the parsed document and `object` only refers into it, so `convert` has to run
  // here, before the parser is destroyed at the return.
  simdjson::dom::parser parser;
  simdjson::dom::object object;
  EXPECT_EQ(parser.parse(json).get_object().get(object), simdjson::SUCCESS) << json;
  return convert(object);
}

StatusOr<OutgoingRemoteCallInfo> Outgoing(const std::string& json) {
  return FromJson(json, [](simdjson::dom::object o) { return OutgoingRemoteCallInfoFromMap(o); });
}

StatusOr<IpPort> Ip(const std::string& json) {
  return FromJson(json, [](simdjson::dom::object o) { return IpPortFromMap(o); });
}

TEST(OutgoingRemoteCallInfoFromMap, NarrowsEachNumberToItsField) {
  // The expected values equal 300 - 256 = 44 and 70000 - 65536 = 4464, that is the low 8 and 16
  // bits. Fractions are cut toward zero (12.9 to 12, -12.9 to -12, 8080.7 to 8080), -2^53 is kept
  // exactly, and the unknown key "extra" is ignored.
  auto info = Outgoing(R"({"call_type":300,"request_hash":-9007199254740992,"recv_sid":70000,)"
                       R"("recv_oid":12.9,"desc_hash":-12.9,)"
                       R"("ip_port":{"host":"10.0.0.7","port":8080.7},"extra":[1,2]})");
  ASSERT_TRUE(info.ok()) << info.message();
  EXPECT_EQ(info->CallType, 44);
  EXPECT_EQ(info->HttpRequestKeyOrZero, -9007199254740992LL);
  EXPECT_EQ(info->ReceiverSidOrZero, 4464);
  EXPECT_EQ(info->ReceiverInstanceOidOrZero, 12);
  EXPECT_EQ(info->FullMethodDescriptionHashKeyOrZero, -12);
  EXPECT_EQ(info->RemoteIpPortOrNull.IpAddress, "10.0.0.7");
  EXPECT_EQ(info->RemoteIpPortOrNull.Port, 8080);
}

TEST(OutgoingRemoteCallInfoFromMap, MissingOrNullAddressIsEmpty) {
  const std::string numbers =
      R"("call_type":1,"request_hash":2,"recv_sid":3,"recv_oid":4,"desc_hash":5)";
  // An absent "ip_port" and an explicit null both give an empty host and port 0, and the numbers
  // beside them are still read.
  for (const std::string& json : {"{" + numbers + "}", "{" + numbers + R"(,"ip_port":null})"}) {
    SCOPED_TRACE(json);
    auto info = Outgoing(json);
    ASSERT_TRUE(info.ok()) << info.message();
    EXPECT_EQ(info->RemoteIpPortOrNull.IpAddress, "");
    EXPECT_EQ(info->RemoteIpPortOrNull.Port, 0);
    EXPECT_EQ(info->FullMethodDescriptionHashKeyOrZero, 5);
  }
}

TEST(OutgoingRemoteCallInfoFromMap, WrongKindOrMissingKeyFails) {
  // Quoted digits, booleans, null, arrays, objects and a missing key are all refused where a
  // number is needed. "ip_port" must be an object with a text host and a numeric port, so a
  // number, a string or an empty object fails.
  const char* cases[] = {
      R"({"call_type":"1","request_hash":2,"recv_sid":3,"recv_oid":4,"desc_hash":5})",
      R"({"call_type":true,"request_hash":2,"recv_sid":3,"recv_oid":4,"desc_hash":5})",
      R"({"call_type":1,"request_hash":null,"recv_sid":3,"recv_oid":4,"desc_hash":5})",
      R"({"call_type":1,"request_hash":2,"recv_sid":[3],"recv_oid":4,"desc_hash":5})",
      R"({"call_type":1,"request_hash":2,"recv_sid":3,"desc_hash":5})",
      R"({"call_type":1,"request_hash":2,"recv_sid":3,"recv_oid":4,"desc_hash":{}})",
      R"({"call_type":1,"request_hash":2,"recv_sid":3,"recv_oid":4})",
      R"({"call_type":1,"request_hash":2,"recv_sid":3,"recv_oid":4,"desc_hash":5,"ip_port":7})",
      R"({"call_type":1,"request_hash":2,"recv_sid":3,"recv_oid":4,"desc_hash":5,"ip_port":"a:1"})",
      R"({"call_type":1,"request_hash":2,"recv_sid":3,"recv_oid":4,"desc_hash":5,"ip_port":{}})",
      R"({"call_type":1,"request_hash":2,"recv_sid":3,"recv_oid":4,"desc_hash":5,)"
      R"("ip_port":{"host":"h","port":"80"}})",
  };
  for (const char* json : cases) {
    SCOPED_TRACE(json);
    EXPECT_FALSE(Outgoing(json).ok());
  }
  EXPECT_EQ(Outgoing(cases[4]).message(), "\"recv_oid\" is missing or not a number");
  // A failure inside the nested address carries "ip_port: " in front of the inner message.
  EXPECT_EQ(Outgoing(cases[10]).message(), "ip_port: \"port\" is missing or not a number");
}

TEST(IpPortFromMap, NeedsTextHostAndNumberPort) {
  // A null `host` marks a case that must fail, and `port` is then unused. Key order and extra keys
  // do not matter, and an empty host is accepted. -1.5 cuts to -1, and 4294967297 (2^32 + 1) comes
  // back as 1.
  struct Case {
    const char* json;
    std::optional<std::string> host;
    std::int32_t port;
  } cases[] = {
      {R"({"host":"db.local","port":5432})", "db.local", 5432},
      {R"({"host":"","port":-1.5})", "", -1},
      {R"({"port":1,"host":"x","other":null})", "x", 1},
      {R"({"host":"x","port":4294967297})", "x", 1},
      {R"({"host":"x"})", std::nullopt, 0},
      {R"({"port":1})", std::nullopt, 0},
      {R"({"host":null,"port":1})", std::nullopt, 0},
      {R"({"host":5,"port":1})", std::nullopt, 0},
      {R"({"host":"x","port":"1"})", std::nullopt, 0},
      {R"({"host":"x","port":false})", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto ip = Ip(c.json);
    ASSERT_EQ(ip.ok(), c.host.has_value()) << ip.message();
    if (!ip.ok()) continue;
    EXPECT_EQ(ip->IpAddress, *c.host);
    EXPECT_EQ(ip->Port, c.port);
  }
}

}  // namespace
}  // namespace common
