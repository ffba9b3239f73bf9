#include "handler/run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "common/log.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace handler {

namespace {

using Steady = std::chrono::steady_clock;

// Where the child keeps the two pipes of its start; everything from
// kFirstFreeFd on is closed, so the child holds none of the master's
// descriptors even while its exec waits.
constexpr int kReportFd = 3;
constexpr int kGoFd = 4;
constexpr int kFirstFreeFd = 5;

// Everything the child needs, made before the fork: after it the child may
// only make async-signal-safe calls (another thread may have held the
// allocator's lock at the fork).
struct ChildPlan {
  std::vector<const char*> paths;  // tried in order, as execvp does
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int devNull = -1;  // all four at kFirstFreeFd or above, so that placing
  int output = -1;   // one never overwrites another
  int report = -1;
  int go = -1;
  int fdLimit = 0;  // where closing descriptors one by one stops
  sigset_t noSignals;
};

[[noreturn]] void ReportAndExit(int fd, int error) {
  (void)!::write(fd, &error, sizeof error);
  ::_exit(127);
}

// The child: into a process group of its own, descriptors in place, then it
// waits until the parent has entered it in the table (or the parent has
// gone: end of file), and execs. A failed exec reports its errno through the
// close-on-exec report pipe, which a successful one closes.
[[noreturn]] void ExecChild(const ChildPlan& plan) {
  ::setpgid(0, 0);
  if (::dup2(plan.devNull, STDIN_FILENO) < 0 || ::dup2(plan.output, STDOUT_FILENO) < 0 ||
      ::dup2(plan.devNull, STDERR_FILENO) < 0 || ::dup3(plan.report, kReportFd, O_CLOEXEC) < 0) {
    ReportAndExit(plan.report, errno);
  }
  if (::dup3(plan.go, kGoFd, O_CLOEXEC) < 0) ReportAndExit(kReportFd, errno);
  if (::syscall(SYS_close_range, kFirstFreeFd, ~0U, 0) != 0) {
    for (int fd = kFirstFreeFd; fd < plan.fdLimit; ++fd) ::close(fd);
  }
  // The master ignores SIGPIPE and routes SIGINT and SIGTERM; a program
  // expects them as a fresh process has them.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  for (int signo : {SIGPIPE, SIGINT, SIGTERM}) ::sigaction(signo, &byDefault, nullptr);
  char go = 0;
  ssize_t n;
  while ((n = ::read(kGoFd, &go, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1) ::_exit(127);
  ::close(kGoFd);
  ::sigprocmask(SIG_SETMASK, &plan.noSignals, nullptr);
  int error = ENOENT;
  bool denied = false;
  for (const char* path : plan.paths) {
    ::execve(path, plan.argv, plan.envp);
    error = errno;
    if (error == EACCES) {
      denied = true;
    } else if (error != ENOENT && error != ENOTDIR && error != ESTALE && error != ENODEV &&
               error != ETIMEDOUT) {
      ReportAndExit(kReportFd, error);
    }
  }
  ReportAndExit(kReportFd, denied ? EACCES : error);
}

// What execvp would try for `program`: the name itself when it holds a "/",
// else each directory of PATH (an empty one being the current directory).
std::vector<std::string> ExecPaths(const std::string& program) {
  if (program.empty()) return {};
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/bin:/usr/bin";
  std::vector<std::string> paths;
  while (true) {
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    paths.push_back(dir.empty() ? program : std::string(dir) + "/" + program);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return paths;
}

// `fd` at kFirstFreeFd or above, close-on-exec.
common::StatusOr<platform::UniqueFd> AboveStandardFds(platform::UniqueFd fd) {
  if (fd.get() >= kFirstFreeFd) return fd;
  int moved = ::fcntl(fd.get(), F_DUPFD_CLOEXEC, kFirstFreeFd);
  if (moved < 0) return common::Status::Errorf("fcntl: {}", std::strerror(errno));
  return platform::UniqueFd(moved);
}

struct Pipe {
  platform::UniqueFd read;
  platform::UniqueFd write;
};

common::StatusOr<Pipe> MakePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return common::Status::Errorf("pipe: {}", std::strerror(errno));
  return Pipe{platform::UniqueFd(fds[0]), platform::UniqueFd(fds[1])};
}

int DescriptorLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 1 << 16;
  return static_cast<int>(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
}

// The child's end, from waitid: success or an error text.
common::Status StatusOfExit(const siginfo_t& info) {
  switch (info.si_code) {
    case CLD_EXITED:
      if (info.si_status == 0) return common::Status::Ok();
      return common::Status::Errorf("exit status {}", info.si_status);
    case CLD_KILLED:
    case CLD_DUMPED:
      return common::Status::Errorf("signal: {}", info.si_status);
    default:
      return common::Status::Error("ended abnormally");
  }
}

}  // namespace

struct RunningPrograms::State {
  State(ProgramSeams s, std::size_t max) : seams(std::move(s)), maxPrograms(max) {}

  void KillGroup(pid_t group) {
    if (seams.killGroup) {
      seams.killGroup(group);
    } else {
      ::kill(-group, SIGKILL);
    }
  }

  // The program's process has exited (a zombie): out of the table first,
  // then reaped, so that no kill of the table ever meets its pid after it
  // was freed.
  void Leave(pid_t pid) {
    {
      std::scoped_lock hold(lock);
      groups.erase(pid);
    }
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }

  // Waits, on a thread of its own, for a killed program that could not end
  // yet, then takes it out of the table and reaps it.
  static void ReapLater(const std::shared_ptr<State>& state, pid_t pid) {
    try {
      // Detached: the reaper of an outside process, which may only end with
      // the master; it holds the table's state, not the caller's frame.
      std::thread([state, pid] {
        common::LogRecovery("ReapProgram", [&] {
          siginfo_t info{};
          while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
          }
          state->Leave(pid);
        });
      }).detach();
    } catch (const std::system_error& e) {
      // It stays in the table, killed, holding its pid: a slot lost, no more.
      common::WriteAgentLog(common::AgentLogCodeDef_Agent_DiagInfo, "program {} left unreaped: {}",
                            pid, e.what());
    }
  }

  const ProgramSeams seams;
  const std::size_t maxPrograms;
  std::mutex lock;
  std::unordered_set<pid_t> groups;  // under lock: unreaped leaders, each its group's id
  std::size_t starting = 0;          // under lock: starts under way, not yet in groups
  bool ended = false;                // under lock
};

RunningPrograms& RunningPrograms::Process() {
  static RunningPrograms& running = *new RunningPrograms;
  return running;
}

RunningPrograms::RunningPrograms(ProgramSeams seams, std::size_t maxPrograms)
    : state_(std::make_shared<State>(std::move(seams), maxPrograms)) {}

RunningPrograms::~RunningPrograms() = default;

void RunningPrograms::EndAll() {
  State& state = *state_;
  std::scoped_lock hold(state.lock);
  state.ended = true;
  for (pid_t group : state.groups) state.KillGroup(group);
}

common::StatusOr<std::string> RunningPrograms::Run(const std::string& program,
                                                   std::span<const std::string> args,
                                                   const RunLimits& limits) {
  const auto deadline = Steady::now() + limits.timeout;
  State& state = *state_;
  {
    std::scoped_lock hold(state.lock);
    if (state.ended) return common::Status::Error("the master is stopping");
    if (state.groups.size() + state.starting >= state.maxPrograms) {
      return common::Status::Errorf("too many programs running ({})", state.maxPrograms);
    }
    ++state.starting;
  }
  // Until the child is in the table or known not to exist.
  struct Reservation {
    State& state;
    bool held = true;
    void Release() {
      if (!held) return;
      std::scoped_lock hold(state.lock);
      --state.starting;
      held = false;
    }
    ~Reservation() { Release(); }
  } reservation{state};

  auto output = MakePipe();
  if (!output.ok()) return output.status();
  auto report = MakePipe();
  if (!report.ok()) return report.status();
  auto go = MakePipe();
  if (!go.ok()) return go.status();
  platform::UniqueFd devNullFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNullFd) return common::Status::Errorf("open /dev/null: {}", std::strerror(errno));
  auto devNull = AboveStandardFds(std::move(devNullFd));
  if (!devNull.ok()) return devNull.status();
  auto outputWrite = AboveStandardFds(std::move(output->write));
  if (!outputWrite.ok()) return outputWrite.status();
  auto reportWrite = AboveStandardFds(std::move(report->write));
  if (!reportWrite.ok()) return reportWrite.status();
  auto goRead = AboveStandardFds(std::move(go->read));
  if (!goRead.ok()) return goRead.status();

  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const std::vector<std::string> paths = ExecPaths(program);
  ChildPlan plan;
  for (const std::string& path : paths) plan.paths.push_back(path.c_str());
  plan.argv = argv.data();
  plan.envp = environ;
  plan.devNull = devNull->get();
  plan.output = outputWrite->get();
  plan.report = reportWrite->get();
  plan.go = goRead->get();
  plan.fdLimit = DescriptorLimit();
  sigemptyset(&plan.noSignals);

