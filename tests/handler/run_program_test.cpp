#include "handler/run_program.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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

}  // namespace
}  // namespace handler
