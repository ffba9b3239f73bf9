/*
 * Drives RefreshConfiguration against a real INI file in a temporary directory and checks the
 * process-wide state it leaves behind: the local record, the record merged with the SERVER
 * section, the instance and agent ids, and the open log file. Each fixture test starts and ends
 * with ResetForTesting, so no test inherits a record or an id from another. WriteConfig moves the
 * file's modification time forward on every write, because these tests show that a reload happens
 * only when that time differs from the last attempt. The two plain tests at the end cover the id
 * arithmetic and the readers' defaults before any load.
 */
#include "AppConfig/app_config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>

#include "AppConfig/log_file.h"
#include "common/log.h"
#include "fakes/temp_dir.h"

namespace AppConfig {
namespace {

class RefreshConfigurationTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetForTesting(); }
  void TearDown() override {
    // The log is closed before the reset so that a log opened in this test's temporary directory
    // does not outlive the test.
    CloseLogStream();
    ResetForTesting();
  }

  // Writes the file with "[TALVOREN]" + log_dir into the temp dir + `local`
  // lines, then "[SERVER]" + `server` lines, and sets its modification time
  // to `mtime` seconds so that every rewrite is a visible change.
  std::string WriteConfig(const std::string& local, const std::string& server = "",
                          bool withLogDir = true) {
    std::string body = "[TALVOREN]\n";
    if (withLogDir) body += "log_dir = " + dir_.File("logs") + "\n";
    body += local + "\n[SERVER]\n" + server + "\n";
    dir_.Write("talvoren.ini", body);
    // Two writes in the same second could share a modification time and be taken as no change; the
    // forced tick rules that out.
    Touch();
    return path();
  }
  // Adds one second to the clock and sets both the access time and the modification time to it, so
  // the times are fixed and strictly increasing within a test.
  void Touch() {
    ++mtime_;
    struct timespec times[2] = {{mtime_, 0}, {mtime_, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path().c_str(), times, 0), 0);
  }
  std::string path() const { return dir_.File("talvoren.ini"); }

  fakes::TempDir dir_;
  // Fixed starting point for the fake clock; only its increase matters, not its value.
  time_t mtime_ = 1700000000;
};

TEST_F(RefreshConfigurationTest, FirstLoadAppliesDefaultsAndMergedEqualsLocal) {
  // No log_dir is written here, so the record falls back to /tmp, and the expected record below
  // must carry /tmp as well.
  WriteConfig("server_address = 10.0.0.1", "", /*withLogDir=*/false);
  auto r = RefreshConfiguration(path());
  CloseLogStream();  // the default directory is /tmp; do not leave the log there
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_TRUE(r->changed);
  EXPECT_FALSE(r->needToReconnect);
  Config expected = NewConfigFile(common::ConfigFileTypeLocal);
  expected.ServerAddress = "10.0.0.1";
  expected.LogDir = "/tmp";
  EXPECT_EQ(*r->config, expected);
  EXPECT_EQ(*GetMergedConfig(), expected);
  // These are compared by identity, not by content: the record returned is the very object the
  // getter hands out.
  EXPECT_EQ(GetLocalConfig(), r->config);
  EXPECT_EQ(GetLogPath(), "/tmp");
}

