#pragma once

// A clock that stands still until the test moves it. Advance() moves the
// wall and the monotonic time together; SetWall() steps only the wall clock,
// as an operator or NTP would.

#include <atomic>
#include <chrono>

#include "platform/clock.h"

namespace fakes {

class FakeClock final : public platform::Clock {
 public:
  // Starts at the given wall time (default: 2024-05-01 07:30:00 UTC) and an
  // arbitrary monotonic time.
  explicit FakeClock(std::chrono::system_clock::time_point wall =
                         std::chrono::system_clock::time_point(std::chrono::seconds(1714548600)))
      : wall_(wall.time_since_epoch().count()),
        mono_(std::chrono::steady_clock::duration(std::chrono::hours(1)).count()) {}

  std::chrono::system_clock::time_point WallNow() const override {
    return std::chrono::system_clock::time_point(std::chrono::system_clock::duration(wall_.load()));
  }
  std::chrono::steady_clock::time_point MonotonicNow() const override {
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(mono_.load()));
  }

  template <typename Rep, typename Period>
  void Advance(std::chrono::duration<Rep, Period> d) {
    wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d).count();
    mono_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
  }

  void SetWall(std::chrono::system_clock::time_point wall) {
    wall_ = wall.time_since_epoch().count();
  }

 private:
  std::atomic<std::chrono::system_clock::rep> wall_;
  std::atomic<std::chrono::steady_clock::rep> mono_;
};

}  // namespace fakes