  // No handler of the master may run in the child: it starts with every
  // signal blocked, and unblocks them just before its exec.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  const std::function<pid_t()> fork = [&plan] {
    const pid_t pid = ::fork();
    if (pid == 0) ExecChild(plan);
    return pid;
  };
  const pid_t pid = state.seams.start ? state.seams.start(fork) : fork();
  const int forkError = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  devNull->reset();
  outputWrite->reset();
  reportWrite->reset();
  goRead->reset();
  if (pid < 0) return common::Status::Errorf("fork: {}", std::strerror(forkError));

  // The child does the same first thing; whichever comes first makes the
  // group, before the pid can be entered in the table.
  ::setpgid(pid, pid);
  bool stopping = false;
  {
    std::scoped_lock hold(state.lock);
    stopping = state.ended;
    if (!stopping) state.groups.insert(pid);
  }
  reservation.Release();
  // Kills the program's group and gives the process to whoever reaps it:
  // this thread when it has exited, a reaper of its own when it cannot die
  // yet (an exec waiting on a hung file system).
  auto abandon = [&](bool exited, common::Status why) -> common::StatusOr<std::string> {
    state.KillGroup(pid);
    if (exited) {
      state.Leave(pid);
    } else {
      State::ReapLater(state_, pid);
    }
    return why;
  };
  if (stopping) {
    // The child never execs: it was waiting to be told to.
    go->write.reset();
    return abandon(false, common::Status::Error("the master is stopping"));
  }
  if (Steady::now() >= deadline) {
    go->write.reset();
    return abandon(false, common::Status::Errorf("timed out after {} ms", limits.timeout.count()));
  }
  const char goByte = 1;
  (void)!::write(go->write.get(), &goByte, 1);
  go->write.reset();

  // Through syscall(): glibc 2.36 declares pidfd_open without C linkage for
  // C++. Absent on kernels before 5.3; the loop then looks every 10 ms.
  platform::UniqueFd exitFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  platform::UniqueFd& outputRead = output->read;
  platform::UniqueFd& reportRead = report->read;
  std::string out;
  int execError = 0;
  bool exited = false;
  siginfo_t info{};
  char chunk[16384];
  while (outputRead || reportRead || !exited) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
    if (left.count() <= 0) {
      return abandon(exited,
                     common::Status::Errorf("timed out after {} ms", limits.timeout.count()));
    }
    struct pollfd fds[3];
    nfds_t count = 0;
    int outputAt = -1, reportAt = -1;
    if (outputRead) {
      outputAt = static_cast<int>(count);
      fds[count++] = {outputRead.get(), POLLIN, 0};
    }
    if (reportRead) {
      reportAt = static_cast<int>(count);
      fds[count++] = {reportRead.get(), POLLIN, 0};
    }
    if (!exited && exitFd) fds[count++] = {exitFd.get(), POLLIN, 0};
    int wait = static_cast<int>(std::min<std::int64_t>(left.count(), 10000));
    if (!exited && !exitFd) wait = std::min(wait, 10);
    int ready = ::poll(fds, count, wait);
    if (ready < 0 && errno != EINTR) {
      return abandon(exited, common::Status::Errorf("poll: {}", std::strerror(errno)));
    }
    if (ready > 0 && outputAt >= 0 && fds[outputAt].revents != 0) {
      ssize_t n = ::read(outputRead.get(), chunk, sizeof chunk);
      if (n > 0) {
        std::size_t keep =
            std::min(static_cast<std::size_t>(n), limits.maxOutputBytes - out.size());
        out.append(chunk, keep);
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        outputRead.reset();
      }
    }
    if (ready > 0 && reportAt >= 0 && fds[reportAt].revents != 0) {
      int error = 0;
      ssize_t n = ::read(reportRead.get(), &error, sizeof error);
      if (n == static_cast<ssize_t>(sizeof error)) {
        execError = error;
      } else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) {
        reportRead.reset();
      }
    }
    if (!exited) {
      // WNOWAIT: seen, not reaped; the pid stays the program's until it
      // leaves the table.
      siginfo_t seen{};
      if (::waitid(P_PID, pid, &seen, WEXITED | WNOHANG | WNOWAIT) == 0) {
        if (seen.si_pid == pid) {
          exited = true;
          info = seen;
        }
      } else if (errno != EINTR) {
        return abandon(false, common::Status::Errorf("wait: {}", std::strerror(errno)));
      }
    }
  }
  state.Leave(pid);
  if (execError != 0) return common::Status::Error(std::strerror(execError));
  common::Status ended = StatusOfExit(info);
  if (!ended.ok()) return ended;
  return out;
}

common::StatusOr<std::string> RunProgram(const std::string& program,
                                         std::span<const std::string> args,
                                         const RunLimits& limits) {
  return RunningPrograms::Process().Run(program, args, limits);
}

void EndRunningPrograms() { RunningPrograms::Process().EndAll(); }

}  // namespace handler
