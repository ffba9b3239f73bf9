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
    for (std::int32_t i = 5; i >= 0; --i) channel.Send(i);
  });
  for (std::int32_t expected = 5; expected >= 0; --expected) {
    EXPECT_EQ(channel.Receive(), expected);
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
      for (int i = 0; i < kEach; ++i) channel.Send(s * kEach + i);
    });
  }
  std::vector<std::int32_t> got;
  for (int i = 0; i < kSenders * kEach; ++i) got.push_back(channel.Receive());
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
      channel.Send(s);
      returned.fetch_add(1);
    });
  }
  channel.Receive();
  channel.Receive();
  EXPECT_LE(returned.load(), 2);
  channel.Receive();
  for (auto& t : senders) t.join();
  EXPECT_EQ(returned.load(), 3);
}

}  // namespace
}  // namespace agent