TEST_F(RefreshConfigurationTest, SectionsListsAndUnconvertibleValues) {
  WriteConfig(
      "log_max_age = 48\n"
      "ignore_url_postfix = .png\n"
      "server_port = 70000\n"
      "domain_id = letters\n"
      "max_number_of_sql = 500\n"
      "enable_parse_sql = false\n"
      "sql_profile_bind_param_length = 7\n",
      "log_max_age = 24\n"
      "inst_id = 5\n"
      "auto_assigned_id = 9\n"
      "max_number_of_stack = 3\n"
      "enable_parse_sql_table_name = false\n");
  auto r = RefreshConfiguration(path());
  ASSERT_TRUE(r.ok()) << r.message();
  auto merged = GetMergedConfig();
  // log_max_age is an advanced key, so the SERVER value 24 replaces the local 48 only in the
  // merged record.
  EXPECT_EQ(r->config->LogMaxAge, 48);
  EXPECT_EQ(merged->LogMaxAge, 24);
  // A list key adds to its built-in default rather than replacing it: .png is appended after .css,
  // .js and .ico.
  EXPECT_EQ(r->config->IgnoreUrlPostfix, (Strings{".css", ".js", ".ico", ".png"}));
  // Neither 70000 nor "letters" is converted, so ServerPort and DomainId keep their built-in 0.
  EXPECT_EQ(r->config->ServerPort, 0);
  EXPECT_EQ(r->config->DomainId, 0);
  // inst_id is not an advanced key, so the SERVER value 5 is ignored, while auto_assigned_id 9 is
  // still read from that section.
  EXPECT_EQ(r->config->InstanceId, 0);
  EXPECT_EQ(GetInstanceId(), 0);
  EXPECT_EQ(GetAutoAssignedInstanceId(), 9);
  // The server's spelling of the table-name option is not a file key.
  EXPECT_TRUE(merged->EnableParseSqlTablename);
  EXPECT_FALSE(GetEnableParseSql());
  EXPECT_TRUE(GetEnableParseSqlTableName());
  EXPECT_EQ(GetSqlProfileBindParamLength(), 7);
  // The array holds method, sql, text and stack limits: 30000 and 20000 are defaults, 500 comes
  // from the local file and 3 from SERVER.
  EXPECT_EQ(GetTextCacheMaxLength(), (std::array<std::int32_t, 4>{30000, 500, 20000, 3}));
}

TEST_F(RefreshConfigurationTest, ReloadsOnlyWhenTheModificationTimeChanges) {
  WriteConfig("server_port = 5000\nserver_address = a");
  auto first = RefreshConfiguration(path());
  ASSERT_TRUE(first.ok()) << first.message();

  // The modification time is unchanged, so the stored record object comes back and nothing is
  // reloaded.
  auto same = RefreshConfiguration(path());
  ASSERT_TRUE(same.ok()) << same.message();
  EXPECT_EQ(same->config, first->config);
  EXPECT_FALSE(same->changed);
  EXPECT_FALSE(same->needToReconnect);

  // Only the time moves and the content stays the same, yet a new record is built and reported as
  // changed.
  Touch();
  auto touched = RefreshConfiguration(path());
  ASSERT_TRUE(touched.ok()) << touched.message();
  EXPECT_NE(touched->config, first->config);
  EXPECT_TRUE(touched->changed);
  EXPECT_FALSE(touched->needToReconnect);
}

TEST_F(RefreshConfigurationTest, ReconnectIsNeededOnlyForTheDataServerSettings) {
  struct Case {
    const char* change;
    bool needToReconnect;
  };
  const Case cases[] = {
      {"server_port = 5001", true},
      {"server_address = 10.0.0.2", true},
      {"domain_id = 2", true},
      {"inst_id = 3", true},
      {"inst_name = other", false},
      {"log_max_age = 5", false},
      {"server_address = 10.0.0.1 ", false},  // trailing blank is trimmed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.change);
    // Each case starts with no record, so the first load below is always a fresh one.
    ResetForTesting();
    WriteConfig("server_address = 10.0.0.1\nserver_port = 5000\ndomain_id = 1\ninst_id = 0");
    ASSERT_TRUE(RefreshConfiguration(path()).ok());
    // The change line comes last, so a key set above appears twice; server_port 5001 causing a
    // reconnect shows that the later line wins.
    WriteConfig(std::string("server_address = 10.0.0.1\nserver_port = 5000\ndomain_id = 1\n"
                            "inst_id = 0\n") +
                c.change);
    auto r = RefreshConfiguration(path());
    ASSERT_TRUE(r.ok()) << r.message();
    // changed holds even when the values match, because the modification time moved.
    EXPECT_TRUE(r->changed);
    EXPECT_EQ(r->needToReconnect, c.needToReconnect);
  }
}

TEST_F(RefreshConfigurationTest, InstanceAndAgentIds) {
  struct Case {
    const char* instId;
    std::int16_t instance;
    std::int32_t agent;
  };
  const Case cases[] = {
      {"12", 12, 65548}, {"-1", -1, -1}, {"0", 0, 0}, {"-2", -2, 65534}, {"32767", 32767, 98303}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.instId);
    ResetForTesting();
    WriteConfig(std::string("inst_id = ") + c.instId);
    ASSERT_TRUE(RefreshConfiguration(path()).ok());
    EXPECT_EQ(GetInstanceId(), c.instance);
    EXPECT_EQ(GetAgentId(), c.agent);
  }
}

