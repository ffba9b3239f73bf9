#include "handler/agent_check.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "ProtocolExtension/decode.h"
#include "ProtocolExtension/input_packet_data.h"
#include "common/log.h"
#include "common/settings.h"
#include "fakes/fake_master.h"
#include "fakes/hex_bytes.h"
#include "fakes/table_cells.h"

namespace handler {
namespace {

using fakes::CellText;
using fakes::FakeMaster;
using fakes::kNullCell;
using testutil::Hex;
using testutil::ToHex;

// The master's resident memory as the test sets it; none reads as a failure.
class FakeUsage : public platform::UsageReader {
 public:
  explicit FakeUsage(std::optional<std::uint64_t> residentBytes) : resident_(residentBytes) {}
  common::StatusOr<platform::HostMemory> ReadHostMemory() override {
    return common::Status::Error("not read here");
  }
  common::StatusOr<platform::ProcessUsage> ReadProcessUsage(std::int32_t) override {
    if (!resident_) return common::Status::Error("no stat");
    return platform::ProcessUsage{0, *resident_};
  }
  void ForgetUnread() override {}

 private:
  std::optional<std::uint64_t> resident_;
};

// Settings and switches are process-wide: every test starts from known
// values and leaves them as it found them.
class AgentCheckTest : public testing::Test {
 protected:
  void SetUp() override {
    savedVersion_ = common::GetProxyVersion();
    savedDebug_ = common::DebugMode;
    common::SetProxyVersion("1.2.3");
    common::SetContainerInfo("", "", "");
    common::DebugMode = false;
  }
  void TearDown() override {
    common::SetProxyVersion(savedVersion_);
    common::SetContainerInfo("", "", "");
    common::DebugMode = savedDebug_;
  }

