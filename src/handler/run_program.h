#pragma once

// Runs a program directly (no shell: the arguments are passed as they are),
// collects a bounded amount of its standard output and kills it when it runs
// too long, so that a program a slave named cannot hold the server reader
// thread for ever. The programs running are known process-wide, so that the
// master's way out ends them too rather than leave them to init.
//
// Any thread.

#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "base/status.h"

namespace handler {

inline constexpr std::chrono::milliseconds kProgramTimeout{10000};
inline constexpr std::size_t kMaxProgramOutputBytes = 64 * 1024;

struct RunLimits {
  // The program and everything it started are killed once this has passed.
  std::chrono::milliseconds timeout = kProgramTimeout;
  // Output beyond this is read and dropped, so the program never blocks on
  // a full pipe.
  std::size_t maxOutputBytes = kMaxProgramOutputBytes;
};

// Runs `program` (a name without "/" is looked up in the directories of
// PATH) with `args`, standard input and standard error on /dev/null, and
// returns its standard output. A program that cannot be started, ends with a
// status other than 0, ends by a signal or is killed at the time-out is a
// failure, whose text says which ("exit status 1", "timed out after 10000 ms").
common::StatusOr<std::string> RunProgram(const std::string& program,
                                         std::span<const std::string> args,
                                         const RunLimits& limits = {});

// Kills every program RunProgram is running, with whatever each started (its
// process group), and refuses to start any more ("the master is stopping"):
// the process's way out. Any thread; idempotent.
void EndRunningPrograms();

// A replaceable RunProgram, for callers that tests drive.
using ProgramRunner =
    std::function<common::StatusOr<std::string>(const std::string&, std::span<const std::string>)>;

}  // namespace handler
