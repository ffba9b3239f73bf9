#include "net/send_queue.h"

#include <gtest/gtest.h>

#include <array>
#include <stop_token>
#include <thread>
#include <vector>

namespace {

namespace PE = ProtocolExtension;

net::SendItem Item(std::size_t bodySize) {
  net::SendItem item;
  item.packet = PE::InputPacketDataCreateForRequest(722, 2, 4000);
  item.packet.Write(common::ByteBuffer(bodySize, 1));
  return item;
}

TEST(SendQueueTest, RefusesWhatWouldPassTheBound) {
  net::SendQueue queue(10000);
  int accepted = 0;
  for (int i = 0; i < 100; ++i) {
    if (queue.Push(Item(1000))) ++accepted;
    EXPECT_LE(queue.Bytes(), 10000u);
  }
  EXPECT_GT(accepted, 0);
  EXPECT_LT(accepted, 10);
  // One item larger than the whole bound is refused even when empty.
  EXPECT_EQ(queue.Clear(), static_cast<std::size_t>(accepted));
  EXPECT_EQ(queue.Bytes(), 0u);
  EXPECT_FALSE(queue.Push(Item(20000)));
  EXPECT_TRUE(queue.Push(Item(1000)));
}

// Several items under one lock, all or none: a large item that does not fit
// keeps the small one beside it out too, and items that fit together go in
// in their order.
TEST(SendQueueTest, PushAllTakesAllOrNone) {
  struct Case {
    const char* label;
    std::vector<std::size_t> bodies;
    bool taken;
  } cases[] = {
      // 1064 held of 3000; each item costs its body and 64 bytes.
      {"large first, small second", {2500, 500}, false},
      {"small first, large second", {500, 2500}, false},
      {"both fit", {500, 1300}, true},
      {"together one byte too many", {500, 1309}, false},
      {"nothing", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    net::SendQueue queue(3000);
    ASSERT_TRUE(queue.Push(Item(1000)));
    std::vector<net::SendItem> items;
    for (std::size_t body : c.bodies) items.push_back(Item(body));
    EXPECT_EQ(queue.PushAll(items), c.taken);
    EXPECT_LE(queue.Bytes(), 3000u);
    ASSERT_EQ(queue.Size(), c.taken ? 1 + c.bodies.size() : 1u);
    std::stop_source stop;
    std::vector<net::SendItem> out;
    while (queue.Size() > 0)
      ASSERT_TRUE(queue.PopBatch(
          stop.get_token(), 1 << 20, [](const net::SendItem&) { return false; }, out));
    for (std::size_t i = 1; i < out.size(); ++i) {
      EXPECT_EQ(out[i].packet.GetData().size(), c.bodies[i - 1]);
    }
  }
}

bool NeverJoins(const net::SendItem&) { return false; }
// In these tests an untraced item may share a batch, a traced one goes alone.
bool JoinsUntraced(const net::SendItem& item) { return !item.traceLog; }

net::SendItem Traced(std::size_t bodySize) {
  net::SendItem item = Item(bodySize);
  item.traceLog = true;
  return item;
}

TEST(SendQueueTest, PopsInOrderAndFreesTheirBytes) {
  net::SendQueue queue(1 << 20);
  for (std::size_t size : {10u, 20u, 30u}) ASSERT_TRUE(queue.Push(Item(size)));
  std::stop_source stop;
  for (std::size_t size : {10u, 20u, 30u}) {
    std::vector<net::SendItem> batch;
    ASSERT_TRUE(queue.PopBatch(stop.get_token(), 1 << 20, NeverJoins, batch));
    ASSERT_EQ(batch.size(), 1u);
    EXPECT_EQ(batch[0].packet.GetData().size(), size);
  }
  EXPECT_EQ(queue.Bytes(), 0u);
  EXPECT_EQ(queue.Size(), 0u);
}

// Each row: the queue's items (body size, negative for a traced item), the
// batch's byte limit, and the batches that come out, by body size.
struct BatchCase {
  std::vector<int> items;
  std::size_t maxBytes;
  std::vector<std::vector<int>> batches;
};

TEST(SendQueueTest, BatchesFollowTheJoinRuleAndTheByteLimit) {
  const BatchCase cases[] = {
      {{10, 20, 30}, 1000, {{10, 20, 30}}},
      // A traced item goes alone and ends the batch before it.
      {{10, -20, 30, 40}, 1000, {{10}, {-20}, {30, 40}}},
      {{-10, -20}, 1000, {{-10}, {-20}}},
      // The limit is reached by the item that passes it.
      {{400, 400, 400, 400}, 1000, {{400, 400, 400}, {400}}},
      {{2000, 10}, 1000, {{2000}, {10}}},
      // Many small items are taken in turns of at most kMaxBatchItems.
      {std::vector<int>(net::kMaxBatchItems + 6, 1),
       1000,
       {std::vector<int>(net::kMaxBatchItems, 1), std::vector<int>(6, 1)}},
  };
  for (const BatchCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.items));
    net::SendQueue queue(1 << 20);
    for (int size : c.items) {
      std::size_t body = static_cast<std::size_t>(size < 0 ? -size : size);
      ASSERT_TRUE(queue.Push(size < 0 ? Traced(body) : Item(body)));
    }
    std::stop_source stop;
    for (const auto& expected : c.batches) {
      std::vector<net::SendItem> batch;
      ASSERT_TRUE(queue.PopBatch(stop.get_token(), c.maxBytes, JoinsUntraced, batch));
      std::vector<int> got;
      for (const auto& item : batch) {
        int size = static_cast<int>(item.packet.GetData().size());
        got.push_back(item.traceLog ? -size : size);
      }
      EXPECT_EQ(got, expected);
    }
    EXPECT_EQ(queue.Size(), 0u);
    EXPECT_EQ(queue.Bytes(), 0u);
  }
}

// The consumer sleeps on an empty queue; producers wake it only then, so a
// lost wake-up would leave items unsent for good.
TEST(SendQueueTest, ASleepingConsumerIsWokenByEveryProducer) {
  net::SendQueue queue(64 << 20);
  constexpr int kProducers = 4, kEach = 5000;
  std::stop_source stop;
  std::size_t taken = 0;
  std::thread consumer([&] {
    std::vector<net::SendItem> batch;
    while (taken < kProducers * kEach) {
      batch.clear();
      if (!queue.PopBatch(stop.get_token(), 4096, JoinsUntraced, batch)) return;
      taken += batch.size();
    }
  });
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        while (!queue.Push(Item(16))) std::this_thread::yield();
        if (i % 64 == 0) std::this_thread::yield();
      }
    });
  }
  for (auto& t : producers) t.join();
  consumer.join();
  EXPECT_EQ(taken, static_cast<std::size_t>(kProducers * kEach));
  EXPECT_EQ(queue.Bytes(), 0u);
}

TEST(SendQueueTest, AWaitingPopEndsOnStop) {
  net::SendQueue queue;
  std::stop_source stop;
  std::vector<net::SendItem> got;
  bool popped = true;
  std::thread waiter([&] { popped = queue.PopBatch(stop.get_token(), 1, NeverJoins, got); });
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(popped);
  EXPECT_TRUE(got.empty());
}

}  // namespace
