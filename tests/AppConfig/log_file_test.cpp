/*
 * Tests for the agent's log file: how its name is built from the local date, domain and instance,
 * and how midnight is detected. They also cover what a configuration load does with the log
 * directory, rotation at midnight, cleaning of aged files, and the forwarding pipeline started
 * from environment variables. The fixture installs a fake clock set to noon on 2026-12-13 and
 * clears global state before and after each test. Its Load writes a one-section ini file and
 * refreshes from it. Tests then drive OnDayChanged, CloseLogStream or the cleaning calls directly,
 * and read the resulting files or the captured standard error.
 */
#include "AppConfig/log_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>

#include "AppConfig/app_config.h"
#include "common/log.h"
#include "fakes/fake_clock.h"
#include "fakes/temp_dir.h"
#include "platform/unique_fd.h"

namespace AppConfig {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::system_clock;

// Builds a time point from local calendar fields through mktime, so file names and hours seen by
// the code match the local day; the noon default keeps a date well away from either midnight.
system_clock::time_point LocalTimePoint(int year, int month, int day, int hour = 12,
                                        int minute = 0) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  // -1 lets mktime decide whether daylight saving applies, so the given hour is read as local wall
  // time in any season.
  tm.tm_isdst = -1;
  return system_clock::from_time_t(std::mktime(&tm));
}

