#include "platform/clock.h"

namespace platform {

namespace {

class RealClock final : public Clock {
 public:
  std::chrono::system_clock::time_point WallNow() const override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point MonotonicNow() const override {
    return std::chrono::steady_clock::now();
  }
};

}  // namespace

const Clock& SystemClock() {
  // Never destroyed: threads that are not joined before exit (and exit
  // handlers) may still read the time while static objects are torn down.
  static const RealClock* const clock = new RealClock();
  return *clock;
}

}  // namespace platform
