#include "handler/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "platform/unique_fd.h"

extern char** environ;

namespace handler {

namespace {

using Steady = std::chrono::steady_clock;

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// The process groups of the programs running, so that the way out can end
// them. A group stays in the table until RunProgram returns, since what the
// program started may outlive it: its group id stays in use as long as any
// of them runs.
class RunningPrograms {
 public:
  static RunningPrograms& Get() {
    // Never destroyed: a reader thread may still run a program at exit.
    static RunningPrograms& running = *new RunningPrograms;
    return running;
  }

  // Spawns under the lock, so that EndAll either finds the new group or
  // has refused it.
  template <typename Spawn>
  int Start(Spawn spawn, pid_t& pid) {
    std::scoped_lock lock(lock_);
    if (ended_) return ESHUTDOWN;
    int rc = spawn();
    if (rc == 0) groups_.insert(pid);
    return rc;
  }

  void Forget(pid_t pid) {
    std::scoped_lock lock(lock_);
    groups_.erase(pid);
  }

  void EndAll() {
    std::scoped_lock lock(lock_);
    ended_ = true;
    for (pid_t group : groups_) ::kill(-group, SIGKILL);
  }

 private:
  std::mutex lock_;
  std::unordered_set<pid_t> groups_;  // under lock_
  bool ended_ = false;                // under lock_
};

// The child's end: reaped, or an error text.
common::Status StatusOfExit(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return common::Status::Ok();
    return common::Status::Errorf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return common::Status::Errorf("signal: {}", WTERMSIG(status));
  return common::Status::Error("ended abnormally");
}

// Waits without bound for a child that was just killed: SIGKILL cannot be
// ignored, so this returns promptly.
void ReapKilled(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

common::StatusOr<std::string> RunProgram(const std::string& program,
                                         std::span<const std::string> args,
                                         const RunLimits& limits) {
  const auto deadline = Steady::now() + limits.timeout;

  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    return common::Status::Errorf("pipe: {}", std::strerror(errno));
  }
  platform::UniqueFd readEnd(pipeFds[0]);
  platform::UniqueFd writeEnd(pipeFds[1]);

  SpawnSetup setup;
  ::posix_spawn_file_actions_addopen(&setup.actions_, 0, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&setup.actions_, writeEnd.get(), 1);
  ::posix_spawn_file_actions_addopen(&setup.actions_, 2, "/dev/null", O_WRONLY, 0);
  // A process group of its own, so that the time-out kills whatever it
  // started too; signals as a fresh program expects them.
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  ::posix_spawnattr_setpgroup(&setup.attr_, 0);
  ::posix_spawnattr_setsigmask(&setup.attr_, &none);
  ::posix_spawnattr_setsigdefault(&setup.attr_, &defaults);
  ::posix_spawnattr_setflags(
      &setup.attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  RunningPrograms& running = RunningPrograms::Get();
  pid_t pid = 0;
  int rc = running.Start(
      [&] {
        return ::posix_spawnp(&pid, program.c_str(), &setup.actions_, &setup.attr_, argv.data(),
                              environ);
      },
      pid);
  writeEnd.reset();
  if (rc == ESHUTDOWN) return common::Status::Error("the master is stopping");
  if (rc != 0) return common::Status::Error(std::strerror(rc));
  struct Forget {
    RunningPrograms& running;
    pid_t pid;
    ~Forget() { running.Forget(pid); }
  } forget{running, pid};

  // Through syscall(): glibc 2.36 declares pidfd_open without C linkage for
  // C++. Absent on kernels before 5.3; the loop then looks every 10 ms.
  platform::UniqueFd exitFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  std::string output;
  std::optional<int> exitStatus;
  char chunk[16384];
  while (readEnd || !exitStatus) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) {
      ::kill(-pid, SIGKILL);
      if (!exitStatus) {
        ::kill(pid, SIGKILL);
        ReapKilled(pid);
      }
      return common::Status::Errorf("timed out after {} ms", limits.timeout.count());
    }
    struct pollfd fds[2];
    nfds_t count = 0;
    if (readEnd) fds[count++] = {readEnd.get(), POLLIN, 0};
    bool watchExit = !exitStatus && exitFd;
    if (watchExit) fds[count++] = {exitFd.get(), POLLIN, 0};
    // Without a pidfd, look at the child again every 10 ms once its output
    // has ended.
    int wait = static_cast<int>(std::min<std::int64_t>(left.count(), 10000));
    if (!exitStatus && !exitFd && !readEnd) wait = std::min(wait, 10);
    int ready = ::poll(fds, count, wait);
    if (ready < 0 && errno != EINTR) {
      ::kill(-pid, SIGKILL);
      if (!exitStatus) ReapKilled(pid);
      return common::Status::Errorf("poll: {}", std::strerror(errno));
    }
    if (readEnd && ready > 0 && fds[0].revents != 0) {
      ssize_t n = ::read(readEnd.get(), chunk, sizeof chunk);
      if (n > 0) {
        std::size_t keep =
            std::min(static_cast<std::size_t>(n), limits.maxOutputBytes - output.size());
        output.append(chunk, keep);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        readEnd.reset();
      }
    }
    if (!exitStatus) {
      int status = 0;
      pid_t got = ::waitpid(pid, &status, WNOHANG);
      if (got == pid) {
        exitStatus = status;
      } else if (got < 0 && errno != EINTR) {
        return common::Status::Errorf("wait: {}", std::strerror(errno));
      }
    }
  }
  common::Status ended = StatusOfExit(*exitStatus);
  if (!ended.ok()) return ended;
  return output;
}

void EndRunningPrograms() { RunningPrograms::Get().EndAll(); }

}  // namespace handler
