/*
 * Exercises a bounded set of int32 keys that evicts the least recently appended entry once full. A
 * fake clock controls the instant of each append. Tests cover eviction order, ties broken by
 * signed key, indifference to wall-clock steps, no eviction at capacity zero or below, and the
 * bound under concurrent appends.
 */
#include "common/utils/int_bound_set.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_clock.h"

namespace utils {
namespace {

// Keys still in the set, oldest first: appending `capacity` fresh keys evicts
// every one of them in order.
std::vector<std::int32_t> OldestFirst(IntBoundSet& set, std::int32_t capacity) {
  std::vector<std::int32_t> keys;
  for (std::int32_t i = 0; i < capacity; ++i) {
    // The fresh keys start at 1,000,000, above every key the tests use, and only removals are
    // recorded. With {2, 1} left in a capacity-3 set, the first append fills the free slot and the
    // next two evict 2, then 1. The set ends up holding only fresh keys.
    auto r = set.Append(1'000'000 + i);
    if (r.removed) keys.push_back(r.removedKey);
  }
  return keys;
}

TEST(IntBoundSet, EvictsTheLeastRecentlyAppended) {
  using Removed = std::optional<std::int32_t>;
  struct Case {
    const char* name;
    std::vector<std::int32_t> appends;
    std::vector<Removed> removed;  // per append
    std::vector<std::int32_t> oldest_first;
  } cases[] = {
      {"fourth evicts first", {1, 2, 3, 4}, {{}, {}, {}, 1}, {2, 3, 4}},
      {"refresh when full still evicts the oldest", {1, 2, 3, 2}, {{}, {}, {}, 1}, {3, 2}},
      {"appending the oldest evicts and re-adds it", {1, 2, 3, 1}, {{}, {}, {}, 1}, {2, 3, 1}},
      {"refresh below capacity evicts nothing", {1, 2, 1}, {{}, {}, {}}, {2, 1}},
      {"negative keys", {-1, -2, -3, -4, -5}, {{}, {}, {}, -1, -2}, {-3, -4, -5}},
  };
  // With capacity 3, re-appending a present key into a full set still evicts the oldest, so {1, 2,
  // 3, 2} ends holding only 3 and 2. Below capacity, a re-append only makes the key youngest.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::FakeClock clock;
    IntBoundSet set(3, clock);
    for (std::size_t i = 0; i < c.appends.size(); ++i) {
      auto r = set.Append(c.appends[i]);
      EXPECT_EQ(r.removed ? Removed(r.removedKey) : Removed(), c.removed[i]) << "append " << i;
      if (!r.removed) {
        // When nothing is evicted, removedKey is reported as 0.
        EXPECT_EQ(r.removedKey, 0);
      }
      // Each append gets its own instant, so the order comes from time and not from the key
      // tie-break.
      clock.Advance(std::chrono::microseconds(1));
    }
    EXPECT_EQ(set.Len(), static_cast<std::int64_t>(c.oldest_first.size()));
    for (std::int32_t key : c.oldest_first) EXPECT_TRUE(set.Contains(key)) << key;
    EXPECT_EQ(OldestFirst(set, 3), c.oldest_first);
  }
}

TEST(IntBoundSet, ContainsDoesNotRefresh) {
  fakes::FakeClock clock;
  IntBoundSet set(2, clock);
  set.Append(1);
  clock.Advance(std::chrono::microseconds(1));
  set.Append(2);
  clock.Advance(std::chrono::microseconds(1));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(set.Contains(1));
  auto r = set.Append(3);
  EXPECT_TRUE(r.removed);
  EXPECT_EQ(r.removedKey, 1);
  EXPECT_FALSE(set.Contains(1));
}

TEST(IntBoundSet, AppendsInTheSameInstantAreOrderedByKey) {
  fakes::FakeClock clock;
  IntBoundSet set(2, clock);
  set.Append(5);
  set.Append(-3);
  // All appends share one instant, so the smaller signed key counts as older: -3 goes before 5,
  // then 5 before 9.
  EXPECT_EQ(set.Append(9).removedKey, -3);
  EXPECT_EQ(set.Append(10).removedKey, 5);
}

TEST(IntBoundSet, WallClockStepDoesNotReorder) {
  fakes::FakeClock clock;
  IntBoundSet set(2, clock);
  set.Append(1);
  // If the order followed the wall reading, key 2 would look an hour older than key 1 and be
  // evicted instead.
  clock.SetWall(clock.WallNow() - std::chrono::hours(1));
  clock.Advance(std::chrono::microseconds(1));
  set.Append(2);
  clock.Advance(std::chrono::microseconds(1));
  EXPECT_EQ(set.Append(3).removedKey, 1);
}

TEST(IntBoundSet, ZeroOrNegativeCapacityNeverEvicts) {
  for (std::int32_t capacity : {0, -1}) {
    SCOPED_TRACE(capacity);
    IntBoundSet set(capacity);
    for (std::int32_t i = 0; i < 5000; ++i) ASSERT_FALSE(set.Append(i).removed);
    EXPECT_EQ(set.Len(), 5000);
    EXPECT_TRUE(set.Contains(0));
  }
}

// Threads append their own keys and look them up at once; every eviction is
// reported to exactly one appender and the set never exceeds its capacity.
TEST(IntBoundSet, ConcurrentAppendsKeepTheBound) {
  constexpr int kThreads = 8;
  constexpr int kEach = 2000;
  for (std::int32_t capacity : {0, 1000}) {
    SCOPED_TRACE(capacity);
    IntBoundSet set(capacity);
    std::atomic<int> evictions{0};
    std::atomic<bool> over_bound{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          std::int32_t key = t * kEach + i;
          // Keys are distinct per thread (t * 2000 + i, from 0 to 15999), so every append adds a
          // new key.
          if (set.Append(key).removed) ++evictions;
          set.Contains(key);
          if (capacity > 0 && set.Len() > capacity) over_bound = true;
        }
      });
    }
    for (auto& t : threads) t.join();
    const int total = kThreads * kEach;
    EXPECT_FALSE(over_bound);
    if (capacity == 0) {
      EXPECT_EQ(set.Len(), total);
      EXPECT_EQ(evictions, 0);
    } else {
      EXPECT_EQ(set.Len(), capacity);
      // 16000 distinct appends into capacity 1000 must leave 1000 keys and report 15000 evictions.
      EXPECT_EQ(evictions, total - capacity);
    }
  }
}

}  // namespace
}  // namespace utils
