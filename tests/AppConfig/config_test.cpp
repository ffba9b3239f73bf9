/*
 * Pins down the Config record's field table, its built-in defaults and how it merges a SERVER
 * section over a local record. AdvancedKeys must match, as a sorted set, the fifty option names
 * the data server may set, and ConfigFields must list each file key exactly once, fifty-nine in
 * all. getValue looks a key up by its file spelling, and the defaults test checks both the values
 * it returns and the keys for which it returns ConfigValueAbsent. The merge test loads a real INI
 * file, maps its SERVER section into a server record and merges that into a local record with
 * MergeFrom.
 */
#include "AppConfig/config.h"

#include <gtest/gtest.h>

#include "fakes/temp_dir.h"

namespace AppConfig {
namespace {

TEST(Config, AdvancedKeysAreTheFiftyTheServerMayChange) {
  // The options the data server knows; the file spells one of them
  // "enable_parse_sql_tablename".
  std::vector<std::string_view> expected = {"enable_sql_trace",
                                            "ignore_url",
                                            "ignore_url_prefix",
                                            "ignore_url_postfix",
                                            "url_additional_request_keys",
                                            "log_max_age",
                                            "max_number_of_method",
                                            "max_number_of_text",
                                            "max_number_of_sql",
                                            "max_number_of_stack",
                                            "profile_max_size",
                                            "dump_http_query",
                                            "enable_http_only_for_tmonid_cookie",
                                            "enable_secure_for_tmonid_cookie",
                                            "expire_date_for_tmonid_cookie",
                                            "min_sql_time_to_collect",
                                            "min_sql_fetch_time_to_collect",
                                            "min_sql_time_to_collect_parameter",
                                            "service_dump_dir",
                                            "guid_max_length",
                                            "enable_guid_from_txid",
                                            "guid_http_header_key",
                                            "redis_as_external_call",
                                            "topology_http_header_key",
                                            "topology_mode",
                                            "profile_http_header_all",
                                            "profile_http_header",
                                            "profile_http_value_length",
                                            "profile_method_return_value_length",
                                            "sql_profile_bind_param_length",
                                            "enable_multi_tier_trace",
                                            "profile_http_parameter",
                                            "enable_parse_sql",
                                            "enable_parse_sql_tablename",
                                            "remote_address_header_key",
                                            "remote_address_header_key_delimiter",
                                            "remote_address_header_key_idx",
                                            "service_naming_by_http_header",
                                            "sql_fetch_warning_count",
                                            "kubernetes_cluster",
                                            "kubernetes_namespace",
                                            "service_user_param",
                                            "service_user_return",
                                            "service_guid_param",
                                            "service_guid_return",
                                            "profile_method_class",
                                            "profile_method_param",
                                            "profile_method_return",
                                            "profile_method_pattern",
                                            "profile_method_parameter_value_length"};
  // Both lists are sorted before comparison, so order does not matter, while a missing, extra or
  // repeated key still makes them differ.
  auto keys = AdvancedKeys();
  std::vector<std::string_view> got(keys.begin(), keys.end());
  std::sort(got.begin(), got.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(got, expected);
}

TEST(Config, EveryFileKeyHasOneField) {
  std::vector<std::string_view> seen;
  for (const auto& f : ConfigFields()) {
    // Counting before the push makes the second occurrence of any key fail, naming that key.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), f.key), 0) << f.key;
    seen.push_back(f.key);
  }
  // Fifty-nine file keys in all, nine more than the fifty advanced ones.
  EXPECT_EQ(seen.size(), std::size_t{59});
}

TEST(Config, BuiltInDefaults) {
  // A server-kind record starts with an empty address, zero port and ids, and an empty log_dir.
  Config c = NewConfigFile(common::ConfigFileTypeServer);
  EXPECT_EQ(c.Kind, common::ConfigFileTypeServer);
  EXPECT_EQ(c.ServerAddress, "");
  EXPECT_EQ(c.ServerPort, 0);
  EXPECT_EQ(c.DomainId, 0);
  EXPECT_EQ(c.InstanceId, 0);
  EXPECT_EQ(c.LogDir, "");
  EXPECT_EQ(c.AutoAssignedId, 0);
  EXPECT_FALSE(c.RecorderSystemCpuDebug);

  struct Case {
    std::string_view key;
    ConfigValue value;
  };
  // Each case reads a field by its file key; the values are the built-in defaults that every new
  // record starts with.
  const Case cases[] = {
      {"log_rotation", true},
      {"enable_sql_trace", true},
      {"ignore_url", Strings{}},
      {"ignore_url_postfix", Strings{".css", ".js", ".ico"}},
      {"log_max_age", 0},
      {"max_number_of_method", 30000},
      {"max_number_of_text", 20000},
      {"max_number_of_sql", 10000},
      {"max_number_of_stack", 30000},
      {"profile_max_size", 1000},
      {"service_dump_dir", std::string("/tmp")},
      {"dump_http_query", true},
      {"enable_http_only_for_tmonid_cookie", false},
      {"expire_date_for_tmonid_cookie", 365},
      {"guid_max_length", -1},
      {"guid_http_header_key", std::string("_T_GUID_")},
      {"topology_http_header_key", std::string("X-T_HTTP_TUID_")},
      {"topology_mode", true},
      {"profile_http_value_length", 40},
      {"profile_method_return_value_length", 80},
      {"sql_profile_bind_param_length", 50},
      {"enable_multi_tier_trace", true},
      {"enable_parse_sql", true},
      {"enable_parse_sql_tablename", true},
      {"remote_address_header_key", std::string("")},
      {"remote_address_header_key_delimiter", std::string(",")},
      {"remote_address_header_key_idx", 0},
      {"sql_fetch_warning_count", 10000},
      {"kubernetes_cluster", std::string("")},
      {"profile_method_pattern", Strings{}},
      {"profile_method_parameter_value_length", 80},
      // Keys the data server has no say in, and the spelling it uses.
      {"server_address", Config::ConfigValueAbsent{}},
      {"inst_id", Config::ConfigValueAbsent{}},
      {"recorder_SystemCpuDebug", Config::ConfigValueAbsent{}},
      {"enable_parse_sql_table_name", Config::ConfigValueAbsent{}},
      {"no_such_key", Config::ConfigValueAbsent{}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.key);
    // ConfigValue compares type as well as value, so 0 and false would not match here.
    EXPECT_EQ(c.getValue(k.key), k.value);
  }
}

TEST(Config, MergeTakesOnlyAdvancedKeysTheSectionSets) {
  fakes::TempDir dir;
  // value_or(nullptr) turns a failed load into a null pointer, which the assert below catches.
  auto file = common::LoadINIFile(dir.Write("c.ini",
                                            "[SERVER]\n"
                                            "log_max_age = 24\n"
                                            "ignore_url_postfix = .png\n"
                                            "service_user_param = s\n"
                                            "server_address = 10.9.9.9\n"
                                            "log_rotation = false\n"
                                            "max_number_of_sql = not a number\n"))
                  .value_or(nullptr);
  ASSERT_TRUE(file);
  Config server = NewConfigFile(common::ConfigFileTypeServer);
  // Fills the server record from SERVER; "not a number" cannot be converted, so MaxNumberOfSql
  // keeps its default of 10000.
  file->MapTo<Config>("SERVER", server, ConfigFields());

  // The local record gets values that the merge must either replace (log_max_age, the lists, the
  // sql limit) or keep (the address).
  Config merged = NewConfigFile(common::ConfigFileTypeLocal);
  merged.ServerAddress = "127.0.0.1";
  merged.LogMaxAge = 48;
  // The extra .map entry vanishes after the merge, showing the section's list replaces the local
  // list outright.
  merged.IgnoreUrlPostfix.push_back(".map");
  merged.ServiceUserParam = {"local"};
  merged.MaxNumberOfSql = 77;
  merged.MergeFrom(server, *file, "SERVER");

  EXPECT_EQ(merged.LogMaxAge, 24);
  // A list set in the section replaces the local one and starts from its
  // built-in default.
  EXPECT_EQ(merged.IgnoreUrlPostfix, (Strings{".css", ".js", ".ico", ".png"}));
  EXPECT_EQ(merged.ServiceUserParam, (Strings{"s"}));
  // Not advanced: never taken from the section.
  EXPECT_EQ(merged.ServerAddress, "127.0.0.1");
  // log_rotation = false is in the section, but log_rotation is not an advanced key, so the local
  // true stays.
  EXPECT_TRUE(merged.LogRotation);
  // Set in the section but not convertible: the server record kept its
  // default, and that is what the merge takes.
  EXPECT_EQ(merged.MaxNumberOfSql, 10000);
  // The merge changes values only; the record's kind stays local.
  EXPECT_EQ(merged.Kind, common::ConfigFileTypeLocal);

  // valueFrom reads a key from the named section and returns the given fallback, here 5, when the
  // section does not set it.
  EXPECT_EQ(merged.valueFrom(*file, "SERVER", "log_max_age", 5), ConfigValue(24));
  EXPECT_EQ(merged.valueFrom(*file, "SERVER", "max_number_of_text", 5), ConfigValue(5));
}

}  // namespace
}  // namespace AppConfig