// Sets both access and modification time to whole seconds of t; AT_SYMLINK_NOFOLLOW changes a
// link's own times, which lets a test age a link while its target stays fresh.
void SetMtime(const std::string& path, system_clock::time_point t) {
  time_t secs = system_clock::to_time_t(t);
  struct timespec times[2] = {{secs, 0}, {secs, 0}};
  // As a gtest assertion in a void helper, a failure ends only this helper and reports the path;
  // the calling test goes on.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

TEST(AgentLogFileName, DateDomainAndInstance) {
  struct Case {
    system_clock::time_point now;
    std::int16_t domain;
    std::int16_t instance;
    const char* name;
  };
  // An instance of 0 or -1 gives the date alone; any other instance appends domain and instance, a
  // negative domain keeping its minus sign. At 23:59 on Dec 31 the name still carries the 31st.
  const Case cases[] = {
      {LocalTimePoint(2026, 12, 13), 1000, 0, "agent_20261213.log"},
      {LocalTimePoint(2026, 12, 13), 1000, -1, "agent_20261213.log"},
      {LocalTimePoint(2026, 12, 13), 1000, 12, "agent_20261213_1000_12.log"},
      {LocalTimePoint(2026, 12, 13), -5, 3, "agent_20261213_-5_3.log"},
      {LocalTimePoint(2027, 1, 5, 0, 0), 0, 1, "agent_20270105_0_1.log"},
      {LocalTimePoint(2026, 12, 31, 23, 59), 0, 0, "agent_20261231.log"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AgentLogFileName(c.now, c.domain, c.instance), c.name);
  }
}

TEST(MidnightCheck, OnlyHourZeroRightAfterHourTwentyThreeCounts) {
  struct Case {
    const char* name;
    std::vector<int> hours;
    std::vector<bool> changed;
  };
  // A change is reported only when hour 0 directly follows a pass at hour 23: with 23, 1, 0 the 0
  // comes after 1, so all three passes give false, and the first pass of a new check never counts.
  const Case cases[] = {
      {"across midnight", {22, 23, 23, 0, 0, 1}, {false, false, false, true, false, false}},
      {"started after midnight", {0, 1}, {false, false}},
      {"pass skipped over midnight", {23, 1, 0}, {false, false, false}},
      {"two nights", {23, 0, 12, 23, 0}, {false, true, false, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh check per case, so no previous hour carries over from the last case.
    MidnightCheck check;
    for (std::size_t i = 0; i < c.hours.size(); ++i) {
      EXPECT_EQ(check.DayChanged(LocalTimePoint(2026, 12, 13, c.hours[i], 30)), c.changed[i])
          << "pass " << i;
    }
  }
}

class AgentLogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reset comes before the clock is installed, so every test starts with no open log and the
    // wall time of 2026-12-13, the date in the expected file names.
    ResetForTesting();
    clock_.SetWall(LocalTimePoint(2026, 12, 13));
    SetClockForTesting(&clock_);
  }
  void TearDown() override {
    // The stream is closed before the reset, and the clock pointer is cleared so no later test
    // sees this fixture's fake clock.
    CloseLogStream();
    ResetForTesting();
    SetClockForTesting(nullptr);
    ::unsetenv("AGENT_PY_DBG");
    ::unsetenv("APP_DIR_ROOT");
  }

  // Loads a configuration whose "TALVOREN" section holds `lines`.
  bool Load(const std::string& lines) {
    dir_.Write("talvoren.ini", "[TALVOREN]\n" + lines + "\n");
    // Each load moves the file's modification time one second past the previous load's.
    ++mtime_;
    struct timespec times[2] = {{mtime_, 0}, {mtime_, 0}};
    ::utimensat(AT_FDCWD, dir_.File("talvoren.ini").c_str(), times, 0);
    // Only the refresh status is returned; an unusable log directory still counts as a successful
    // load.
    return RefreshConfiguration(dir_.File("talvoren.ini")).ok();
  }

  fakes::TempDir dir_;
  fakes::FakeClock clock_;
  // Starting modification time for Load, raised by one on every call.
  time_t mtime_ = 1700000000;
};

TEST_F(AgentLogFileTest, FirstLoadCreatesTheDirectoryAndSendsTheLogThere) {
  std::string log_dir = dir_.File("a/b/../c");
  ASSERT_TRUE(Load("log_dir = " + log_dir + "\ninst_id = 12\ndomain_id = 1000"));
  ASSERT_TRUE(common::IsProcessLogFileOpen());
  common::ProcessLog("hello file");
  CloseLogStream();
  EXPECT_FALSE(common::IsProcessLogFileOpen());

  // The path "a/b/../c" ends at "a/c", where the file is expected, named with domain 1000 and
  // instance 12.
  std::string file = dir_.File("a/c/agent_20261213_1000_12.log");
  EXPECT_NE(fakes::TempDir::Read(file).find("hello file"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // No permission bits outside 0644 may be set, so the file is neither executable nor writable by
  // group or others.
  EXPECT_EQ(st.st_mode & 0777 & ~0644, 0u);
}

TEST_F(AgentLogFileTest, MidnightReopensTheNewDaysFileWhenRotating) {
  struct Case {
    const char* rotation;
    const char* file_after_midnight;
  };
  const Case cases[] = {{"true", "agent_20261214.log"}, {"false", "agent_20261213.log"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rotation);
    fakes::TempDir logs;
    // 23:59 plus two minutes is 00:01 on the 14th; with rotation the new day's name is used,
    // without it writing goes on into the 13th's file.
    clock_.SetWall(LocalTimePoint(2026, 12, 13, 23, 59));
    ASSERT_TRUE(Load("log_dir = " + logs.path().string() + "\nlog_rotation = " + c.rotation));
    clock_.Advance(minutes(2));
    OnDayChanged();
    common::ProcessLog("after midnight");
    CloseLogStream();
    EXPECT_NE(fakes::TempDir::Read(logs.File(c.file_after_midnight)).find("after midnight"),
              std::string::npos);
    // Resets between cases so the next Load starts with no open stream.
    ResetForTesting();
  }
}

TEST_F(AgentLogFileTest, UnusableDirectoryLeavesTheProcessRunningOnStandardError) {
  std::string regular = dir_.Write("regular", "x");
  struct Case {
    std::string log_dir;
    std::string message;
  };
  // A regular file as the directory, or a path below one, fails at open; a path under /proc fails
  // at mkdir. In each case logging falls back to standard error.
  const Case cases[] = {
      {regular, "open " + regular + "/agent_20261213.log: "},
      {regular + "/sub", "open " + regular + "/sub/agent_20261213.log: "},
      {"/proc/talvoren-no-such-dir/sub", "mkdir /proc/talvoren-no-such-dir/sub: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log_dir);
    ResetForTesting();
    // A file is open first, so the failure must also let go of it.
    ASSERT_TRUE(common::OpenProcessLogFile(dir_.File("previous.log")).ok());
    // Standard error is captured across the load and the log call, to see both the failure message
    // and the fallback output.
    testing::internal::CaptureStderr();
    bool loaded = Load("log_dir = " + c.log_dir);
    common::ProcessLog("still logging");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(loaded);
    EXPECT_FALSE(common::IsProcessLogFileOpen());
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_NE(err.find("still logging"), std::string::npos) << err;
  }

  // A later change to a usable directory opens the file again.
  ASSERT_TRUE(Load("log_dir = " + dir_.File("good")));
  EXPECT_TRUE(common::IsProcessLogFileOpen());
}

TEST_F(AgentLogFileTest, CleaningRemovesOnlyAgedMatchingFiles) {
  fakes::TempDir logs;
  const auto now = clock_.WallNow();
  // With an age of 48 hours, x.log at 49 hours and .hidden.log go and y.log at 47 hours stays,
  // giving deleted=2. The pattern also matches names starting with a dot.
  SetMtime(logs.Write("x.log", ""), now - hours(49));
  SetMtime(logs.Write("y.log", ""), now - hours(47));
  SetMtime(logs.Write("old.txt", ""), now - hours(100));
  SetMtime(logs.Write(".hidden.log", ""), now - hours(100));
  std::filesystem::create_directory(logs.File("old.log"));
  SetMtime(logs.File("old.log"), now - hours(100));
  std::filesystem::create_symlink(logs.File("y.log"), logs.File("link.log"));
  SetMtime(logs.File("link.log"), now - hours(100));  // the link itself is old; its target is not

  std::string log_path = dir_.File("process.log");
  ASSERT_TRUE(common::OpenProcessLogFile(log_path).ok());
  // The summary line with the age and deleted count goes to the process log, which is why one is
  // opened first.
  cleanFiles(logs.path().string(), "*.log", 48);
  common::CloseProcessLogFile();

  EXPECT_FALSE(std::filesystem::exists(logs.File("x.log")));
  EXPECT_FALSE(std::filesystem::exists(logs.File(".hidden.log")));
  EXPECT_TRUE(std::filesystem::exists(logs.File("y.log")));
  EXPECT_TRUE(std::filesystem::exists(logs.File("old.txt")));
  EXPECT_TRUE(std::filesystem::is_directory(logs.File("old.log")));
  EXPECT_TRUE(std::filesystem::is_symlink(logs.File("link.log")));
  EXPECT_NE(fakes::TempDir::Read(log_path).find("[Diag] CleanLogFiles(" + logs.path().string() +
                                                ": age=48, deleted=2)"),
            std::string::npos)
      << fakes::TempDir::Read(log_path);
}

TEST_F(AgentLogFileTest, CleaningByConfiguredAge) {
  struct Case {
    const char* age;
    bool removed_fresh;  // an agent log file modified a minute ago
    bool logged;
  };
  // Age -1 removes even a file a minute old and logs; 0 skips cleaning and writes no log line; 1
  // keeps the fresh file but still logs.
  const Case cases[] = {{"-1", true, true}, {"0", false, false}, {"1", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.age);
    ResetForTesting();
    fakes::TempDir logs;
    ASSERT_TRUE(Load("log_dir = " + logs.path().string() + "\nlog_max_age = " + c.age));
    // The agent's own stream is closed before the test writes its own agent_20261213.log in the
    // same directory.
    CloseLogStream();
    std::string fresh = logs.Write("agent_20261213.log", "");
    SetMtime(fresh, clock_.WallNow() - minutes(1));
    std::string other = logs.Write("fresh.log", "");
    SetMtime(other, clock_.WallNow() - minutes(1));
    std::string log_path = dir_.File(std::string("process") + c.age + ".log");
    ASSERT_TRUE(common::OpenProcessLogFile(log_path).ok());
    CleanMaxAgedLogFiles();
    common::CloseProcessLogFile();
    EXPECT_EQ(!std::filesystem::exists(fresh), c.removed_fresh);
    EXPECT_TRUE(std::filesystem::exists(other)) << "not an agent log file";
    EXPECT_EQ(fakes::TempDir::Read(log_path).find("CleanLogFiles(") != std::string::npos, c.logged);
  }
}

// The log directory is shared (/tmp by default) and the data server may set
// the age: the nightly cleaning takes the agent's own log files only, never
// another program's "*.log".
TEST_F(AgentLogFileTest, NightlyCleaningTakesOnlyTheAgentsOwnLogFiles) {
  fakes::TempDir logs;
  ASSERT_TRUE(Load("log_dir = " + logs.path().string() + "\nlog_max_age = 48"));
  CloseLogStream();
  const auto old = clock_.WallNow() - hours(49);
  struct File {
    const char* name;
    system_clock::time_point modified;
    bool removed;
  };
  // Only agent_<date>.log and agent_<date>_<domain>_<instance>.log qualify: a longer prefix, a
  // ".1" suffix or another name stays, and only the two files older than 48 hours go.
  const File files[] = {
      {"agent_20261210.log", old, true},
      {"agent_20261210_1000_12.log", old, true},
      {"agent_20261212.log", clock_.WallNow() - hours(47), false},
      {"app.log", old, false},
      {"postgresql.log", old, false},
      {"myagent_20261210.log", old, false},
      {"agent_20261210.log.1", old, false},
      {"agent_notes.txt", old, false},
  };
  for (const File& f : files) SetMtime(logs.Write(f.name, "x"), f.modified);

  std::string log_path = dir_.File("process.log");
  ASSERT_TRUE(common::OpenProcessLogFile(log_path).ok());
  // The day change triggers the cleaning with the configured directory and age.
  OnDayChanged();
  common::CloseProcessLogFile();
  for (const File& f : files) {
    EXPECT_EQ(std::filesystem::exists(logs.File(f.name)), !f.removed) << f.name;
  }
  EXPECT_NE(fakes::TempDir::Read(log_path).find("[Diag] CleanLogFiles(" + logs.path().string() +
                                                ": age=48, deleted=2)"),
            std::string::npos)
      << fakes::TempDir::Read(log_path);
}

// Only regular files of the master's own user are removed, even when they
// are named like the agent's log files and old enough: a FIFO, a socket, a
// link (however old its target) or another user's file stays.
TEST_F(AgentLogFileTest, NightlyCleaningRemovesOnlyRegularFilesOfItsOwnUser) {
  fakes::TempDir logs;
  fakes::TempDir elsewhere;
  ASSERT_TRUE(Load("log_dir = " + logs.path().string() + "\nlog_max_age = 48"));
  CloseLogStream();
  const auto old = clock_.WallNow() - hours(49);
  struct Entry {
    const char* name;
    std::function<void(const std::string& path)> make;
    bool removed;
  };
  const std::string target = elsewhere.Write("target.log", "x");
  SetMtime(target, old);
  // Giving a file to another owner needs root, so without root the fourth entry is an own file and
  // is expected to be removed.
  const bool root = ::geteuid() == 0;
  const Entry entries[] = {
      {"agent_20261201.log", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       false},
      {"agent_20261202.log",
       [](const std::string& p) {
         // Binding creates the socket file at the path; the descriptor is closed when the lambda
         // returns, and the socket file stays.
         platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(p.size(), sizeof addr.sun_path);
         // size() + 1 copies the terminating NUL, which the length check above leaves room for.
         std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
         ASSERT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
       },
       false},
      {"agent_20261203.log",
       [&](const std::string& p) { std::filesystem::create_symlink(target, p); }, false},
      {"agent_20261204.log",
       [&](const std::string& p) {
         std::ofstream(p) << "x";
         // Only root can give a file away; elsewhere the case is a file of
         // the master's own user like the next.
         if (root) ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
       },
       !root},
      {"agent_20261205.log", [](const std::string& p) { std::ofstream(p) << "x"; }, true},
  };
  for (const Entry& e : entries) {
    SCOPED_TRACE(e.name);
    e.make(logs.File(e.name));
    SetMtime(logs.File(e.name), old);
  }

  std::string log_path = dir_.File("process.log");
  ASSERT_TRUE(common::OpenProcessLogFile(log_path).ok());
  OnDayChanged();
  common::CloseProcessLogFile();
  for (const Entry& e : entries) {
    std::error_code ec;
    // symlink_status checks the entry itself rather than a link's target; the error_code keeps a
    // missing entry from throwing.
    EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(logs.File(e.name), ec)),
              !e.removed)
        << e.name;
  }
  // The link's target, also old, must survive: cleaning does not follow links.
  EXPECT_TRUE(std::filesystem::exists(target));
}

TEST_F(AgentLogFileTest, CleaningAMissingDirectoryIsSilent) {
  std::string log_path = dir_.File("process.log");
  ASSERT_TRUE(common::OpenProcessLogFile(log_path).ok());
  // A missing directory, an empty directory name and an empty pattern must each leave the process
  // log empty, with not even a summary line.
  cleanFiles(dir_.File("missing"), "*.log", 1);
  cleanFiles("", "*.log", 1);
  cleanFiles(dir_.path().string(), "", 1);
  common::CloseProcessLogFile();
  EXPECT_EQ(fakes::TempDir::Read(log_path), "");
}

// Stand-ins for the two forwarding programs: each records its arguments one a
// line, the second also what it reads.
void WriteRecorder(const std::string& path, const std::string& record, bool readStdin) {
  // The script records its arguments one per line in a temporary file, and the final mv makes the
  // record appear only once complete, so WaitForFile never reads half of it.
  std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record + ".tmp'\n";
  if (readStdin) script += "cat >> '" + record + ".tmp'\n";
  script += "mv '" + record + ".tmp' '" + record + "'\n";
  std::ofstream(path) << script;
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

std::string WaitForFile(const std::string& path) {
  // The programs run on their own; give them up to ten seconds.
  for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i) ::usleep(10000);
  return fakes::TempDir::Read(path);
}

TEST_F(AgentLogFileTest, ForwarderGetsThePathAsOneArgument) {
  fakes::TempDir bin;
  WriteRecorder(bin.File("tail"), bin.File("tail.args"), false);
  WriteRecorder(bin.File("netcat"), bin.File("netcat.args"), true);
  // Prepending the recorder directory makes "tail" resolve to the recorder; netcat is instead
  // named by its full path under APP_DIR_ROOT.
  std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (bin.path().string() + ":" + old_path).c_str(), 1);
  ::setenv("AGENT_PY_DBG", "10.1.2.3  9999", 1);
  ::setenv("APP_DIR_ROOT", bin.path().c_str(), 1);

  // The blanks check that the log path reaches tail as a single argument; the double space in
  // AGENT_PY_DBG still yields two arguments, address and port.
  std::string log_dir = dir_.File("dir with blanks");
  testing::internal::CaptureStderr();
  bool loaded = Load("log_dir = " + log_dir);
  std::string err = testing::internal::GetCapturedStderr();
  ::setenv("PATH", old_path.c_str(), 1);
  ASSERT_TRUE(loaded);

  std::string file = log_dir + "/agent_20261213.log";
  EXPECT_NE(err.find("Log redirect to tail -f " + file + " | " + bin.path().string() +
                     "/netcat -u 10.1.2.3  9999"),
            std::string::npos)
      << err;
  EXPECT_EQ(WaitForFile(bin.File("tail.args")), "-f\n" + file + "\n");
  EXPECT_EQ(WaitForFile(bin.File("netcat.args")), "-u\n10.1.2.3\n9999\n");
}

TEST_F(AgentLogFileTest, NoForwarderWithoutBothVariables) {
  ::setenv("AGENT_PY_DBG", "127.0.0.1 9", 1);
  ::setenv("APP_DIR_ROOT", "", 1);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(Load("log_dir = " + dir_.File("logs")));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("Log redirect"), std::string::npos) << err;
}

}  // namespace
}  // namespace AppConfig
