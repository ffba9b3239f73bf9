#include "agent/python_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "agent/json_fields.h"

namespace {

using agent::ParsePythonJson;
using agent::RepairPythonJson;

const std::string kFffd = "\xEF\xBF\xBD";

TEST(PythonJsonTest, RepairRewritesOnlyWhatStrictJsonRefuses) {
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      // Lone surrogates, high or low, alone or next to a valid pair.
      {R"(["/srv/caf\udce9"])", R"(["/srv/caf\ufffd"])"},
      {R"(["\ud83d"])", R"(["\ufffd"])"},
      {R"(["\ud83dx\ude00"])", R"(["\ufffdx\ufffd"])"},
      {R"(["\ud83d\u0041"])", R"(["\ufffd\u0041"])"},
      {R"(["\udc00\ud83d\ude00"])", R"(["\ufffd\ud83d\ude00"])"},
      {R"(["\ud83d)", R"(["\ufffd)"},
      // A valid pair, other escapes and a quote inside a string stay.
      {R"(["\ud83d\ude00\n\"\\udce9"])", R"(["\ud83d\ude00\n\"\\udce9"])"},
      // Raw bytes that are not UTF-8, in keys and values.
      {"{\"caf\xE9\":\"\xFF\xC3\"}", "{\"caf" + kFffd + "\":\"" + kFffd + kFffd + "\"}"},
      // Integers beyond 64 bits become doubles; those within stay integers.
      {"[123456789012345678901234567890,-9223372036854775809,18446744073709551616]",
       "[123456789012345678901234567890.0,-9223372036854775809.0,18446744073709551616.0]"},
      {"[18446744073709551615,-9223372036854775808,0,-0]",
       "[18446744073709551615,-9223372036854775808,0,-0]"},
      // Out of the double range, infinities and NaN.
      {"[1e400,-1e400,Infinity,-Infinity,NaN,1.5e3]",
       "[1.7976931348623157e308,-1.7976931348623157e308,1.7976931348623157e308,"
       "-1.7976931348623157e308,null,1.5e3]"},
      // Digits inside strings are text, not numbers.
      {R"({"n":"123456789012345678901234567890 NaN"})",
       R"({"n":"123456789012345678901234567890 NaN"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RepairPythonJson(c.in), c.out);
  }
}

struct Parsed {
  std::string text = "keep";
  double real = -1;
  std::int64_t integer = -1;
};

// Parses one parameter the way a slave's message is read and decodes three
// fields of it.
common::Status ParseAndDecode(const std::string& json, Parsed& out) {
  simdjson::dom::parser parser;
  std::string text = json;
  std::string repaired;
  auto value = ParsePythonJson(parser, text, repaired);
  if (!value.ok()) return value.status();
  agent::JsonFields fields(*value);
  fields.Field("text", out.text);
  fields.Field("real", out.real);
  fields.Field("integer", out.integer);
  return fields.status();
}

TEST(PythonJsonTest, ParsesWhatPythonWritesAndKeepsTheOtherFields) {
  struct Case {
    std::string json;
    std::string text;
    double real;
    std::int64_t integer;
  } cases[] = {
      {R"({"text":"/srv/caf\udce9","real":1.5,"integer":3})", "/srv/caf" + kFffd, 1.5, 3},
      {"{\"text\":\"caf\xE9\",\"real\":2,\"integer\":4}", "caf" + kFffd, 2, 4},
      {R"({"text":"a","real":123456789012345678901234567890,"integer":123456789012345678901234567890})",
       "a", 123456789012345678901234567890.0,
       common::JsonNumberTo<std::int64_t>(1.2345678901234568e29)},
      {R"({"text":"b","integer":-18446744073709551617})", "b", -1,
       common::JsonNumberTo<std::int64_t>(-18446744073709551617.0)},
      {R"({"text":"c","real":NaN,"integer":Infinity})", "c", -1, 0},
      {R"({"text":"d","real":-1e400})", "d", -1.7976931348623157e308, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Parsed parsed;
    common::Status status = ParseAndDecode(c.json, parsed);
    EXPECT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(parsed.text, c.text);
    EXPECT_EQ(parsed.real, c.real);
    EXPECT_EQ(parsed.integer, c.integer);
  }
}

TEST(PythonJsonTest, TextThatIsNotJsonStillFails) {
  for (std::string json : {std::string(R"({"a":)"), std::string(R"({"a":"\ud83d)"),
                           std::string("{\"a\":01}"), std::string("nope")}) {
    SCOPED_TRACE(json);
    Parsed parsed;
    EXPECT_FALSE(ParseAndDecode(json, parsed).ok());
  }
}

}  // namespace
