#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <random>

#include "AppConfig/app_config.h"
#include "AppConfig/log_file.h"
#include "fakes/config_file_fixture.h"
#include "fakes/temp_dir.h"

namespace AppConfig {
namespace {

using ProtocolExtension::STRINGS;
using namespace std::chrono_literals;

class ServerUpdateTest : public fakes::ConfigFileFixture {
 protected:
  void SetUp() override { ResetForTesting(); }
  void TearDown() override {
    CloseLogStream();
    ResetForTesting();
  }
};

common::StatusOr<bool> Update(std::string_view key, Strings list) {
  STRINGS value(std::move(list));
  return UpdateConfValue(key, &value);
}

TEST_F(ServerUpdateTest, ChangeIsWrittenToServerAndTakenAtTheNextLoad) {
  Load("");
  auto r = Update("max_number_of_sql", {"5000"});
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(Server("max_number_of_sql"), "5000");
  EXPECT_EQ(GetMergedConfig()->MaxNumberOfSql, 10000);
  UpdateConfFile();
  SaveAndReload();
  EXPECT_EQ(GetMergedConfig()->MaxNumberOfSql, 5000);
  EXPECT_NE(fakes::TempDir::Read(path()).find("\nmax_number_of_sql = 5000\n"), std::string::npos);

  // Back to the default: the lines go and the merged record has it at once.
  r = Update("max_number_of_sql", {"10000"});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(Server("max_number_of_sql"), std::nullopt);
  EXPECT_EQ(GetMergedConfig()->MaxNumberOfSql, 10000);

  // The same again changes nothing.
  r = Update("max_number_of_sql", {"10000"});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
}

TEST_F(ServerUpdateTest, OperatorsValueWinsOutsideTheBothSectionOptions) {
  Load("max_number_of_sql = 7\nservice_guid_param = local");
  auto r = Update("max_number_of_sql", {"5000"});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_EQ(Server("max_number_of_sql"), std::nullopt);
  EXPECT_NE(AgentLogText().find("Duplicate key in LOCAL Config: max_number_of_sql"),
            std::string::npos)
      << AgentLogText();

  r = Update("service_guid_param", {"b", "a"});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(Server("service_guid_param"), "a\nb");
  UpdateConfFile();
  SaveAndReload();
  EXPECT_EQ(GetMergedConfig()->ServiceGuidParam, (Strings{"a", "b"}));
  EXPECT_EQ(GetLocalConfig()->ServiceGuidParam, (Strings{"local"}));
}

TEST_F(ServerUpdateTest, ValueCases) {
  struct Case {
    std::string_view name;
    std::string server;  // the "SERVER" lines before
    std::string_view key;
    std::optional<Strings> value;  // nullopt: no value
    bool changed;
    std::optional<std::string> serverAfter;
  };
  const Case cases[] = {
      {"same as the default true", "", "enable_sql_trace", Strings{"TRUE"}, false, std::nullopt},
      {"not a truth word", "", "enable_sql_trace", Strings{"yes"}, true, "false"},
      {"empty list for an integer", "profile_http_value_length = 60", "profile_http_value_length",
       Strings{}, true, std::nullopt},
      {"no value for an integer", "", "profile_http_value_length", std::nullopt, true,
       std::nullopt},
      {"empty list for a text with an empty default", "kubernetes_cluster = prod",
       "kubernetes_cluster", Strings{}, true, std::nullopt},
      {"a list, written in ascending order", "ignore_url = /x", "ignore_url",
       Strings{"/c", "/a", "/b"}, true, "/a\n/b\n/c"},
      {"a list in another order is the same", "ignore_url = /a\nignore_url = /b", "ignore_url",
       Strings{"/b", "/a"}, false, "/a\n/b"},
      {"texts join with commas", "", "guid_http_header_key", Strings{"a", "b"}, true, "a,b"},
      {"the record's key missing from the table", "", "enable_parse_sql_tablename",
       Strings{"false"}, true, "false"},
      {"log_rotation is written but never taken", "", "log_rotation", Strings{"false"}, true,
       "false"},
      {"the table's spelling changes nothing", "enable_parse_sql_table_name = false",
       "enable_parse_sql_table_name", Strings{"false"}, false, std::nullopt},
      {"unknown key: its lines go", "no_such_key = 1", "no_such_key", Strings{"2"}, false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Load("", c.server);
    std::optional<STRINGS> value;
    if (c.value) value.emplace(*c.value);
    auto r = UpdateConfValue(c.key, value ? &*value : nullptr);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_EQ(*r, c.changed);
    EXPECT_EQ(Server(c.key), c.serverAfter);
  }
}

TEST_F(ServerUpdateTest, ResetToTheDefaultAppliesAtOnce) {
  Load("", "kubernetes_cluster = prod\nignore_url_postfix = .png");
  EXPECT_EQ(GetMergedConfig()->KubernetesCluster, "prod");
  auto before = GetMergedConfig();
  auto r = Update("kubernetes_cluster", {});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(GetMergedConfig()->KubernetesCluster, "");
  // Published as a new record; the old one is left as it was.
  EXPECT_EQ(before->KubernetesCluster, "prod");

  r = Update("ignore_url_postfix", {".ico", ".js", ".css"});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(GetMergedConfig()->IgnoreUrlPostfix, (Strings{".css", ".js", ".ico"}));
}

// The server sets an option and at once puts it back to its default, before
// the reload took the change: the merged record still holds the default, yet
// the line in "SERVER" has to go and be saved, or the next reload brings the
// server's first value back.
TEST_F(ServerUpdateTest, ResetBeforeTheReloadTookTheChangeIsAChange) {
  struct Case {
    std::string_view key;
    Strings changed;
    Strings reset;
    std::string_view line;
  } cases[] = {
      {"max_number_of_text", {"15000"}, {"20000"}, "max_number_of_text = 15000"},
      {"enable_sql_trace", {"false"}, {"true"}, "enable_sql_trace = false"},
      {"ignore_url_postfix", {".png"}, {".js", ".css", ".ico"}, "ignore_url_postfix = .png"},
      {"kubernetes_cluster", {"prod"}, {}, "kubernetes_cluster = prod"},
      {"service_guid_param", {"m.a {1}"}, {}, "service_guid_param = m.a {1}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Load("");
    auto r = Update(c.key, c.changed);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_TRUE(*r);
    UpdateConfFile();
    ASSERT_TRUE(WaitForConfigSave(10s));
    ASSERT_NE(FileText().find(c.line), std::string::npos) << FileText();

    r = Update(c.key, c.reset);
    ASSERT_TRUE(r.ok()) << r.message();
    EXPECT_TRUE(*r);
    EXPECT_EQ(Server(c.key), std::nullopt);
    if (*r) UpdateConfFile();
    SaveAndReload();
    EXPECT_EQ(FileText().find(c.line), std::string::npos) << FileText();
    EXPECT_EQ(Server(c.key), std::nullopt);
    EXPECT_EQ(GetMergedConfig()->getValue(c.key),
              NewConfigFile(common::ConfigFileTypeLocal).getValue(c.key));

    // Nothing left to remove: the same reset again is no change.
    r = Update(c.key, c.reset);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(*r);
  }
}

// A request of options as the data server sends it: key -> list, nullopt
// for no value.
ProtocolExtension::TMAP Request(
    const std::vector<std::pair<std::string, std::optional<Strings>>>& options) {
  ProtocolExtension::TMAP map;
  for (const auto& [key, list] : options) {
    map.Set(key, list ? std::make_unique<STRINGS>(*list) : nullptr);
  }
  return map;
}

// One refused value refuses the request: not even a reset, which would
// apply to the merged record at once, goes through. Without it, every
// option is applied and the merged record is published once, as a new
// record.
TEST_F(ServerUpdateTest, RequestIsAppliedWholeOrNotAtAll) {
  Load("", "kubernetes_cluster = prod\nignore_url = /kept");
  const std::vector<std::string> lines = GetIniFile()->Lines();
  const auto merged = GetMergedConfig();
  for (const std::string& bad :
       std::vector<std::string>{"a\nb", "a#b", "a=b", std::string("a\0b", 3)}) {
    SCOPED_TRACE(bad);
    auto r = UpdateConfValues(Request({{"kubernetes_cluster", Strings{}},
                                       {"max_number_of_sql", Strings{"5000"}},
                                       {"ignore_url", Strings{"/fine", bad}},
                                       {"enable_sql_trace", Strings{"false"}}}));
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.message().find("refused value for ignore_url"), std::string::npos) << r.message();
    EXPECT_EQ(GetIniFile()->Lines(), lines);
    EXPECT_EQ(GetMergedConfig(), merged);
  }

  auto r = UpdateConfValues(Request({{"kubernetes_cluster", Strings{}},
                                     {"max_number_of_sql", Strings{"5000"}},
                                     {"ignore_url", Strings{"/b", "/a"}},
                                     {"enable_sql_trace", Strings{"false"}}}));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(Server("kubernetes_cluster"), std::nullopt);
  EXPECT_EQ(Server("max_number_of_sql"), "5000");
  EXPECT_EQ(Server("ignore_url"), "/a\n/b");
  EXPECT_EQ(Server("enable_sql_trace"), "false");
  EXPECT_NE(GetMergedConfig(), merged);
  EXPECT_EQ(GetMergedConfig()->KubernetesCluster, "");
  EXPECT_EQ(merged->KubernetesCluster, "prod");
  Config want = *merged;
  want.KubernetesCluster = "";
  EXPECT_EQ(*GetMergedConfig(), want);  // the other changes wait for the load
  UpdateConfFile();
  SaveAndReload();
  EXPECT_EQ(GetMergedConfig()->MaxNumberOfSql, 5000);
  EXPECT_EQ(GetMergedConfig()->IgnoreUrl, (Strings{"/a", "/b"}));
  EXPECT_FALSE(GetMergedConfig()->EnableSqlTrace);
}

// Values each small enough, together too large for the loader: refused
// whole, by both kinds of request.
TEST_F(ServerUpdateTest, ValuesThatTogetherOutgrowTheLoaderAreRefused) {
  const std::string half(common::kMaxIniFileBytes / 2 + 16, 'a');
  Load("");
  const std::vector<std::string> lines = GetIniFile()->Lines();
  auto r = UpdateConfValues(Request(
      {{"guid_http_header_key", Strings{half}}, {"topology_http_header_key", Strings{half}}}));
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(GetIniFile()->Lines(), lines);
  ServerConfChange changes[] = {{"service_guid_param", Strings{half}},
                                {"service_guid_return", Strings{half}}};
  r = UpdateServerConfValues(changes, true);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(GetIniFile()->Lines(), lines);

  r = UpdateConfValues(Request({{"guid_http_header_key", Strings{half}}}));
  EXPECT_TRUE(r.ok()) << r.message();
}

// A request of many keys that the configuration does not know, among known
// ones, in a file whose sections occur twice and carry comments: each key is
// judged by the section lines that the file's own reader finds.
TEST_F(ServerUpdateTest, ManyUnknownKeysAmongKnownOnes) {
  Load(
      "sql_fetch_warning_count = 7 ; the operator's\n[SERVER]\nkubernetes_cluster = prod # old\n"
      "no_such_key = 1\n[OTHER]\nignore_url = /other\n[TALVOREN]\nservice_guid_param = m.l",
      "ignore_url = /server");
  ASSERT_EQ(Server("kubernetes_cluster"), "prod");
  std::vector<std::pair<std::string, std::optional<Strings>>> options;
  for (int i = 0; i < 50000; ++i) options.push_back({"unknown_" + std::to_string(i), Strings{"1"}});
  options.push_back({"no_such_key", Strings{"2"}});
  options.push_back({"sql_fetch_warning_count", Strings{"5000"}});  // the operator's
  options.push_back({"kubernetes_cluster", std::nullopt});          // reset
  options.push_back({"ignore_url", Strings{"/server"}});            // as it is
  options.push_back({"service_guid_param", Strings{"m.s"}});        // may stand in both
  options.push_back({"unknown_bad", Strings{"a\nb"}});              // never written: not checked
  auto r = UpdateConfValues(Request(options));
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(Server("no_such_key"), std::nullopt);
  EXPECT_EQ(Server("kubernetes_cluster"), std::nullopt);
  EXPECT_EQ(Server("ignore_url"), "/server");
  EXPECT_EQ(Server("service_guid_param"), "m.s");
  EXPECT_EQ(Server("sql_fetch_warning_count"), std::nullopt);
  EXPECT_EQ(GetIniFile()->GetValue("OTHER", "ignore_url").value_or(""), "/other");
  EXPECT_EQ(GetIniFile()->GetValue("TALVOREN", "service_guid_param").value_or(""), "m.l");
  // (Its own key: the log counts an identical line of the last seconds
  // instead of writing it.)
  EXPECT_NE(AgentLogText().find("Duplicate key in LOCAL Config: sql_fetch_warning_count"),
            std::string::npos);
  UpdateConfFile();
  SaveAndReload();
  EXPECT_EQ(GetMergedConfig()->KubernetesCluster, "");
  EXPECT_EQ(GetMergedConfig()->ServiceGuidParam, Strings{"m.s"});
  EXPECT_EQ(GetMergedConfig()->SqlFetchWarningCount, 7);

  // Unknown keys alone change nothing and copy nothing.
  const auto merged = GetMergedConfig();
  options.resize(50000);
  r = UpdateConfValues(Request(options));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  EXPECT_EQ(GetMergedConfig(), merged);
}

// The extraction lists are stored both or neither; a list is put into
// ascending order where it stands.
TEST_F(ServerUpdateTest, ServerConfValuesAreStoredAllOrNone) {
  Load("", "service_user_param = kept");
  ServerConfChange refused[] = {{"service_user_param", Strings{"m.b", "m.a"}},
                                {"service_user_return", Strings{"m.r\n[TALVOREN]"}}};
  auto r = UpdateServerConfValues(refused, true);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.message().find("refused value for service_user_return"), std::string::npos);
  EXPECT_EQ(Server("service_user_param"), "kept");
  EXPECT_EQ(Server("service_user_return"), std::nullopt);

  ServerConfChange changes[] = {{"service_user_param", Strings{"m.b", "m.a"}},
                                {"service_user_return", Strings{}}};
  r = UpdateServerConfValues(changes, true);
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(*r);
  EXPECT_EQ(std::get<Strings>(changes[0].value), (Strings{"m.a", "m.b"}));
  EXPECT_EQ(Server("service_user_param"), "m.a\nm.b");
  SaveAndReload();
  EXPECT_NE(FileText().find("service_user_param = m.a\nservice_user_param = m.b\n"),
            std::string::npos)
      << FileText();
  r = UpdateServerConfValues(changes, true);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
}

TEST_F(ServerUpdateTest, NothingBeforeTheFirstLoad) {
  auto r = Update("max_number_of_sql", {"5000"});
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
  auto s = UpdateServerConfValue("auto_assigned_id", std::int64_t{12}, true);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(*s);
  EXPECT_TRUE(SaveAutoInstanceId(12).ok());
}

TEST_F(ServerUpdateTest, ServerConfValueWritesOnlyAChangedText) {
  Load("", "auto_assigned_id = 12");
  auto r = UpdateServerConfValue("auto_assigned_id", std::int64_t{12}, true);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);

