#include "agent/json_fields.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

struct Record {
  std::string text = "keep";
  std::int32_t i32 = 5;
  std::uint8_t u8 = 5;
  std::int64_t i64 = 5;
  bool flag = true;
  double real = 5;
};

Record Decode(const std::string& json, std::string& error) {
  simdjson::dom::parser parser;
  simdjson::dom::element root;
  EXPECT_EQ(parser.parse(json).get(root), simdjson::SUCCESS) << json;
  Record r;
  agent::JsonFields fields(root);
  fields.Field("text", r.text);
  fields.Field("i32", r.i32);
  fields.Field("u8", r.u8);
  fields.Field("i64", r.i64);
  fields.Field("flag", r.flag);
  fields.Field("real", r.real);
  error = fields.status().message();
  return r;
}

TEST(JsonFieldsTest, FillsWhatIsThereAndLeavesTheRest) {
  struct Case {
    const char* json;
    std::string text;
    std::int32_t i32;
    std::uint8_t u8;
    std::int64_t i64;
    bool flag;
    double real;
    const char* error;  // start of the failure, "" for none
  } cases[] = {
      // An integer beyond 2^53 keeps every digit.
      {R"({"text":"a","i32":-7,"u8":200,"i64":9007199254740993,"flag":false,"real":1.5})", "a", -7,
       200, 9007199254740993, false, 1.5, ""},
      // Absent keys, nulls and unknown keys change nothing.
      {R"({"other":1,"text":null,"i32":null})", "keep", 5, 5, 5, true, 5, ""},
      // Numbers are truncated toward zero and keep their low bits.
      {R"({"i32":-2.9,"u8":258,"i64":1e300})", "keep", -2, 2, 0, true, 5, ""},
      {R"({"i32":4294967297,"u8":-1})", "keep", 1, 255, 5, true, 5, ""},
      // A value of the wrong kind is a failure; the other fields still fill.
      {R"({"i32":"7","text":"b","u8":3})", "b", 5, 3, 5, true, 5,
       "cannot decode string as number in field \"i32\""},
      {R"({"text":7,"flag":1,"real":[]})", "keep", 5, 5, 5, true, 5,
       "cannot decode number as string in field \"text\""},
      // Not an object: nothing is found.
      {R"([{"text":"x"}])", "keep", 5, 5, 5, true, 5, "cannot decode array as an object"},
      {R"("text")", "keep", 5, 5, 5, true, 5, "cannot decode string as an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::string error;
    Record r = Decode(c.json, error);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.i32, c.i32);
    EXPECT_EQ(r.u8, c.u8);
    EXPECT_EQ(r.i64, c.i64);
    EXPECT_EQ(r.flag, c.flag);
    EXPECT_EQ(r.real, c.real);
    EXPECT_EQ(error, c.error);
  }
}

// The strict integer form: a JSON integer within the field's range, nothing
// else; a failure leaves the field as it was and the other fields still fill.
TEST(JsonFieldsTest, IntegerTakesOnlyIntegersInRange) {
  struct Case {
    const char* json;
    std::uint64_t version;
    std::int32_t pid;
    bool ok;
  } cases[] = {
      {R"({"version":2,"pid":-4242})", 2, -4242, true},
      {R"({"version":18446744073709551615,"pid":2147483647})", 18446744073709551615u, 2147483647,
       true},
      {R"({"version":null,"pid":-2147483648})", 9, -2147483648, true},
      {R"({"version":2.7,"pid":1})", 9, 1, false},
      {R"({"version":2.0,"pid":1})", 9, 1, false},
      {R"({"version":2e0,"pid":1})", 9, 1, false},
      {R"({"version":-2,"pid":1})", 9, 1, false},
      {R"({"version":2,"pid":2147483648})", 2, 7, false},
      {R"({"version":2,"pid":-2147483649})", 2, 7, false},
      {R"({"version":"2","pid":true})", 9, 7, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    simdjson::dom::parser parser;
    simdjson::dom::element root;
    ASSERT_EQ(parser.parse(std::string(c.json)).get(root), simdjson::SUCCESS);
    std::uint64_t version = 9;
    std::int32_t pid = 7;
    agent::JsonFields fields(root);
    fields.Integer("version", version);
    fields.Integer("pid", pid);
    EXPECT_EQ(version, c.version);
    EXPECT_EQ(pid, c.pid);
    EXPECT_EQ(fields.status().ok(), c.ok) << fields.status().message();
  }
}

}  // namespace
