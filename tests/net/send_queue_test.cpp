#include "net/send_queue.h"

#include <gtest/gtest.h>

#include <stop_token>
#include <thread>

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

TEST(SendQueueTest, PopsInOrderAndFreesTheirBytes) {
  net::SendQueue queue(1 << 20);
  for (std::size_t size : {10u, 20u, 30u}) ASSERT_TRUE(queue.Push(Item(size)));
  std::stop_source stop;
  for (std::size_t size : {10u, 20u, 30u}) {
    auto item = queue.Pop(stop.get_token());
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->packet.GetData().size(), size);
  }
  EXPECT_EQ(queue.Bytes(), 0u);
  EXPECT_EQ(queue.Size(), 0u);
}

TEST(SendQueueTest, TryPopTakesInOrderWithoutWaiting) {
  net::SendQueue queue(1 << 20);
  EXPECT_FALSE(queue.TryPop().has_value());
  for (std::size_t size : {10u, 20u}) ASSERT_TRUE(queue.Push(Item(size)));
  for (std::size_t size : {10u, 20u}) {
    auto item = queue.TryPop();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->packet.GetData().size(), size);
  }
  EXPECT_FALSE(queue.TryPop().has_value());
  EXPECT_EQ(queue.Bytes(), 0u);
}

TEST(SendQueueTest, AWaitingPopEndsOnStop) {
  net::SendQueue queue;
  std::stop_source stop;
  std::optional<net::SendItem> got = Item(1);
  std::thread waiter([&] { got = queue.Pop(stop.get_token()); });
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(got.has_value());
}

}  // namespace
