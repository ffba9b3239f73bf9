/*
 * Checks the advanced options support: the shared 50-entry defaults table, how a STRINGS list
 * becomes a typed value according to its key, how two values of a key compare, how values render
 * as file text, which texts CheckOneLineValue refuses, what a local Config reports through a wire
 * round trip, and how setValue stores values. Most tests are tables of cases, each run under
 * SCOPED_TRACE so a failure names its key or text.
 */
#include "AppConfig/advanced_options.h"

#include <gtest/gtest.h>

#include <map>

#include "ProtocolExtension/decode.h"
#include "ProtocolExtension/stream_builders.h"

namespace AppConfig {
namespace {

using ProtocolExtension::STRINGS;
using Absent = Config::ConfigValueAbsent;

// Null for any value that is not a STRINGS list, so the ASSERT_NE below catches a default of
// another type.
const Strings* ListOf(const common::TYPE* value) {
  const auto* list = dynamic_cast<const STRINGS*>(value);
  return list != nullptr ? &list->Data : nullptr;
}

TEST(GetAdvancedDefaultOptions, FiftyOptionsWithTheirDefaultsAsTexts) {
  const ProtocolExtension::TMAP& table = GetAdvancedDefaultOptions();
  EXPECT_EQ(table.Data.size(), 50u);
  // The same address on both calls shows one shared table rather than a new one per call.
  EXPECT_EQ(&table, &GetAdvancedDefaultOptions());

  struct Case {
    std::string_view key;
    Strings want;
  };
  // Defaults are stored as lists of texts; an option without a default has the empty list.
  const Case cases[] = {
      {"ignore_url_postfix", {".css", ".js", ".ico"}},
      {"guid_max_length", {"-1"}},
      {"remote_address_header_key_delimiter", {","}},
      {"kubernetes_cluster", {}},
      {"remote_address_header_key", {}},
      {"enable_parse_sql_table_name", {"true"}},
      {"enable_sql_trace", {"true"}},
      {"enable_guid_from_txid", {"false"}},
      {"service_dump_dir", {"/tmp"}},
      {"max_number_of_method", {"30000"}},
      {"log_max_age", {"0"}},
      {"ignore_url", {}},
      {"profile_method_pattern", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const Strings* got = ListOf(table.Find(c.key));
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(*got, c.want);
  }
  // The table holds only the spelling enable_parse_sql_table_name and none of log_rotation,
  // server_address or recorder_SystemCpuDebug, although later cases show the conversion accepting
  // enable_parse_sql_tablename and setValue setting log_rotation.
  EXPECT_EQ(table.Data.count("enable_parse_sql_tablename"), 0u);
  EXPECT_EQ(table.Data.count("log_rotation"), 0u);
  EXPECT_EQ(table.Data.count("server_address"), 0u);
  EXPECT_EQ(table.Data.count("recorder_SystemCpuDebug"), 0u);
}

TEST(GetValueFromSTRINGS, ConvertsByTheKeysType) {
  struct Case {
    std::string_view key;
    std::optional<Strings> list;  // nullopt: no value
    std::string_view text;
    ConfigValue want;
  };
  // The text is the elements joined by commas. A boolean is true only for a single element such as
  // TRUE or t, so yes and a repeated 1 give false; an integer takes a sign but no space and must
  // be a single element, else 0; 2^32 + 1 becomes 1 and 2^31 the lowest 32-bit value. An empty
  // list and no value both give Absent.
  const Case cases[] = {
      {"ignore_url", Strings{"b", "a,c"}, "b,a,c", Strings{"b", "a,c"}},
      {"ignore_url", Strings{}, "", Absent{}},
      {"ignore_url", std::nullopt, "", Absent{}},
      {"enable_sql_trace", Strings{"TRUE"}, "TRUE", true},
      {"enable_sql_trace", Strings{"t"}, "t", true},
      {"enable_sql_trace", Strings{"yes"}, "yes", false},
      {"enable_sql_trace", Strings{"1", "1"}, "1,1", false},
      {"log_rotation", Strings{"False"}, "False", false},
      {"max_number_of_sql", Strings{"5000"}, "5000", 5000},
      {"max_number_of_sql", Strings{"+7"}, "+7", 7},
      {"max_number_of_sql", Strings{"-12"}, "-12", -12},
      {"max_number_of_sql", Strings{"1", "2"}, "1,2", 0},
      {"max_number_of_sql", Strings{" 5"}, " 5", 0},
      // A 64-bit number keeps its low 32 bits; beyond 64 bits it is 0.
      {"max_number_of_sql", Strings{"4294967297"}, "4294967297", 1},
      {"max_number_of_sql", Strings{"2147483648"}, "2147483648", std::int32_t{-2147483647 - 1}},
      {"max_number_of_sql", Strings{"99999999999999999999"}, "99999999999999999999", 0},
      {"guid_http_header_key", Strings{"a", "b"}, "a,b", std::string("a,b")},
      {"enable_parse_sql_tablename", Strings{"false"}, "false", false},
      {"enable_parse_sql_table_name", Strings{"false"}, "false", Absent{}},
      {"server_address", Strings{"x"}, "x", Absent{}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key << " " << c.text);
    std::optional<STRINGS> value;
    if (c.list) value.emplace(*c.list);
    // A pointer into the optional, or null, stands for a present or a missing value.
    STRINGSValue got = getValueFromSTRINGS(c.key, value ? &*value : nullptr);
    EXPECT_EQ(got.valueText, c.text);
    EXPECT_EQ(got.typedValue, c.want);
  }

  // A value that is not a STRINGS list counts as none.
  ProtocolExtension::STRING text("5000");
  EXPECT_EQ(getValueFromSTRINGS("max_number_of_sql", &text).typedValue, ConfigValue(Absent{}));
}

TEST(IsSameConfigValue, ComparesByTheKeysType) {
  struct Case {
    std::string_view key;
    ConfigValue origin;
    ConfigValue changed;
    Strings valueArray;
    bool isArray;
    bool same;
  };
  // Lists compare as sorted multisets, so order is ignored but a duplicate counts, and valueArray
  // holds the changed list sorted; Absent equals the empty list. Scalars give both values as text,
  // with the empty text for Absent. For a string key Absent equals the empty string, but for the
  // integer key two Absent values are not the same, nor are values of different types such as 1
  // and true.
  const Case cases[] = {
      {"ignore_url", Strings{"b", "a"}, Strings{"a", "b"}, {"a", "b"}, true, true},
      {"ignore_url", Strings{"a"}, Strings{"c", "b"}, {"b", "c"}, true, false},
      {"ignore_url", Strings{"a", "a"}, Strings{"a"}, {"a"}, true, false},
      {"ignore_url", Absent{}, Absent{}, {}, true, true},
      {"ignore_url", Absent{}, Strings{}, {}, true, true},
      {"ignore_url", Strings{"a"}, Absent{}, {}, true, false},
      {"max_number_of_sql", 5000, 5000, {"5000", "5000"}, false, true},
      {"max_number_of_sql", 10000, 5000, {"10000", "5000"}, false, false},
      {"max_number_of_sql", 40, Absent{}, {"40", ""}, false, false},
      {"max_number_of_sql", Absent{}, Absent{}, {"", ""}, false, false},
      {"max_number_of_sql", 1, true, {"1", ""}, false, false},
      {"enable_sql_trace", true, true, {"true", "true"}, false, true},
      {"enable_sql_trace", true, false, {"true", "false"}, false, false},
      {"enable_sql_trace", Absent{}, false, {"", "false"}, false, false},
      {"guid_http_header_key", std::string("a"), std::string("a"), {"a", "a"}, false, true},
      {"guid_http_header_key", std::string("a"), std::string("A"), {"a", "A"}, false, false},
      {"kubernetes_cluster", std::string(""), Absent{}, {"", ""}, false, true},
      {"kubernetes_cluster", Absent{}, Absent{}, {}, false, true},
      // Keys outside the 51 always compare as equal.
      {"server_address", std::string("a"), std::string("b"), {}, false, true},
      {"enable_parse_sql_table_name", true, false, {}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    ConfigCompareResult r = isSameConfigValue(c.key, c.origin, c.changed);
    EXPECT_EQ(r.valueArray, c.valueArray);
    EXPECT_EQ(r.isArray, c.isArray);
    EXPECT_EQ(r.same, c.same);
  }
}

TEST(GetValueFromObjectAsString, TextAsTheFileReadsItBack) {
  // Lists render sorted, one element per line, with no trailing newline; an empty list is the
  // empty text.
  EXPECT_EQ(getValueFromObjectAsString(Strings{"b", "a"}), "a\nb");
  EXPECT_EQ(getValueFromObjectAsString(Strings{}), "");
  EXPECT_EQ(getValueFromObjectAsString(true), "true");
  EXPECT_EQ(getValueFromObjectAsString(std::int64_t{-12}), "-12");
}

TEST(CheckOneLineValue, RefusesWhatWouldNotReadBackAsOneValue) {
  struct Case {
    std::string value;
    bool ok;
  };
  // Refused are CR, LF and NUL, which would split the value over lines and could open a new
  // section or key when the file is read again, along with #, ; and =, and bytes that are not
  // valid UTF-8 such as a lone 0xE9; brackets, spaces and a valid two-byte UTF-8 character pass.
  const Case cases[] = {
      {"", true},
      {"/health", true},
      {"app.auth.login {1,3}", true},
      {"[TALVOREN]", true},
      {"[SERVER]", true},
      {" padded ", true},
      {"caf\xc3\xa9", true},
      {"a\nb", false},
      {"a\rb", false},
      {"\n[TALVOREN]\nserver_address = evil", false},
      {"x\r\nlog_dir = /", false},
      {std::string("a\0b", 3), false},
      {"/a#b", false},
      {"/a;jsessionid", false},
      {"k = v", false},
      {"caf\xe9", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << '"' << c.value << '"');
    EXPECT_EQ(CheckOneLineValue(c.value).ok(), c.ok);
  }
}

// What a record reports: the options that differ from the built-in defaults.
std::map<std::string, Strings> Report(const Config& config) {
  // The settings go through the stream writer and the decoder, so the test sees what a record
  // would carry rather than the in-memory map; a decode failure is reported and yields an empty
  // map.
  ProtocolExtension::StreamTMAP map;
  config.WriteLocalAdvancedSettings(map);
  common::ByteBuffer bytes;
  map.WriteStream(bytes);
  auto decoded = ProtocolExtension::Decode(bytes);
  EXPECT_TRUE(decoded.ok()) << decoded.message();
  std::map<std::string, Strings> out;
  if (!decoded.ok()) return out;
  const auto* tmap = dynamic_cast<const ProtocolExtension::TMAP*>(decoded->get());
  if (tmap == nullptr) return out;
  for (const auto& [key, value] : tmap->Data) {
    const Strings* list = ListOf(value.get());
    EXPECT_NE(list, nullptr) << key;
    if (list != nullptr) out[key] = *list;
  }
  return out;
}

TEST(WriteLocalAdvancedSettings, ReportsOnlyOptionsAwayFromTheirDefaults) {
  Config local = NewConfigFile(common::ConfigFileTypeLocal);
  // A fresh local config equals its defaults and so reports nothing.
  EXPECT_TRUE(Report(local).empty());

  local.LogMaxAge = 24;
  local.IgnoreUrl = {"/b", "/a"};
  local.IgnoreUrlPostfix.push_back(".png");
  local.EnableSqlTrace = false;
  local.GuidHttpHeaderKey = "X-G";
  local.KubernetesCluster = "prod";
  local.ServerAddress = "10.0.0.1";       // not an option
  local.LogRotation = false;              // not in the table
  local.EnableParseSqlTablename = false;  // the table's spelling compares as equal
  // Lists are reported sorted, the postfix list as the defaults plus the new entry, while the last
  // three changed fields stay out of the report.
  std::map<std::string, Strings> want = {
      {"log_max_age", {"24"}},
      {"ignore_url", {"/a", "/b"}},
      {"ignore_url_postfix", {".css", ".ico", ".js", ".png"}},
      {"enable_sql_trace", {"false"}},
      {"guid_http_header_key", {"X-G"}},
      {"kubernetes_cluster", {"prod"}},
  };
  EXPECT_EQ(Report(local), want);
  // The record keeps its own order.
  EXPECT_EQ(local.IgnoreUrl, (Strings{"/b", "/a"}));

  Config server = local;
  server.Kind = common::ConfigFileTypeServer;
  // A server-kind copy with the same changes reports nothing, so only local configs report.
  EXPECT_TRUE(Report(server).empty());
}

TEST(Config, SetValueStoresOnlyValuesOfTheFieldsType) {
  Config c = NewConfigFile(common::ConfigFileTypeLocal);
  c.setValue("max_number_of_sql", 5000);
  EXPECT_EQ(c.MaxNumberOfSql, 5000);
  // A value of another type, true or Absent for the integer field, leaves the field as it was.
  c.setValue("max_number_of_sql", true);
  c.setValue("max_number_of_sql", Absent{});
  EXPECT_EQ(c.MaxNumberOfSql, 5000);
  c.setValue("enable_sql_trace", false);
  EXPECT_FALSE(c.EnableSqlTrace);
  c.setValue("ignore_url", Strings{"a"});
  EXPECT_EQ(c.IgnoreUrl, Strings{"a"});
  // Absent does clear list and text fields, to the empty list and the empty string.
  c.setValue("ignore_url", Absent{});
  EXPECT_EQ(c.IgnoreUrl, Strings{});
  c.setValue("guid_http_header_key", Absent{});
  EXPECT_EQ(c.GuidHttpHeaderKey, "");
  c.setValue("log_rotation", false);
  EXPECT_FALSE(c.LogRotation);
  Config before = c;
  // An unknown key and the table's spelling of the SQL table name option change nothing, as the
  // equality with before shows.
  c.setValue("server_address", std::string("x"));
  c.setValue("enable_parse_sql_table_name", false);
  EXPECT_EQ(c, before);
}

}  // namespace
}  // namespace AppConfig
