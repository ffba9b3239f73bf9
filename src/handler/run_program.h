#pragma once

// Runs a program directly (no shell: the arguments are passed as they are),
// collects a bounded amount of its standard output and kills it when it runs
// too long, so that a program a slave named cannot hold the server reader
// thread for ever. The programs running are known process-wide, so that the
// master's way out ends them too rather than leave them to init.
//
// Any thread.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "base/status.h"

namespace handler {

inline constexpr std::chrono::milliseconds kProgramTimeout{10000};
inline constexpr std::size_t kMaxProgramOutputBytes = 64 * 1024;
// Programs in a table at once: those running, and those killed that cannot
// end yet (an exec waiting on a hung file system) and are reaped later.
inline constexpr std::size_t kMaxRunningPrograms = 16;

struct RunLimits {
  // The program and everything it started are killed once this has passed
  // since the call, however long its start takes.
  std::chrono::milliseconds timeout = kProgramTimeout;
  // Output beyond this is read and dropped, so the program never blocks on
  // a full pipe.
  std::size_t maxOutputBytes = kMaxProgramOutputBytes;
};

// Where tests step in. Empty members do the real thing.
struct ProgramSeams {
  // Runs `fork`, which starts the program's process (in a process group of
  // its own, waiting to be told to exec) and returns its pid, or -1 with
  // errno set. A test wraps it to hold the start.
  std::function<pid_t(const std::function<pid_t()>& fork)> start;
  // Sends SIGKILL to the process group `group`.
  std::function<void(pid_t group)> killGroup;
};

// A table of the programs running, with the process group of each. A
// program's process is not reaped before it leaves the table: an exited
// one stays a zombie, which keeps its pid and so its group id from any other
// process, so a kill of the group reaches only what the program started.
// Nothing here waits under the table's lock: EndAll takes it only to look.
class RunningPrograms {
 public:
  // The table the master's commands use and its way out ends. Never
  // destroyed: a reader thread may still run a program at exit.
  static RunningPrograms& Process();

  explicit RunningPrograms(ProgramSeams seams = {}, std::size_t maxPrograms = kMaxRunningPrograms);
  // A program killed at its time-out that has not ended yet keeps what it
  // needs alive until its reaper is done.
  ~RunningPrograms();
  RunningPrograms(const RunningPrograms&) = delete;
  RunningPrograms& operator=(const RunningPrograms&) = delete;

  // Runs `program` (a name without "/" is looked up in the directories of
  // PATH) with `args`, standard input and standard error on /dev/null and
  // no other descriptor of the master, and returns its standard output. A
  // program that cannot be started, ends with a status other than 0, ends
  // by a signal or is killed at the time-out is a failure, whose text says
  // which ("exit status 1", "timed out after 10000 ms", "the master is
  // stopping", "too many programs running (16)"). At the time-out the call
  // returns whether or not the program could die yet; one that could not is
  // reaped later, on a thread of its own.
  common::StatusOr<std::string> Run(const std::string& program, std::span<const std::string> args,
                                    const RunLimits& limits = {});

  // Kills every program in the table, with whatever each started (its
  // process group), and refuses to start any more ("the master is
  // stopping"). Returns at once, whatever a start under way is doing. Any
  // thread; idempotent.
  void EndAll();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// RunningPrograms::Process().Run(...).
common::StatusOr<std::string> RunProgram(const std::string& program,
                                         std::span<const std::string> args,
                                         const RunLimits& limits = {});

// RunningPrograms::Process().EndAll(): the process's way out.
void EndRunningPrograms();

// A replaceable RunProgram, for callers that tests drive.
using ProgramRunner =
    std::function<common::StatusOr<std::string>(const std::string&, std::span<const std::string>)>;

}  // namespace handler
