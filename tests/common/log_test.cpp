/*
 * Tests AgentLog, a writer that prefixes each line with the date and a local-time stamp and drops
 * a message equal to the last one written until five seconds have passed on the steady clock; the
 * next written line then carries the count of drops. The fixture points the process log at a
 * temporary file, sets the time zone and gives each test a writer on a fake clock, then reads the
 * file back. Further tests cover the debug echo to standard output, plain lines, LogRecovery, and
 * log level parsing.
 */
#include "common/log.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_clock.h"

namespace common {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Sets TZ for the life of the object and restores the previous value.
class ScopedTimeZone {
 public:
  // tzset makes the local-time functions pick up the new zone at once instead of at some later
  // call.
  explicit ScopedTimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTimeZone() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  // Empty when TZ was unset, in which case the destructor unsets it again.
  std::optional<std::string> old_;
};

// Points the process log at a file of its own and gives the test a log
// writer of its own on a fake clock, at UTC+2.
class AgentLogTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, so the template has to be a writable array.
  void SetUp() override {
    char tmpl[] = "/tmp/agent_log_test_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/process.log";
    ASSERT_TRUE(OpenProcessLogFile(path_).ok());
  }

  // DebugMode is global and is reset so that a test which turns it on does not echo into later
  // tests.
  void TearDown() override {
    CloseProcessLogFile();
    DebugMode = false;
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }

  std::string LogText() const {
    std::ifstream in(path_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Each written line without the date prefix and the time stamp: "(count) message".
  std::vector<std::string> Written() const {
    std::vector<std::string> out;
    std::istringstream in(LogText());
    std::string line;
    while (std::getline(in, line)) {
      // "](" joins the end of the stamp to the start of the count, so the kept text begins at "(".
      auto close = line.find("](");
      if (close == std::string::npos) continue;  // continuation of a message with a line break
      out.push_back(line.substr(close + 1));
    }
    return out;
  }

  // Members start in declaration order, so the zone is set before the writer exists; POSIX TZ
  // signs run west-positive, so "TST-2" is two hours ahead and 07:30 UTC shows as 09:30 +02:00.
  ScopedTimeZone tz_{"TST-2"};
  fakes::FakeClock clock_;  // 2024-05-01 07:30:00 UTC
  AgentLog log_{clock_};
  std::string dir_;
  std::string path_;
};

TEST_F(AgentLogTest, LineIsPrefixedStampedAndCounted) {
  log_.Write(AgentLogCodeDef_Agent_DiagInfo, "connected to {}:{}", "10.0.0.1", 6600);
  EXPECT_EQ(
      LogText(),
      "2024/05/01 09:30:00 [2024-05-01T09:30:00+02:00](0) [Diag] connected to 10.0.0.1:6600\n");
}

// "NST+3:30" is three and a half hours behind UTC, giving 04:00 and -03:30, and a zero offset is
// written as Z.
TEST_F(AgentLogTest, StampShowsTheLocalOffset) {
  struct Case {
    const char* tz;
    const char* line;
  } cases[] = {
      {"UTC0", "2024/05/01 07:30:00 [2024-05-01T07:30:00Z](0) m\n"},
      {"NST+3:30", "2024/05/01 04:00:00 [2024-05-01T04:00:00-03:30](0) m\n"},
      {"XYZ-5:45", "2024/05/01 13:15:00 [2024-05-01T13:15:00+05:45](0) m\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTimeZone tz(c.tz);
    // The file is emptied and a fresh writer is made for each zone, so no remembered message
    // suppresses "m".
    ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
    AgentLog fresh(clock_);
    fresh.Deduplicate("m");
    EXPECT_EQ(LogText(), c.line);
  }
}

// Nothing has been written yet, so the empty message is written; the second empty one matches it
// and is dropped.
TEST_F(AgentLogTest, FirstMessageIsWrittenEvenWhenEmpty) {
  log_.Deduplicate("");
  log_.Deduplicate("");
  EXPECT_EQ(LogText(), "2024/05/01 09:30:00 [2024-05-01T09:30:00+02:00](0) \n");
}

// Exactly five seconds is enough to write again, while one nanosecond less is not.
TEST_F(AgentLogTest, RepeatIsDroppedForFiveSeconds) {
  struct Case {
    nanoseconds after;
    bool written;
  } cases[] = {
      {nanoseconds(0), false}, {milliseconds(4900), false}, {nanoseconds(4'999'999'999), false},
      {seconds(5), true},      {milliseconds(5100), true},  {std::chrono::hours(24), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.after.count());
    AgentLog fresh(clock_);
    ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
    fresh.Deduplicate("same");
    clock_.Advance(c.after);
    fresh.Deduplicate("same");
    std::vector<std::string> want = {"(0) same"};
    if (c.written) want.push_back("(0) same");
    EXPECT_EQ(Written(), want);
  }
}

// Calls at seconds 0 to 12 write at 0, at 5 with the 4 drops from seconds 1 to 4, and at 10 with
// the 4 from 6 to 9; the drops at 11 and 12 are still unreported.
TEST_F(AgentLogTest, SteadyRepeatIsWrittenEveryFiveSecondsWithItsCount) {
  for (int second = 0; second <= 12; ++second) {
    log_.Deduplicate("tick");
    clock_.Advance(seconds(1));
  }
  EXPECT_EQ(Written(), (std::vector<std::string>{"(0) tick", "(4) tick", "(4) tick"}));
}

// Only the last written message is compared, so B goes out with the two dropped As, and each later
// switch is written with a count of 0.
TEST_F(AgentLogTest, OnlyTheLastWrittenMessageIsSuppressed) {
  log_.Deduplicate("A");
  log_.Deduplicate("A");
  log_.Deduplicate("A");
  log_.Deduplicate("B");  // carries the two dropped repeats of A
  log_.Deduplicate("A");
  log_.Deduplicate("B");
  log_.Deduplicate("A");
  EXPECT_EQ(Written(), (std::vector<std::string>{"(0) A", "(2) B", "(0) A", "(0) B", "(0) A"}));
}

// The wall clock moving back an hour has no effect: five steady seconds alone decide that A is
// written again.
TEST_F(AgentLogTest, WallClockStepDoesNotStretchSuppression) {
  log_.Deduplicate("A");
  clock_.SetWall(clock_.WallNow() - std::chrono::hours(1));
  clock_.Advance(seconds(5));
  log_.Deduplicate("A");
  EXPECT_EQ(Written(), (std::vector<std::string>{"(0) A", "(0) A"}));
}

// Echoed lines carry the stamp but not the date prefix, and the repeated "down" is dropped from
// standard output as well as from the file.
TEST_F(AgentLogTest, DebugModeEchoesOnlyWrittenLines) {
  DebugMode = true;
  testing::internal::CaptureStdout();
  log_.Write(AgentLogCodeDef_Comp_NetManager, "down");
  log_.Write(AgentLogCodeDef_Comp_NetManager, "down");
  log_.Deduplicate(fmt::format("up {}", 1));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "[2024-05-01T09:30:00+02:00] [COM001] down\n"
            "[2024-05-01T09:30:00+02:00] up 1\n");
}

// The fake clock never advances, so of the 4000 "busy" calls only the first is written and the
// other 3999 are counted on "done".
TEST_F(AgentLogTest, ConcurrentWritersLoseNoCount) {
  constexpr int kThreads = 8;
  constexpr int kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this] {
      for (int i = 0; i < kEach; ++i) log_.Deduplicate("busy");
    });
  }
  for (auto& t : threads) t.join();
  log_.Deduplicate("done");
  EXPECT_EQ(Written(), (std::vector<std::string>{
                           "(0) busy", "(" + std::to_string(kThreads * kEach - 1) + ") done"}));
}

// Plain lines get the date prefix with no stamp or count, and a text that already ends in a line
// break does not get a second one.
TEST_F(AgentLogTest, ProcessLogLineHasPrefixAndOneLineBreak) {
  struct Case {
    const char* text;
    const char* line;
  } cases[] = {
      {"agent stop", "2024/05/01 09:30:00 agent stop\n"},
      {"got SIGTERM\n", "2024/05/01 09:30:00 got SIGTERM\n"},
      {"", "2024/05/01 09:30:00 \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(::truncate(path_.c_str(), 0), 0);
    log_.Plain(c.text);
    EXPECT_EQ(LogText(), c.line);
  }
}

// A thrown std::exception is logged with its message and any other thrown value as "unknown
// exception"; both go through the process writer.
TEST_F(AgentLogTest, RecoveryLogsTheFaultAndCarriesOn) {
  int reached = 0;
  testing::internal::CaptureStderr();
  LogRecovery("collectHost", [&] {
    ++reached;
    throw std::runtime_error("no such file");
  });
  LogRecovery("collectGc", [] { throw 42; });
  std::string err = testing::internal::GetCapturedStderr();

  EXPECT_EQ(reached, 1);
  // The process's own writer, on the real clock: compare without the stamps.
  EXPECT_EQ(Written(),
            (std::vector<std::string>{"(0) [Diag] (recover) collectHost Failed: no such file",
                                      "(0) [Diag] (recover) collectGc Failed: unknown exception"}));
  // The message is followed by an empty line.
  EXPECT_NE(LogText().find("Failed: no such file\n\n"), std::string::npos);
  // The stack goes to standard error, not to the log.
  EXPECT_NE(err.find("(recover) collectHost stack:"), std::string::npos);
  EXPECT_NE(err.find("(recover) collectGc stack:"), std::string::npos);
  EXPECT_EQ(LogText().find("stack"), std::string::npos);
}

TEST_F(AgentLogTest, RecoveryWithoutFaultDoesNothing) {
  int ran = 0;
  LogRecovery("quiet", [&] { ++ran; });
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(LogText(), "");
}

// TRACE in any case, once surrounding whitespace is trimmed, gives 5; an optionally signed decimal
// that fits int32 gives its value; any other text, including 2147483648, gives 1.
TEST(GetLogLevel, ReadsTraceOrADecimalNumber) {
  struct Case {
    const char* text;
    std::int32_t level;
  } cases[] = {
      {"TRACE", 5},
      {"  trace \t", 5},
      {"Trace\n", 5},
      {"3", 3},
      {" 7 ", 7},
      {"-2", -2},
      {"+4", 4},
      {"0", 0},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
      {"2147483648", 1},
      {"debug", 1},
      {"", 1},
      {"   ", 1},
      {"+", 1},
      {"-", 1},
      {"+-4", 1},
      {"5x", 1},
      {"0x5", 1},
      {"tr ace", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    EXPECT_EQ(GetLogLevel(c.text), c.level);
  }
}

// True when the asked level is at or below the current LogLevel, with Error below Trace; the
// global is restored at the end.
TEST(IsLogLevel, ComparesWithTheCurrentLevel) {
  std::int32_t saved = LogLevel;
  LogLevel = LogLevelTrace;
  EXPECT_TRUE(IsLogLevel(LogLevelTrace));
  EXPECT_TRUE(IsLogLevel(LogLevelError));
  EXPECT_FALSE(IsLogLevel(LogLevelTrace + 1));
  LogLevel = LogLevelError;
  EXPECT_FALSE(IsLogLevel(LogLevelTrace));
  LogLevel = saved;
}

}  // namespace
}  // namespace common