TEST_F(RefreshConfigurationTest, SessionAssignedIdSurvivesReloadsUntilInstIdChanges) {
  WriteConfig("inst_id = -1\nserver_port = 5000");
  ASSERT_TRUE(RefreshConfiguration(path()).ok());
  EXPECT_EQ(GetInstanceId(), -1);

  // A session answer assigns 12, which is saved into "SERVER".
  SetInstanceId(12);
  WriteConfig("inst_id = -1\nserver_port = 5000", "auto_assigned_id = 12");
  auto r = RefreshConfiguration(path());
  ASSERT_TRUE(r.ok()) << r.message();
  // The file still says inst_id -1, so the reload keeps the assigned 12 and does not ask for a
  // reconnect.
  EXPECT_FALSE(r->needToReconnect);
  EXPECT_EQ(GetInstanceId(), 12);
  EXPECT_EQ(GetAgentId(), 65548);
  EXPECT_EQ(GetAutoAssignedInstanceId(), 12);

  WriteConfig("inst_id = 7\nserver_port = 5000", "auto_assigned_id = 12");
  r = RefreshConfiguration(path());
  ASSERT_TRUE(r.ok()) << r.message();
  // A new inst_id in the file overrides the assigned id and counts as a data-server change; 7
  // gives agent 65536 + 7 = 65543.
  EXPECT_TRUE(r->needToReconnect);
  EXPECT_EQ(GetInstanceId(), 7);
  EXPECT_EQ(GetAgentId(), 65543);
}

TEST_F(RefreshConfigurationTest, FailedReloadKeepsThePreviousRecord) {
  WriteConfig("server_port = 5000");
  auto first = RefreshConfiguration(path());
  ASSERT_TRUE(first.ok()) << first.message();
  auto merged = GetMergedConfig();
  auto ini = GetIniFile();

  // Replaced by something that cannot be loaded: a directory.
  std::filesystem::remove(path());
  // A missing file fails the call and leaves every record as it was.
  auto missing = RefreshConfiguration(path());
  EXPECT_FALSE(missing.ok());
  std::filesystem::create_directory(path());
  auto broken = RefreshConfiguration(path());
  EXPECT_FALSE(broken.ok());
  EXPECT_EQ(GetLocalConfig(), first->config);
  EXPECT_EQ(GetMergedConfig(), merged);
  EXPECT_EQ(GetIniFile(), ini);

  // The same unloadable state is not tried again: the old record stands.
  auto again = RefreshConfiguration(path());
  ASSERT_TRUE(again.ok()) << again.message();
  EXPECT_EQ(again->config, first->config);
  EXPECT_FALSE(again->changed);

  std::filesystem::remove(path());
  // WriteConfig ticks the time again, so this load is attempted, and the port change from 5000 to
  // 6000 requires a reconnect.
  WriteConfig("server_port = 6000");
  auto fixed = RefreshConfiguration(path());
  ASSERT_TRUE(fixed.ok()) << fixed.message();
  EXPECT_EQ(fixed->config->ServerPort, 6000);
  EXPECT_TRUE(fixed->needToReconnect);
}

TEST_F(RefreshConfigurationTest, WithoutARecordEveryCallTriesAgain) {
  std::filesystem::create_directory(path());
  // The directory's time is kept so that the loadable file below can be given exactly the same
  // time.
  struct stat st {};
  ASSERT_EQ(::stat(path().c_str(), &st), 0);
  EXPECT_FALSE(RefreshConfiguration(path()).ok());
  EXPECT_FALSE(RefreshConfiguration(path()).ok());
  // No record was ever made, and the instance id stays at its reset value.
  EXPECT_FALSE(GetLocalConfig());
  EXPECT_EQ(GetInstanceId(), 0);

  // A loadable file with the very modification time of the failed attempt:
  // with no record yet, it is loaded all the same.
  std::filesystem::remove(path());
  // Written directly rather than through WriteConfig, which would move the time forward and defeat
  // the check.
  dir_.Write("talvoren.ini", "[TALVOREN]\nlog_dir = " + dir_.File("logs") + "\ninst_id = 4\n");
  struct timespec times[2] = {st.st_mtim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path().c_str(), times, 0), 0);
  auto r = RefreshConfiguration(path());
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(GetInstanceId(), 4);
}

