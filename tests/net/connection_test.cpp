#include "net/connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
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

// A TCP peer on loopback, every buffer as the kernel sizes it, that reads at
// a fixed rate. With an autotuned send buffer of megabytes, poll reports
// room only once about a third of it is free, which takes a slow peer far
// longer than the write's bound; the peer's acknowledgements are what show
// it alive. The write lasts as long as the peer takes bytes, and ends once
// it stops taking them.
TEST(ConnectionTest, AWriteLastsWhileATcpPeerTakesBytesAndEndsWhenItStops) {
  platform::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener.get(), 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto dialed = net::Connection::Dial("127.0.0.1", ntohs(addr.sin_port), 5s);
  ASSERT_TRUE(dialed.ok()) << dialed.message();
  std::shared_ptr<net::Connection> conn = *dialed;
  platform::UniqueFd peer(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_TRUE(peer);

  // 1 MB/s: an acknowledgement about every tenth of a second, while a third
  // of a 4 MiB send buffer takes more than a second, twice the bound.
  constexpr std::size_t kRate = 1000 * 1000;
  constexpr std::size_t kTaken = 2 << 20;
  constexpr auto kBound = 500ms;
  std::atomic<std::size_t> taken{0};
  std::jthread reader([&](std::stop_token stop) {
    std::vector<char> chunk(kRate / 100);
    while (taken.load() < kTaken && !stop.stop_requested()) {
      const std::size_t want = std::min(chunk.size(), kTaken - taken.load());
      ssize_t n = ::recv(peer.get(), chunk.data(), want, 0);
      if (n <= 0) return;
      taken.fetch_add(static_cast<std::size_t>(n));
      std::this_thread::sleep_for(10ms);
    }
    // Then it takes nothing more, and keeps the connection open.
  });
  const std::vector<std::uint8_t> sent(24 << 20, 0x6b);
  common::Status written = conn->WriteAll(sent, kBound);
  const std::size_t takenWhenEnded = taken.load();
  EXPECT_FALSE(written.ok());
  EXPECT_EQ(written.message(), "write: i/o timeout");
  // The write ended only after the peer had stopped.
  EXPECT_EQ(takenWhenEnded, kTaken);
  EXPECT_NE(conn->DrainedAt(), 0);
  conn->Shutdown();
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
