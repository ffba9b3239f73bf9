#include "net/connection.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// A connected pair: the Connection under test on one end, the test's peer on
// the other. The Connection's send buffer is small, so that what the peer
// has not read cannot hide in the kernel.
struct Pair {
  Pair() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    int small = 16 * 1024;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    conn = std::make_unique<net::Connection>(platform::UniqueFd(fds[0]));
    peer.reset(fds[1]);
  }
  std::unique_ptr<net::Connection> conn;
  platform::UniqueFd peer;
};

// A peer that reads slowly but never stops: each pause is far shorter than
// the write's bound, the whole transfer far longer.
TEST(ConnectionTest, SlowButLiveReaderGetsTheWholeWrite) {
  Pair pair;
  std::vector<std::uint8_t> sent(1 << 20);
  for (std::size_t i = 0; i < sent.size(); ++i)
    sent[i] = static_cast<std::uint8_t>(i * 31 + i / 977);
  std::string received;
  std::jthread reader([&] {
    char chunk[16 * 1024];
    while (received.size() < sent.size()) {
      std::this_thread::sleep_for(25ms);
      ssize_t n = ::recv(pair.peer.get(), chunk, sizeof chunk, 0);
      if (n <= 0) return;
      received.append(chunk, static_cast<std::size_t>(n));
    }
  });
  common::Status written = pair.conn->WriteAll(sent, 500ms);
  EXPECT_TRUE(written.ok()) << written.message();
  pair.conn->Shutdown();  // a reader still waiting finds the end
  reader.join();
  EXPECT_TRUE(received == std::string(sent.begin(), sent.end()));
}

TEST(ConnectionTest, ReaderThatStopsFailsTheWrite) {
  Pair pair;
  std::vector<std::uint8_t> sent(1 << 20, 0x5a);
  common::Status written = pair.conn->WriteAll(sent, 200ms);
  EXPECT_FALSE(written.ok());
  EXPECT_NE(written.message().find("write"), std::string::npos) << written.message();
}

// The banner's wait is one deadline in all: a peer sending one byte at a
// time, each well within the bound, is given up on all the same.
TEST(ConnectionTest, BannerTrickledPastTheDeadlineIsGivenUp) {
  Pair pair;
  const std::string banner = "Talvoren5Protocol";
  std::jthread trickle([&](std::stop_token stop) {
    for (char c : banner) {
      for (int i = 0; i < 10 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(10ms);
      if (stop.stop_requested() || ::send(pair.peer.get(), &c, 1, MSG_NOSIGNAL) != 1) return;
    }
  });
  std::uint8_t got[17];
  EXPECT_FALSE(pair.conn->ReadFullWithin(got, 300ms).ok());
}

// Bytes that follow the banner in the same segment stay for the reader.
TEST(ConnectionTest, BannerReadKeepsWhatFollowsIt) {
  Pair pair;
  const std::string sent("Talvoren5Protocol\x00\x00\x00\x01\x01", 22);
  ASSERT_EQ(::send(pair.peer.get(), sent.data(), sent.size(), 0),
            static_cast<ssize_t>(sent.size()));
  std::uint8_t banner[17];
  ASSERT_TRUE(pair.conn->ReadFullWithin(banner, 5s).ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(banner), sizeof banner), "Talvoren5Protocol");
  std::uint8_t rest[5];
  ASSERT_TRUE(pair.conn->ReadFull(rest).ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rest), sizeof rest), sent.substr(17));
}

}  // namespace
