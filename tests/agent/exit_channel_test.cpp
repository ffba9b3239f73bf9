#include "agent/exit_channel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace agent {
namespace {

TEST(ExitChannel, OneSenderIsReceivedInOrder) {
  ExitChannel channel;
  std::thread sender([&] {
    for (std::int32_t i = 5; i >= 0; --i) EXPECT_TRUE(channel.Send(i).ok());
  });
  for (std::int32_t expected = 5; expected >= 0; --expected) {
    EXPECT_EQ(channel.Receive().value(), expected);
  }
  sender.join();
}

TEST(ExitChannel, ManySendersLoseAndDuplicateNothing) {
  ExitChannel channel;
  constexpr int kSenders = 8;
  constexpr int kEach = 200;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) EXPECT_TRUE(channel.Send(s * kEach + i).ok());
    });
  }
  std::vector<std::int32_t> got;
  for (int i = 0; i < kSenders * kEach; ++i) got.push_back(channel.Receive().value());
  for (auto& t : senders) t.join();
  std::sort(got.begin(), got.end());
  for (int i = 0; i < kSenders * kEach; ++i) ASSERT_EQ(got[i], i);
}

TEST(ExitChannel, SendReturnsOnlyOnceTheCountWasTaken) {
  // Of three senders only two can be received; exactly one must still be
  // waiting, whatever the scheduling.
  ExitChannel channel;
  std::atomic<int> returned{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < 3; ++s) {
    senders.emplace_back([&, s] {
      EXPECT_TRUE(channel.Send(s).ok());
      returned.fetch_add(1);
    });
  }
  ASSERT_TRUE(channel.Receive().ok());
  ASSERT_TRUE(channel.Receive().ok());
  EXPECT_LE(returned.load(), 2);
  ASSERT_TRUE(channel.Receive().ok());
  for (auto& t : senders) t.join();
  EXPECT_EQ(returned.load(), 3);
}

// A watcher that has stopped must not hold a sender (the master, under
// slaveLock) for ever: waiting senders are released and later ones return
// at once.
TEST(ExitChannel, ClosingReleasesWaitingAndLaterSenders) {
  ExitChannel channel;
  std::vector<std::thread> senders;
  std::atomic<int> failed{0};
  for (int s = 0; s < 3; ++s) {
    senders.emplace_back([&, s] {
      if (!channel.Send(s).ok()) failed.fetch_add(1);
    });
  }
  ASSERT_TRUE(channel.Receive().ok());
  channel.Close();
  for (auto& t : senders) t.join();
  EXPECT_EQ(failed.load(), 2);
  EXPECT_FALSE(channel.Send(7).ok());
  EXPECT_FALSE(channel.Receive().ok());
}

}  // namespace
}  // namespace agent
