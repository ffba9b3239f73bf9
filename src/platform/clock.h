#pragma once

// The process's view of time. Code that a test must be able to move through
// time takes a Clock; everything else uses SystemClock().

#include <chrono>

namespace platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall-clock time: what log lines and file names show.
  virtual std::chrono::system_clock::time_point WallNow() const = 0;
  // Monotonic time: what elapsed durations and orderings are measured on, so
  // that a step of the wall clock cannot stretch or reverse them.
  virtual std::chrono::steady_clock::time_point MonotonicNow() const = 0;
};

// The real clocks. Valid for the whole life of the process; thread-safe.
const Clock& SystemClock();

}  // namespace platform