 private:
  std::string savedVersion_;
  bool savedDebug_ = false;
};

struct Row {
  std::string key;
  std::string type;
  std::string value;
  bool operator==(const Row&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Row& row) {
  return os << "{" << row.key << ", " << row.type << ", " << row.value << "}";
}

// Reads an environment table: heads "key", "type", "value", three cells a
// row, and no property map after the rows.
std::vector<Row> ReadEnvTable(std::span<const std::uint8_t> bytes) {
  ByteOrder::Reader reader(bytes);
  const std::int32_t rows = fakes::ReadTableHead(reader, {"key", "type", "value"});
  std::vector<Row> out;
  for (std::int32_t i = 0; i < rows && !reader.Empty(); ++i) {
    Row row;
    row.key = CellText(reader, common::DT_TINY_STRING);
    row.type = CellText(reader, common::DT_TINY_STRING);
    row.value = CellText(reader, common::DT_STRING);
    out.push_back(row);
  }
  EXPECT_EQ(out.size(), static_cast<std::size_t>(rows));
  EXPECT_EQ(ToHex(reader.Rest()), "01 00");  // no property map
  return out;
}

std::vector<Row> WrittenTable(const common::TYPE& table) {
  common::ByteBuffer bytes;
  table.WriteStream(bytes);
  return ReadEnvTable(bytes);
}

bool Contains(std::span<const std::uint8_t> bytes, std::string_view text) {
  std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return all.find(text) != std::string_view::npos;
}

ProtocolExtension::InputPacketData Request(std::uint32_t key, common::SubCommandKey sub,
                                           const common::TYPE* body) {
  auto packet = ProtocolExtension::MakeInputPacketData();
  packet.RequestKey = key;
  packet.CmdKey = 150;
  packet.SubKey = sub;
  if (body != nullptr) ProtocolExtension::WriteTagged(packet.GetWriteStream(), body);
  return packet;
}

TEST(ContainsFilterKeywords, MatchesSecretLookingNamesInAnyCaseButNotTheWorkingDirectories) {
  struct Case {
    std::string_view name;
    bool hidden;
  };
  const Case cases[] = {
      {"PWD", false},
      {"OLDPWD", false},
      {"pwd", true},
      {"Pwd", true},
      {"oldpwd", true},
      {"LC_PW", true},
      {"KEYBOARD", true},
      {"DB_PASSWORD", true},
      {"api_key", true},
      {"Monkey", true},
      {"MY_SECRET_X", true},
      {"Secret", true},
      {"PWD_FILE", true},
      {"HOME", false},
      {"PATH", false},
      {"", false},
      {"LANG", false},
      {"PASSWORD\xC3\xA9", true},
      {"GITHUB_TOKEN", true},
      {"DB_PASSWD", true},
      {"GOOGLE_APPLICATION_CREDENTIALS", true},
      {"BASIC_AUTH", true},
      {"HTTP_AUTHORIZATION", true},
      {"SHELL", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(containsFilterKeywords(c.name), c.hidden);
  }
}

TEST(RedactUrlPasswords, HidesThePasswordOfEveryUrlsUserInformation) {
  struct Case {
    std::string_view value;
    std::string_view shown;
  };
  const Case cases[] = {
      {"", ""},
      {"no url here", "no url here"},
      {"postgres://app:hunter2@db/app", "postgres://app:[REDACTED]@db/app"},
      {"redis://:pw@cache:6379", "redis://:[REDACTED]@cache:6379"},
      {"jdbc:mysql://u:p@h:3306/db", "jdbc:mysql://u:[REDACTED]@h:3306/db"},
      {"http://a:b:c@h", "http://a:[REDACTED]@h"},
      {"postgres://u:p@ss@host/db", "postgres://u:[REDACTED]@host/db"},
      {"http://u:p@h?next=x@y", "http://u:[REDACTED]@h?next=x@y"},
      {"see http://u:p@h and https://v:q@k/",
       "see http://u:[REDACTED]@h and https://v:[REDACTED]@k/"},
      {"url='http://u:p@h'", "url='http://u:[REDACTED]@h'"},
      {"mongodb://u:p@h1,h2/db", "mongodb://u:[REDACTED]@h1,h2/db"},
      // Nothing to hide: no password, no user information, no scheme, or
      // an "@" after the authority.
      {"postgres://app:@db", "postgres://app:@db"},
      {"ftp://anonymous@files", "ftp://anonymous@files"},
      {"http://host:8080/", "http://host:8080/"},
      {"://u:p@h", "://u:p@h"},
      {"1://u:p@h", "1://u:p@h"},
      {"http://h/a:b@c", "http://h/a:b@c"},
      {"http://u:p", "http://u:p"},
      {"http://", "http://"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(RedactUrlPasswords(c.value), c.shown);
  }
}

TEST_F(AgentCheckTest, MasterOnlyTableBytes) {
  common::SetContainerInfo("c1", "p1", "n1");
  const std::vector<std::string> environment = {"A=1"};
  FakeUsage usage(2048);
  common::ByteBuffer result;
  onlyThisProcess(result, environment, usage);

  // 34, 6 rows, 3 columns and their names, the cells, 01 00 (no properties).
  const std::string want =
      "34 00000006 00000003 03 6B6579 04 74797065 05 76616C7565"
      // proxy.version | agent | 1.2.3
      " 11 0D 70726F78792E76657273696F6E 11 05 6167656E74 12 0005 312E322E33"
      // A | proxy-env | 1
      " 11 01 41 11 09 70726F78792D656E76 12 0001 31"
      // proxy.memory (KB) | proxy-env | 2
      " 11 11 70726F78792E6D656D6F727920284B4229 11 09 70726F78792D656E76 12 0001 32"
      // container.id | agent | c1
      " 11 0C 636F6E7461696E65722E6964 11 05 6167656E74 12 0002 6331"
      // k8s.pod.id | agent | p1
      " 11 0A 6B38732E706F642E6964 11 05 6167656E74 12 0002 7031"
      // k8s.container.name | agent | n1
      " 11 12 6B38732E636F6E7461696E65722E6E616D65 11 05 6167656E74 12 0002 6E31"
      " 01 00";
  EXPECT_EQ(ToHex(result), Hex(want));
}

TEST_F(AgentCheckTest, MasterOnlyRowsKeepEnvironmentOrderAndHideSecretValues) {
  const std::vector<std::string> environment = {
      "PWD=/srv/app", "OPTS=a=b=c", "DB_PASSWORD=hunter2", "NO_EQUALS_SIGN",
      "OLDPWD=/tmp",  "pwd=lower",  "LC_PW=pw-value",      "KEYBOARD=us",
      "EMPTY=",       "=nameless",  "HOME=/root",
  };
  FakeUsage usage(std::uint64_t{3221225472});
  common::ByteBuffer result;
  onlyThisProcess(result, environment, usage);

  const std::string n(kNullCell);
  const std::vector<Row> want = {
      {"proxy.version", "agent", "1.2.3"},
      {"PWD", "proxy-env", "/srv/app"},
      {"OPTS", "proxy-env", "a=b=c"},
      {"DB_PASSWORD", "proxy-env", "[REDACTED]"},
      {"OLDPWD", "proxy-env", "/tmp"},
      {"pwd", "proxy-env", "[REDACTED]"},
      {"LC_PW", "proxy-env", "[REDACTED]"},
      {"KEYBOARD", "proxy-env", "[REDACTED]"},
      {"EMPTY", "proxy-env", n},
      {n, "proxy-env", "nameless"},
      {"HOME", "proxy-env", "/root"},
      {"proxy.memory (KB)", "proxy-env", "3,145,728"},
      // A container identity never set: each cell is the null byte.
      {"container.id", "agent", n},
      {"k8s.pod.id", "agent", n},
      {"k8s.container.name", "agent", n},
  };
  EXPECT_EQ(ReadEnvTable(result), want);
  for (std::string_view secret : {"hunter2", "lower", "pw-value"}) {
    EXPECT_FALSE(Contains(result, secret)) << secret;
  }
}

// A name says nothing of a URL's password: DATABASE_URL holds one all the
// same. In every value of the tables, the password of a URL's user
// information is shown as "[REDACTED]"; the rest of the value stays.
TEST_F(AgentCheckTest, PasswordsInUrlsAreHiddenInEveryValue) {
  const std::vector<std::string> environment = {
      "DATABASE_URL=postgres://app:hunter2@db/app",
      "BROKER=amqp://guest:s3cr%40t@rabbit:5672/vhost?heartbeat=30",
      "CACHES=redis://:r3d1s@cache-1:6379/0,redis://:r3d1s-2@cache-2:6379/0",
      "HOMEPAGE=https://example.com/docs?a=b",
      "USER_ONLY=ftp://anonymous@files.example.com/",
  };
  FakeUsage usage(std::nullopt);
  common::ByteBuffer result;
  onlyThisProcess(result, environment, usage);
  std::vector<Row> rows = ReadEnvTable(result);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[1], (Row{"DATABASE_URL", "proxy-env", "postgres://app:[REDACTED]@db/app"}));
  EXPECT_EQ(rows[2],
            (Row{"BROKER", "proxy-env", "amqp://guest:[REDACTED]@rabbit:5672/vhost?heartbeat=30"}));
  EXPECT_EQ(rows[3],
            (Row{"CACHES", "proxy-env",
                 "redis://:[REDACTED]@cache-1:6379/0,redis://:[REDACTED]@cache-2:6379/0"}));
  EXPECT_EQ(rows[4], (Row{"HOMEPAGE", "proxy-env", "https://example.com/docs?a=b"}));
  EXPECT_EQ(rows[5], (Row{"USER_ONLY", "proxy-env", "ftp://anonymous@files.example.com/"}));
  for (std::string_view secret : {"hunter2", "s3cr", "r3d1s"}) {
    EXPECT_FALSE(Contains(result, secret)) << secret;
  }

  // The slave's variables and agent parameters alike.
  common::AgentInfo info;
  auto table =
      AgentCheckEnvWithSlave({{"SENTRY_DSN", "https://key:pass@sentry.io/1"}},
                             {{"collector", "http://u:p4ss@collector:8080"}}, "", info, usage);
  common::ByteBuffer bytes;
  table->WriteStream(bytes);
  rows = ReadEnvTable(bytes);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows.back(), (Row{"SENTRY_DSN", "python-env", "https://key:[REDACTED]@sentry.io/1"}));
  EXPECT_NE(std::find(rows.begin(), rows.end(),
                      Row{"collector", "agent", "http://u:[REDACTED]@collector:8080"}),
            rows.end());
  EXPECT_FALSE(Contains(bytes, "p4ss"));
  EXPECT_FALSE(Contains(bytes, "pass@"));
}

TEST_F(AgentCheckTest, ResidentMemoryRow) {
  struct Case {
    std::optional<std::uint64_t> residentBytes;
    std::string shown;
  };
  const Case cases[] = {
      {std::nullopt, "0"},         // cannot be read
      {std::uint64_t{1023}, "0"},  // truncated to whole KiB
      {std::uint64_t{1024 * 999}, "999"},
      {std::uint64_t{1024 * 1000}, "1,000"},
      {std::uint64_t{3221225472}, "3,145,728"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    FakeUsage usage(c.residentBytes);
    std::vector<Row> rows = WrittenTable(getBasicEnvTable(false, {}, usage));
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[1], (Row{"proxy.memory (KB)", "agent", c.shown}));
  }
}

TEST_F(AgentCheckTest, EnvCheckTakenBySlaveIsForwardedAndAnsweredLater) {
  struct Case {
    std::vector<bool> slaves;
  };
  // The first slave takes it, or the first one that can be written to.
  const Case cases[] = {{{true}}, {{true, true}}, {{false, true}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.slaves.size());
    FakeMaster master;
    master.slaveWritable = c.slaves;
    common::ByteBuffer result;
    auto request = Request(4242, 20, nullptr);
    EXPECT_EQ(AgentCheckEnv(result, request, master), Answer::Later);
    EXPECT_TRUE(result.empty());
    ASSERT_EQ(master.Commands().size(), 1u);
    EXPECT_TRUE(master.Commands()[0].onlyFirst);
    EXPECT_EQ(master.Commands()[0].name, "agentcheck_env");
    EXPECT_EQ(master.Commands()[0].param, R"({"request_id":4242})");
    EXPECT_FALSE(master.Commands()[0].mustResponse.has_value());
  }
}

// The dispatcher reaches both checks through their routes.
TEST_F(AgentCheckTest, ChecksServeTheirRoutes) {
  const CommandRoute routes[] = {
      {AppConfig::CommandAgentCheck, AppConfig::SubCommandAgentCheckJar, AgentCheckJar},
      {AppConfig::CommandAgentCheck, AppConfig::SubCommandAgentCheckEnv, AgentCheckEnv},
  };
  struct Case {
    common::SubCommandKey sub;
    const char* command;
  };
  ProtocolExtension::TMAP body;
  body.Set("class", std::make_unique<ProtocolExtension::STRING>("m"));
  for (const Case& c : {Case{10, "agentcheck_jar"}, Case{20, "agentcheck_env"}}) {
    SCOPED_TRACE(c.command);
    const CommandRoute* route = FindRoute(routes, 150, c.sub);
    ASSERT_NE(route, nullptr);
    FakeMaster master;
    master.slaveWritable = {true};
    common::ByteBuffer result;
    auto request = Request(1, c.sub, &body);
    EXPECT_EQ(route->handler(result, request, master), Answer::Later);
    ASSERT_EQ(master.Commands().size(), 1u);
    EXPECT_EQ(master.Commands()[0].name, c.command);
  }
}

TEST_F(AgentCheckTest, EnvCheckWithoutSlaveAnswersTheMasterAlone) {
  ASSERT_EQ(::setenv("TALVOREN_CHECK_OPTS", "a=b=c", 1), 0);
  ASSERT_EQ(::setenv("TALVOREN_CHECK_SECRET", "do-not-show-me", 1), 0);
  common::SetContainerInfo("cid", "", "");
  // No slave at all, or none that can be written to.
  for (const std::vector<bool>& slaves : {std::vector<bool>{}, std::vector<bool>{false, false}}) {
    SCOPED_TRACE(slaves.size());
    FakeMaster master;
    master.slaveWritable = slaves;
    common::ByteBuffer result;
    auto request = Request(5, 20, nullptr);
    EXPECT_EQ(AgentCheckEnv(result, request, master), Answer::Reply);
    ASSERT_EQ(master.Commands().size(), 1u);
    EXPECT_EQ(master.Commands()[0].param, R"({"request_id":5})");

    std::vector<Row> rows = ReadEnvTable(result);
    ASSERT_GE(rows.size(), 5u);
    EXPECT_EQ(rows.front(), (Row{"proxy.version", "agent", "1.2.3"}));
    // Every variable of this process between the version and the memory row.
    std::vector<Row> variables(rows.begin() + 1, rows.end() - 4);
    std::vector<Row> want;
    for (const std::string& entry : ProcessEnvironment()) {
      auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      std::string name = entry.substr(0, eq);
      std::string value = entry.substr(eq + 1);
      if (containsFilterKeywords(name)) value = "[REDACTED]";
      want.push_back({name.empty() ? std::string(kNullCell) : name, "proxy-env",
                      value.empty() ? std::string(kNullCell) : value});
    }
    EXPECT_EQ(variables, want);
    EXPECT_NE(std::find(variables.begin(), variables.end(),
                        Row{"TALVOREN_CHECK_OPTS", "proxy-env", "a=b=c"}),
              variables.end());
    EXPECT_NE(std::find(variables.begin(), variables.end(),
                        Row{"TALVOREN_CHECK_SECRET", "proxy-env", "[REDACTED]"}),
              variables.end());
    EXPECT_FALSE(Contains(result, "do-not-show-me"));
    const Row& memory = rows[rows.size() - 4];
    EXPECT_EQ(memory.key, "proxy.memory (KB)");
    EXPECT_EQ(memory.type, "proxy-env");
    EXPECT_NE(memory.value, "0");  // this process's own resident memory
    EXPECT_EQ(rows[rows.size() - 3], (Row{"container.id", "agent", "cid"}));
    EXPECT_EQ(rows[rows.size() - 2], (Row{"k8s.pod.id", "agent", std::string(kNullCell)}));
    EXPECT_EQ(rows[rows.size() - 1], (Row{"k8s.container.name", "agent", std::string(kNullCell)}));
  }
  ::unsetenv("TALVOREN_CHECK_OPTS");
  ::unsetenv("TALVOREN_CHECK_SECRET");
}

TEST_F(AgentCheckTest, ClassCheckForwardsTheClassNameToTheFirstSlave) {
  ProtocolExtension::TMAP body;
  body.Set("class", std::make_unique<ProtocolExtension::STRING>("app.views"));
  body.Set("other", std::make_unique<ProtocolExtension::INT>(3));
  FakeMaster master;
  master.slaveWritable = {false, true, true};
  common::ByteBuffer result;
  auto request = Request(31, 10, &body);
  EXPECT_EQ(AgentCheckJar(result, request, master), Answer::Later);
  EXPECT_TRUE(result.empty());
  ASSERT_EQ(master.Commands().size(), 1u);
  EXPECT_TRUE(master.Commands()[0].onlyFirst);
  EXPECT_EQ(master.Commands()[0].name, "agentcheck_jar");
  EXPECT_EQ(master.Commands()[0].param, R"({"request_id":31,"class_name":"app.views"})");
  EXPECT_FALSE(master.Commands()[0].mustResponse.has_value());
}

TEST_F(AgentCheckTest, ClassCheckParameter) {
  struct Case {
    const char* label;
    std::unique_ptr<common::TYPE> classValue;  // null: no "class" entry
    std::string param;
  };
  std::vector<Case> cases;
  cases.push_back({"missing", nullptr, R"({"request_id":8,"class_name":""})"});
  cases.push_back({"not a text", std::make_unique<ProtocolExtension::INT>(12),
                   R"({"request_id":8,"class_name":""})"});
  cases.push_back({"tiny string", std::make_unique<ProtocolExtension::TINY_STRING>("a.B"),
                   R"({"request_id":8,"class_name":"a.B"})"});
  // Quotes and backslashes stay inside the JSON text.
  cases.push_back({"quotes", std::make_unique<ProtocolExtension::STRING>(R"(x","y":"\)"),
                   R"({"request_id":8,"class_name":"x\",\"y\":\"\\"})"});
  // Bytes that are no UTF-8 become U+FFFD, so the slave gets valid JSON.
  cases.push_back({"not utf-8",
                   std::make_unique<ProtocolExtension::STRING>("a\xFF"
                                                               "b"),
                   "{\"request_id\":8,\"class_name\":\"a\xEF\xBF\xBD"
                   "b\"}"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    ProtocolExtension::TMAP body;
    if (c.classValue) body.Set("class", std::move(c.classValue));
    FakeMaster master;
    master.slaveWritable = {true};
    common::ByteBuffer result;
    auto request = Request(8, 10, &body);
    EXPECT_EQ(AgentCheckJar(result, request, master), Answer::Later);
    ASSERT_EQ(master.Commands().size(), 1u);
    EXPECT_EQ(master.Commands()[0].param, c.param);
  }
}

TEST_F(AgentCheckTest, ClassCheckNotForwardedIsAnsweredEmpty) {
  ProtocolExtension::TMAP map;
  map.Set("class", std::make_unique<ProtocolExtension::STRING>("app.views"));
  ProtocolExtension::STRING text("app.views");
  struct Case {
    const char* label;
    const common::TYPE* body;
    std::vector<bool> slaves;
    std::size_t forwards;
  };
  const Case cases[] = {
      {"no slave", &map, {}, 1},
      {"no slave takes it", &map, {false}, 1},
      {"body not a map", &text, {true}, 0},
      {"empty body", nullptr, {true}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeMaster master;
    master.slaveWritable = c.slaves;
    common::ByteBuffer result;
    auto request = Request(9, 10, c.body);
    EXPECT_EQ(AgentCheckJar(result, request, master), Answer::Reply);
    EXPECT_TRUE(result.empty());
    EXPECT_EQ(master.Commands().size(), c.forwards);
  }
}

TEST_F(AgentCheckTest, ClassCheckBodyThatDoesNotDecodeIsAnsweredEmpty) {
  FakeMaster master;
  master.slaveWritable = {true};
  auto request = Request(9, 10, nullptr);
  // A map that claims one entry and ends.
  auto bytes = testutil::HexBytes("32 00000001");
  request.Write(bytes);
  common::ByteBuffer result;
  EXPECT_EQ(AgentCheckJar(result, request, master), Answer::Reply);
  EXPECT_TRUE(result.empty());
  EXPECT_TRUE(master.Commands().empty());
}

TEST_F(AgentCheckTest, CombinedTableRowsInOrder) {
  common::SetContainerInfo("cid", "pod", "app");
  common::AgentInfo info;
  info.DynamicProfileCount = 7;
  info.MemoryInfo = common::MemoryStat{std::uint64_t{8} << 30, std::uint64_t{3} << 30, 37.5};
  const EnvTextMap agentParams = {{"app_name", "shop"}, {"license", "L-1"}};
  const EnvTextMap pythonEnv = {{"HOME", "/home/app"},
                                {"AWS_SECRET_ACCESS_KEY", "abc123"},
                                {"PWD", "/app"},
                                {"talvoren.a.b", "kept"},
                                {"EMPTY", ""}};
  FakeUsage usage(std::uint64_t{1024} * 1234567);

  const std::string n(kNullCell);
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug);
    common::DebugMode = debug;
    auto table = AgentCheckEnvWithSlave(pythonEnv, agentParams, "2:101,102", info, usage);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->Type(), common::DT_TABLE);
    std::vector<Row> want = {
        {"proxy.version", "agent", "1.2.3"},
        {"proxy.memory (KB)", "agent", "1,234,567"},
        {"container.id", "agent", "cid"},
        {"k8s.pod.id", "agent", "pod"},
        {"k8s.container.name", "agent", "app"},
        {"app_name", "agent", "shop"},
        {"license", "agent", "L-1"},
        {"children", "agent", "2:101,102"},
        {"dynamic_profile_count", "agent", "7"},
        {"system.memory.total (KB)", "agent", "8,388,608"},
        {"system.memory.used (KB)", "agent", "3,145,728"},
    };
    if (debug) want.push_back({"proxy.debug.mode", "agent", "true"});
    std::vector<Row> python = {
        {"AWS_SECRET_ACCESS_KEY", "python-env", "[REDACTED]"},
        {"EMPTY", "python-env", n},
        {"HOME", "python-env", "/home/app"},
        {"PWD", "python-env", "/app"},
        {"talvoren.a.b", "python-env", "kept"},
    };
    want.insert(want.end(), python.begin(), python.end());
    common::ByteBuffer bytes;
    table->WriteStream(bytes);
    EXPECT_EQ(ReadEnvTable(bytes), want);
    EXPECT_FALSE(Contains(bytes, "abc123"));
  }
}

TEST_F(AgentCheckTest, CombinedTableBeforeAnyMemoryReading) {
  common::AgentInfo info;  // no collection pass yet, no parameters, no slave variables
  FakeUsage usage(std::nullopt);
  auto table = AgentCheckEnvWithSlave({}, {}, "", info, usage);
  const std::string n(kNullCell);
  const std::vector<Row> want = {
      {"proxy.version", "agent", "1.2.3"},
      {"proxy.memory (KB)", "agent", "0"},
      {"container.id", "agent", n},
      {"k8s.pod.id", "agent", n},
      {"k8s.container.name", "agent", n},
      {"children", "agent", n},
      {"dynamic_profile_count", "agent", "0"},
      {"system.memory.total (KB)", "agent", "0"},
      {"system.memory.used (KB)", "agent", "0"},
  };
  EXPECT_EQ(WrittenTable(*table), want);
}

// Cells are cut to what their length fields hold, so a long name or value
// never spills into the next cell.
TEST_F(AgentCheckTest, LongNamesAndValuesStayInTheirCells) {
  const std::string longName(200, 'N');
  const std::string longValue(40000, 'v');
  const std::vector<std::string> environment = {longName + "=" + longValue, "AFTER=1"};
  FakeUsage usage(std::nullopt);
  common::ByteBuffer result;
  onlyThisProcess(result, environment, usage);
  std::vector<Row> rows = ReadEnvTable(result);
  ASSERT_EQ(rows.size(), 7u);
  EXPECT_EQ(rows[1], (Row{std::string(127, 'N'), "proxy-env", std::string(32767, 'v')}));
  EXPECT_EQ(rows[2], (Row{"AFTER", "proxy-env", "1"}));
}

}  // namespace
}  // namespace handler
