#include "fakes/hung_open_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "fakes/eventually.h"
#include "fakes/processes.h"

namespace fakes {
namespace {

// The scheduler state letter of a process ('S', 'D', 'Z', ...), or '?' once
// it is gone.
char State(pid_t pid) {
  const auto stat = StatOf(pid);
  return stat.has_value() ? stat->state : '?';
}

// A shell that execs `file`. The shell is what the test waits on: spawning
// `file` directly would block in posix_spawn until the exec ends. Its
// standard streams go to /dev/null, so that should it outlive a failed test
// it cannot hold the test runner's pipes open.
pid_t SpawnExec(const std::string& file) {
  std::string sh = "/bin/sh", flag = "-c", script = "exec \"$0\"", arg0 = file;
  char* argv[] = {sh.data(), flag.data(), script.data(), arg0.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_RDWR, 0);
  }
  pid_t pid = -1;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// Reaps the child, if the test has not, once the file system (declared
// after it, so gone first) has let it go.
struct Reaper {
  pid_t pid = -1;
  bool reaped = false;
  bool TryReap(int* status) {
    if (!reaped) reaped = ::waitpid(pid, status, WNOHANG) == pid;
    return reaped;
  }
  ~Reaper() {
    if (pid <= 0 || reaped) return;
    ::kill(pid, SIGKILL);
    int status = 0;
    fakes::Eventually([&] { return TryReap(&status); });
  }
};

TEST(HungOpenFs, ExecOfTheInterpreterHangsBeyondSigkillUntilTheFileSystemGoes) {
  Reaper child;
  std::optional<HungOpenFs> fs(std::in_place);
  if (fs->unsupported()) GTEST_SKIP() << fs->skipReason();
  ASSERT_TRUE(fs->mounted()) << fs->skipReason();

  child.pid = SpawnExec(fs->interpreter());
  ASSERT_GT(child.pid, 0);
  ASSERT_TRUE(fakes::Eventually([&] {
    const std::vector<pid_t> opens = fs->OpenRequests();
    return std::find(opens.begin(), opens.end(), child.pid) != opens.end();
  })) << "no open request from the shell that execs "
      << fs->interpreter();

  // A fatal signal turns the wait for the answer into one that nothing but
  // the answer, or the connection's end, can finish.
  ASSERT_EQ(::kill(child.pid, SIGKILL), 0);
  ASSERT_TRUE(fakes::Eventually([&] { return State(child.pid) == 'D'; }))
      << "state " << State(child.pid);
  int status = 0;
  EXPECT_FALSE(child.TryReap(&status)) << "the killed process ended while its open was pending";

  fs.reset();
  ASSERT_TRUE(fakes::Eventually([&] { return child.TryReap(&status); }))
      << "still in state " << State(child.pid) << " after the file system went";
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "wait status " << status;
}

}  // namespace
}  // namespace fakes
