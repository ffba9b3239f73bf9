#include "handler/run_program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/eventually.h"
#include "fakes/processes.h"
#include "fakes/temp_dir.h"
#include "platform/unique_fd.h"

namespace handler {
namespace {

struct Case {
  std::string label;
  std::string program;
  std::vector<std::string> args;
  RunLimits limits;
  bool ok;
  std::string output;  // the output, or a part of the failure's text
};

// The arguments reach the program as they are: no shell sees them.
TEST(RunProgram, RunsDirectlyWithItsArguments) {
  RunLimits small;
  small.maxOutputBytes = 1000;
  RunLimits none;
  none.timeout = std::chrono::milliseconds(0);
  const Case cases[] = {
      {"arguments verbatim",
       "/bin/echo",
       {"-m", "pip", "show", "talvoren-python"},
       {},
       true,
       "-m pip show talvoren-python\n"},
      {"no shell",
       "/bin/echo",
       {"a  b", "$(id)", ";", "`x`", "|"},
       {},
       true,
       "a  b $(id) ; `x` |\n"},
      {"name looked up in PATH", "echo", {"found"}, {}, true, "found\n"},
      {"exit status", "/bin/sh", {"-c", "echo partial; exit 3"}, {}, false, "exit status 3"},
      {"killed by a signal", "/bin/sh", {"-c", "kill -9 $$"}, {}, false, "signal: 9"},
      {"cannot start", "/nonexistent/python3", {}, {}, false, "No such file"},
      {"name not found in PATH", "talvoren-no-such-program", {}, {}, false, "No such file"},
      {"not a program", "/dev/null", {}, {}, false, "Permission denied"},
      {"output beyond the bound is dropped",
       "/bin/sh",
       {"-c", "head -c 200000 /dev/zero"},
       small,
       true,
       std::string(1000, '\0')},
      {"time-out kills it", "/bin/sh", {"-c", "sleep 30"}, none, false, "timed out after 0 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto out = RunProgram(c.program, c.args, c.limits);
    ASSERT_EQ(out.ok(), c.ok) << out.message();
    if (c.ok) {
      EXPECT_EQ(*out, c.output);
    } else {
      EXPECT_NE(out.message().find(c.output), std::string::npos) << out.message();
    }
  }
}

// Runs in the death-test child, as the way out is for the whole process: a
// program that has started one of its own runs when the programs are ended.
// Exit codes above 0 say what went wrong.
[[noreturn]] void EndProgramsWhileOneRuns(const std::string& childFile) {
  common::StatusOr<std::string> out = std::string();
  std::thread running([&] {
    out = RunProgram("/bin/sh", std::vector<std::string>{
                                    "-c", "sleep 300 & echo $! > '" + childFile + ".new'; mv '" +
                                              childFile + ".new' '" + childFile + "'; wait"});
  });
  if (!fakes::Eventually([&] { return std::filesystem::exists(childFile); })) ::_exit(3);
  std::ifstream in(childFile);
  pid_t child = 0;
  in >> child;
  EndRunningPrograms();
  running.join();
  if (out.ok() || out.message() != "signal: 9") ::_exit(4);
  if (!fakes::Eventually([&] { return !fakes::Running(child); })) ::_exit(5);
  auto after = RunProgram("/bin/echo", std::vector<std::string>{"x"});
  if (after.ok() || after.message() != "the master is stopping") ::_exit(6);
  ::_exit(0);
}

// The master's way out ends the programs it runs, with what they started,
// and starts none after: none is left running under init.
TEST(RunProgram, TheWayOutEndsTheProgramsRunningAndStartsNoMore) {
  fakes::TempDir dir;
  EXPECT_EXIT(EndProgramsWhileOneRuns(dir.File("child.pid")), ::testing::ExitedWithCode(0), "");
}

// The program gets standard input, output and error, and none of the
// master's own descriptors, close-on-exec or not: while its exec waits, and
// after, it holds no socket or file of the master's open.
TEST(RunProgram, TheProgramHoldsNoneOfTheMastersDescriptors) {
  platform::UniqueFd inherited(::open("/dev/null", O_RDONLY));  // not close-on-exec
  ASSERT_TRUE(inherited);
  auto out = RunProgram("/bin/ls", std::vector<std::string>{"/proc/self/fd"});
  ASSERT_TRUE(out.ok()) << out.message();
  // 3 is the directory ls reads.
  EXPECT_EQ(*out, "0\n1\n2\n3\n");
}

bool OurChild(pid_t pid) {
  const auto stat = fakes::StatOf(pid);
  return stat.has_value() && stat->parent == ::getpid();
}

pid_t ReadPid(const std::string& file) { return std::stoi(fakes::TempDir::Read(file)); }

// The way out only looks at the table: a start that does not return (an
// exec waiting on a hung file system, where the start waits for the exec)
// holds neither it nor the lock it takes, and a program whose start ends
// after it never runs.
TEST(RunningPrograms, TheWayOutReturnsAtOnceWhileAStartHangs) {
  fakes::TempDir dir;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> starting{false};
  ProgramSeams seams;
  seams.start = [&](const std::function<pid_t()>& fork) {
    starting = true;
    released.wait();
    return fork();
  };
  RunningPrograms table(seams);
  const std::string ran = dir.File("ran");
  common::StatusOr<std::string> out = std::string();
  std::thread running([&] {
    out = table.Run("/bin/sh", std::vector<std::string>{"-c", "touch '" + ran + "'"});
  });
  ASSERT_TRUE(fakes::Eventually([&] { return starting.load(); }));
  std::atomic<bool> ended{false};
  std::thread end([&] {
    table.EndAll();
    ended = true;
  });
  const bool returned = fakes::Eventually([&] { return ended.load(); });
  release.set_value();
  end.join();
  running.join();
  EXPECT_TRUE(returned) << "the way out waited for a start";
  EXPECT_FALSE(out.ok());
  EXPECT_EQ(out.message(), "the master is stopping");
  EXPECT_FALSE(std::filesystem::exists(ran));
}

// A program's process that has exited stays a zombie of ours while it is in
// the table, so its pid, and with it its process group's id, cannot pass to
// another process meanwhile; and every group the way out or the time-out
// kills is one whose leader is still ours. Then it is reaped.
TEST(RunningPrograms, AnExitedProgramKeepsItsPidUntilItLeavesTheTable) {
  for (const bool byTimeOut : {false, true}) {
    SCOPED_TRACE(byTimeOut ? "time-out" : "way out");
    fakes::TempDir dir;
    struct Kill {
      pid_t group;
      bool leaderOurs;
    };
    std::mutex killsLock;
    std::vector<Kill> kills;
    ProgramSeams seams;
    seams.killGroup = [&](pid_t group) {
      {
        std::scoped_lock hold(killsLock);
        kills.push_back({group, OurChild(group)});
      }
      ::kill(-group, SIGKILL);
    };
    RunningPrograms table(seams);
    RunLimits limits;
    limits.timeout = byTimeOut ? std::chrono::milliseconds(5000) : std::chrono::hours(1);
    // The leader leaves at once; what it started holds the output open.
    const std::string leaderFile = dir.File("leader");
    const std::string childFile = dir.File("child");
    const std::string script = "sleep 300 & echo $! > '" + childFile + ".new'; mv '" + childFile +
                               ".new' '" + childFile + "'; echo $$ > '" + leaderFile +
                               ".new'; mv '" + leaderFile + ".new' '" + leaderFile + "'";
    common::StatusOr<std::string> out = std::string();
    std::atomic<bool> returned{false};
    std::thread running([&] {
      out = table.Run("/bin/sh", std::vector<std::string>{"-c", script}, limits);
      returned = true;
    });
    ASSERT_TRUE(fakes::Eventually([&] { return std::filesystem::exists(leaderFile); }));
    const pid_t leader = ReadPid(leaderFile);
    const pid_t child = ReadPid(childFile);
    const bool held = fakes::Eventually([&] {
      const auto stat = fakes::StatOf(leader);
      return returned || (stat.has_value() && stat->state == 'Z');
    });
    const auto stat = fakes::StatOf(leader);
    EXPECT_TRUE(held && !returned && stat.has_value() && stat->state == 'Z' &&
                stat->parent == ::getpid())
        << "the exited leader was not held";
    if (!byTimeOut) table.EndAll();
    running.join();
    if (byTimeOut) {
      EXPECT_EQ(out.message(), "timed out after 5000 ms");
    } else {
      EXPECT_TRUE(out.ok()) << out.message();
    }
    ASSERT_EQ(kills.size(), 1u);
    EXPECT_EQ(kills[0].group, leader);
    EXPECT_TRUE(kills[0].leaderOurs);
    EXPECT_TRUE(fakes::Eventually([&] { return !fakes::Running(child); }));
    EXPECT_FALSE(OurChild(leader)) << "the leader was not reaped";
  }
}

// At the time-out the call returns even when the kill cannot take yet (an
// exec waiting without interruption on a file system); the program stays
// in the table, unreaped and counted against its bound, until it ends,
// then it is reaped on a thread of its own.
TEST(RunningPrograms, AProgramThatCannotDieYetIsReapedLaterWithoutHoldingTheCall) {
  std::atomic<pid_t> spared{0};
  ProgramSeams seams;
  seams.killGroup = [&](pid_t group) { spared = group; };
  RunningPrograms table(seams, 1);
  RunLimits limits;
  limits.timeout = std::chrono::milliseconds(1000);
  auto out = table.Run("/bin/sleep", std::vector<std::string>{"300"}, limits);
  EXPECT_EQ(out.message(), "timed out after 1000 ms");
  const pid_t leader = spared;
  ASSERT_GT(leader, 0);
  EXPECT_TRUE(fakes::Running(leader));
  EXPECT_TRUE(OurChild(leader));

  auto refused = table.Run("/bin/echo", std::vector<std::string>{"x"});
  EXPECT_EQ(refused.message(), "too many programs running (1)");

  ::kill(leader, SIGKILL);
  EXPECT_TRUE(fakes::Eventually([&] { return !OurChild(leader); })) << "never reaped";
  auto after = table.Run("/bin/echo", std::vector<std::string>{"x"});
  ASSERT_TRUE(after.ok()) << after.message();
  EXPECT_EQ(*after, "x\n");
}

}  // namespace
}  // namespace handler
