#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// A thread the process does not join (a fuzz harness's link, a worker still
// finishing at exit) reads the clock while static objects are destroyed, and
// handlers registered before the clock was first used run after that point.
// Both must still find a working clock.
TEST(SystemClockTest, StillWorksAfterStaticObjectsAreDestroyed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        std::atexit([] {
          const auto now = platform::SystemClock().MonotonicNow();
          std::_Exit(now.time_since_epoch().count() > 0 ? 3 : 4);
        });
        (void)platform::SystemClock().WallNow();
        std::exit(0);
      },
      ::testing::ExitedWithCode(3), "");
}

}  // namespace
