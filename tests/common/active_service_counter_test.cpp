#include "common/active_service_counter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

namespace common {
namespace {

TEST(ActiveServiceCounter, ReportsTheMeanOfTheLastThreeIntervals) {
  struct Case {
    const char* name;
    std::vector<int> starts;     // per interval, before each reading
    std::vector<float> reading;  // after each interval
  } cases[] = {
      {"new counter", {0}, {0.0f}},
      {"five starts stay three readings", {5, 0, 0, 0}, {5.0f / 3, 5.0f / 3, 5.0f / 3, 0.0f}},
      {"intervals add up and drop out",
       {3, 0, 6, 0, 0, 0, 1},
       {1.0f, 1.0f, 3.0f, 2.0f, 2.0f, 0.0f, 1.0f / 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ActiveServiceCounter counter;
    for (std::size_t i = 0; i < c.starts.size(); ++i) {
      for (int n = 0; n < c.starts[i]; ++n) counter.Increment();
      EXPECT_FLOAT_EQ(counter.GetCountPer3Sec(), c.reading[i]) << "reading " << i;
    }
  }
}

// Each interval's starts appear in exactly three readings, so once the
// incrementing threads are done and three more readings are taken, the
// readings' slot totals add up to three times the number of starts: none
// lost, none counted twice across the concurrent advances.
TEST(ActiveServiceCounter, ConcurrentStartsAreCountedOnce) {
  constexpr int kThreads = 6;
  constexpr int kEach = 3000;
  auto counter = NewActiveServiceCounter();
  std::atomic<bool> done{false};
  // A reading is a slot total (exact in float32 at these counts) divided by 3.
  std::int64_t totals = 0;
  auto read = [&] { totals += std::llround(counter->GetCountPer3Sec() * 3.0); };
  std::thread reader([&] {
    while (!done) read();
  });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) counter->Increment();
    });
  }
  for (auto& t : threads) t.join();
  done = true;
  reader.join();
  for (int i = 0; i < 3; ++i) read();
  EXPECT_EQ(totals, 3 * kThreads * kEach);
  EXPECT_EQ(counter->GetCountPer3Sec(), 0.0f);
}

}  // namespace
}  // namespace common