TEST_F(RefreshConfigurationTest, EmptyPathFallsBackToTheEnvironment) {
  WriteConfig("server_address = from-env");
  ::setenv("TALVOREN_CONFIG_FILE", path().c_str(), 1);
  auto r = RefreshConfiguration("");
  ::unsetenv("TALVOREN_CONFIG_FILE");
  ASSERT_TRUE(r.ok()) << r.message();
  EXPECT_EQ(r->config->ServerAddress, "from-env");
  // With the variable gone, an empty path has nothing to load and the call fails.
  EXPECT_FALSE(RefreshConfiguration("").ok());
}

TEST_F(RefreshConfigurationTest, LogDirectoryChangeReopensTheLogThere) {
  WriteConfig("inst_id = 0");
  ASSERT_TRUE(RefreshConfiguration(path()).ok());
  ASSERT_TRUE(common::IsProcessLogFileOpen());
  common::ProcessLog("line in the first directory");

  // log_dir now points to a second directory; the file is touched so the change is seen.
  dir_.Write("talvoren.ini", "[TALVOREN]\nlog_dir = " + dir_.File("other") + "\n");
  Touch();
  auto r = RefreshConfiguration(path());
  ASSERT_TRUE(r.ok()) << r.message();
  // Moving the log directory is not a data-server setting and needs no reconnect.
  EXPECT_FALSE(r->needToReconnect);
  common::ProcessLog("line in the second directory");
  CloseLogStream();

  // Lists every entry in a directory; the asserts below require exactly one log file in each.
  auto only_file = [](const std::filesystem::path& d) {
    std::vector<std::string> files;
    for (const auto& e : std::filesystem::directory_iterator(d)) files.push_back(e.path());
    return files;
  };
  auto first = only_file(dir_.File("logs"));
  auto second = only_file(dir_.File("other"));
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_NE(fakes::TempDir::Read(first[0]).find("line in the first directory"), std::string::npos);
  EXPECT_NE(fakes::TempDir::Read(second[0]).find("line in the second directory"),
            std::string::npos);
  // The line written before the change is found only in the first directory, so the log was
  // reopened in the new one and not carried over.
  EXPECT_EQ(fakes::TempDir::Read(second[0]).find("line in the first directory"), std::string::npos);
}

TEST(AppConfigIds, AgentIdFollowsInstanceId) {
  struct Case {
    std::int16_t id;
    std::int32_t agent;
  };
  // Same rule as the file-driven case: -2 gives 65534 and -32768 gives 32768, both 65536 plus the
  // id.
  const Case cases[] = {{0, 0}, {-1, -1}, {-2, 65534}, {5, 65541}, {-32768, 32768}};
  for (const Case& c : cases) {
    SetInstanceId(c.id);
    EXPECT_EQ(GetInstanceId(), c.id);
    EXPECT_EQ(GetAgentId(), c.agent) << c.id;
  }
  // This test is not part of the fixture, so it resets itself rather than leave id -32768 for
  // later tests.
  ResetForTesting();
}

TEST(AppConfigReaders, BeforeTheFirstLoadGiveDefaults) {
  ResetForTesting();
  // With no load yet, the readers return built-in defaults such as /tmp and log rotation on.
  EXPECT_EQ(GetServiceDumpPath(), "/tmp");
  EXPECT_TRUE(IsLogRotation());
  // Defaults in method, sql, text, stack order, matching the built-in limits of 30000, 10000,
  // 20000 and 30000.
  EXPECT_EQ(GetTextCacheMaxLength(), (std::array<std::int32_t, 4>{30000, 10000, 20000, 30000}));
  SetCurrentDirectory("/srv/app");
  EXPECT_EQ(GetCurrentDirectory(), "/srv/app");
  ResetForTesting();
}

}  // namespace
}  // namespace AppConfig
