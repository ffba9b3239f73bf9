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
