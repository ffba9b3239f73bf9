/*
 * Tests a bounded pool that lends parse buffers. Take blocks while every slot is out, and a slot
 * comes back through Release or when its loan goes out of scope. A stop token ends a wait with a
 * failure. available() and waiting() report the pool's counts, and fakes::Eventually polls them
 * until a taker is seen waiting before the test acts.
 */
#include "agent/parse_slots.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "fakes/eventually.h"

namespace {

using agent::ParseSlots;

// The most buffer growth a slot keeps when it comes back.
constexpr std::size_t kKeep = 4096;
constexpr std::size_t kMaxParam = 1 << 20;

TEST(ParseSlotsTest, ATakerBeyondTheSlotsWaitsForOneToComeBack) {
  ParseSlots slots(2, kKeep, kMaxParam);
  auto a = slots.Take();
  auto b = slots.Take();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(slots.available(), 0u);

  std::atomic<bool> got{false};
  std::thread third([&] {
    auto c = slots.Take();
    got = c.ok() && static_cast<bool>(*c);
  });
  // Releasing only once the third taker is counted as waiting makes the test cover a Take that
  // blocked, not one that ran ahead.
  ASSERT_TRUE(fakes::Eventually([&] { return slots.waiting() == 1; }));
  EXPECT_FALSE(got.load());
  a->Release();
  third.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(slots.waiting(), 0u);
  b->Release();
  EXPECT_EQ(slots.available(), 2u);
}

TEST(ParseSlotsTest, AWaitEndsWithAFailureOnStop) {
  ParseSlots slots(1, kKeep, kMaxParam);
  auto held = slots.Take();
  ASSERT_TRUE(held.ok());
  std::stop_source stop;
  bool ok = true;
  std::thread waiter([&] { ok = slots.Take(stop.get_token()).ok(); });
  ASSERT_TRUE(fakes::Eventually([&] { return slots.waiting() == 1; }));
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(ok);
  EXPECT_EQ(slots.waiting(), 0u);
}

// A slot keeps what a parameter within the keep bound grew, so the next one
// reuses it; a longer parameter's buffers go back to the system.
TEST(ParseSlotsTest, KeepsBuffersWithinTheBoundAndDropsLongerOnes) {
  struct Case {
    std::size_t grown;
    bool kept;
  };
  // A 2048-byte growth is within the 4096 keep bound, so its capacity survives; a 32768-byte one
  // is beyond it, so the capacity does not.
  for (const Case c : {Case{kKeep / 2, true}, Case{kKeep * 8, false}}) {
    SCOPED_TRACE(c.grown);
    ParseSlots slots(1, kKeep, kMaxParam);
    {
      auto loan = slots.Take();
      ASSERT_TRUE(loan.ok());
      (*loan)->repaired.assign(c.grown, 'x');
    }
    auto again = slots.Take();
    ASSERT_TRUE(again.ok());
    EXPECT_TRUE((*again)->repaired.empty());
    EXPECT_EQ((*again)->repaired.capacity() >= c.grown, c.kept);
  }
}

// Many threads through few slots: never more loans out than slots, every
// thread served.
TEST(ParseSlotsTest, NeverLendsMoreThanItHas) {
  constexpr std::size_t kSlots = 3;
  ParseSlots slots(kSlots, kKeep, kMaxParam);
  std::atomic<int> out{0}, most{0}, served{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto loan = slots.Take();
        if (!loan.ok()) return;
        int now = ++out;
        // Raises most to now unless a higher count is already there; a failed
        // compare_exchange_weak reloads seen, so the loop tries again.
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::yield();
        --out;
        ++served;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(served.load(), 12 * 200);
  EXPECT_LE(most.load(), static_cast<int>(kSlots));
  // Each loan ends with its loop pass, so all 3 slots are back after the 2400 loans.
  EXPECT_EQ(slots.available(), kSlots);
}

}  // namespace
