#include "handler/run_program.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/eventually.h"
#include "fakes/processes.h"
#include "fakes/temp_dir.h"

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

}  // namespace
}  // namespace handler