  Load("", "auto_assigned_id = 7");
  r = UpdateServerConfValue("auto_assigned_id", std::int64_t{12}, true);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(Server("auto_assigned_id"), "12");
  SaveAndReload();
  EXPECT_EQ(GetAutoAssignedInstanceId(), 12);

  r = UpdateServerConfValue("service_user_param", Strings{"m.b {1}", "m.a"}, false);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(Server("service_user_param"), "m.a\nm.b {1}");
  r = UpdateServerConfValue("service_user_param", Strings{}, false);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(*r);
  EXPECT_EQ(Server("service_user_param"), std::nullopt);
  r = UpdateServerConfValue("service_user_param", Strings{}, false);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(*r);
}

TEST_F(ServerUpdateTest, SaveAutoInstanceIdSavesAnAssignedId) {
  Load("inst_id = -1");
  ASSERT_TRUE(SaveAutoInstanceId(12).ok());
  SaveAndReload();
  EXPECT_EQ(GetAutoAssignedInstanceId(), 12);
  EXPECT_NE(fakes::TempDir::Read(path()).find("\nauto_assigned_id = 12\n"), std::string::npos)
      << fakes::TempDir::Read(path());

  // The merged record's own value (from "TALVOREN") equals the id: nothing.
  Load("inst_id = -1\nauto_assigned_id = 5");
  ASSERT_TRUE(SaveAutoInstanceId(5).ok());
  EXPECT_EQ(Server("auto_assigned_id"), std::nullopt);
}

// A value from the data server never adds a line or a section to the file:
// whatever is refused leaves the lines as they were, and what is accepted
// reads back as exactly one value of its key.
TEST_F(ServerUpdateTest, HostileValuesNeverAddLinesOrSections) {
  const std::string hostile[] = {
      "x\n[TALVOREN]\nserver_address = evil",
      "x\n[TALVOREN]",
      "a\nb",
      "x\r[TALVOREN]",
      "x\r\nlog_dir = /etc",
      "\nserver_port = 1",
      std::string("x\0y", 3),
      "/a#b",
      "/a;jsessionid",
      "server_address = evil",
      "caf\xe9",
  };
  const std::string server_lines = "ignore_url = /kept";
  for (const std::string& value : hostile) {
    SCOPED_TRACE(testing::Message() << '"' << value << '"');
    Load("server_address = 10.0.0.1", server_lines);
    std::vector<std::string> before = GetIniFile()->Lines();

    auto text = Update("guid_http_header_key", {value});
    EXPECT_FALSE(text.ok());
    auto list = Update("ignore_url", {"/fine", value});
    EXPECT_FALSE(list.ok());
    auto own = UpdateServerConfValue("service_guid_param", Strings{value}, true);
    EXPECT_FALSE(own.ok());
    EXPECT_EQ(GetIniFile()->Lines(), before);

    UpdateConfFile();
    SaveAndReload();
    EXPECT_EQ(GetIniFile()->Lines(), before);
    EXPECT_EQ(GetLocalConfig()->ServerAddress, "10.0.0.1");
    EXPECT_EQ(GetMergedConfig()->IgnoreUrl, Strings{"/kept"});
  }

  // What looks like a header or a key is written as the value it is.
  Load("server_address = 10.0.0.1");
  std::size_t lines = GetIniFile()->Lines().size();
  auto r = Update("guid_http_header_key", {"[TALVOREN] server_address"});
  ASSERT_TRUE(r.ok()) << r.message();
  r = Update("ignore_url", {"[SERVER]", " [x] "});
  ASSERT_TRUE(r.ok()) << r.message();
  UpdateConfFile();
  SaveAndReload();
  EXPECT_EQ(GetIniFile()->Lines().size(), lines + 3);
  EXPECT_EQ(GetMergedConfig()->GuidHttpHeaderKey, "[TALVOREN] server_address");
  // Written in ascending order (" [x] " first), trimmed by the file.
  EXPECT_EQ(GetMergedConfig()->IgnoreUrl, (Strings{"[x]", "[SERVER]"}));
  EXPECT_EQ(GetLocalConfig()->ServerAddress, "10.0.0.1");
}

// Random values over the characters that matter to the file's syntax: an
// accepted list reads back as exactly its elements (blanks at the ends
// trimmed by the file), a refused one leaves every line as it was, and the
// file keeps its two sections and the operator's keys either way.
TEST_F(ServerUpdateTest, RandomValuesKeepTheFilesShape) {
  using namespace std::string_literals;
  // The harmless characters weigh more, so that lists with a single kind of
  // refused character come up often.
  const std::string alphabet = "ab[] \tab[] \tab[] \tab[] \t=#;\n\r\0\xe9\xc3\xa9"s;
  std::mt19937 random(20261214);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  auto trim = [](std::string v) {
    std::size_t b = v.find_first_not_of(' ');
    if (b == std::string::npos) return std::string();
    return v.substr(b, v.find_last_not_of(' ') - b + 1);
  };
  int accepted = 0;
  for (int round = 0; round < 300; ++round) {
    Strings values(1 + pick(3));
    for (std::string& v : values) {
      int length = pick(8);
      for (int i = 0; i < length; ++i) v.push_back(alphabet[pick(alphabet.size())]);
    }
    SCOPED_TRACE(testing::Message() << "round " << round);
    Load("server_address = 10.0.0.1");
    std::vector<std::string> before = GetIniFile()->Lines();
    auto r = Update("ignore_url", values);
    UpdateConfFile();
    SaveAndReload();
    std::vector<std::string> after = GetIniFile()->Lines();
    EXPECT_EQ(std::count(after.begin(), after.end(), "[TALVOREN]"), 1);
    EXPECT_EQ(std::count(after.begin(), after.end(), "[SERVER]"), 1);
    EXPECT_EQ(GetLocalConfig()->ServerAddress, "10.0.0.1");
    EXPECT_EQ(GetLocalConfig()->IgnoreUrl, Strings{});
    if (!r.ok()) {
      EXPECT_EQ(after, before);
      continue;
    }
    ++accepted;
    EXPECT_EQ(after.size(), before.size() + values.size());
    Strings want;
    for (const std::string& v : values) want.push_back(trim(v));
    Strings got = GetMergedConfig()->IgnoreUrl;
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want);
  }
  // Both outcomes were tried.
  EXPECT_GT(accepted, 20);
  EXPECT_LT(accepted, 280);
}

TEST_F(ServerUpdateTest, ValueThatWouldOutgrowTheLoaderIsRefused) {
  Load("");
  auto r = Update("guid_http_header_key", {std::string(common::kMaxIniFileBytes, 'a')});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(Server("guid_http_header_key"), std::nullopt);
  r = Update("guid_http_header_key", {std::string(64 << 10, 'a')});
  EXPECT_TRUE(r.ok()) << r.message();
}

}  // namespace
}  // namespace AppConfig
