#include "platform/buffered_io.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "platform/growing_read.h"
#include "platform/unique_fd.h"

namespace {

struct Pair {
  platform::UniqueFd a;
  platform::UniqueFd b;
};

Pair SocketPair() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {platform::UniqueFd(fds[0]), platform::UniqueFd(fds[1])};
}

void SendAll(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(bytes.size()));
}

TEST(BufferedReaderTest, ReadsAcrossTheBufferAndPastItsSize) {
  auto pair = SocketPair();
  std::string data;
  for (int i = 0; i < 20000; ++i) data.push_back(static_cast<char>(i * 7));
  std::thread writer([&] { SendAll(pair.b.get(), data); });
  platform::BufferedReader reader(pair.a.get(), 16);
  std::string got;
  // Pieces smaller than, equal to and larger than the buffer, in turn.
  for (std::size_t step : {3, 16, 17, 5000, 1, 14963}) {
    std::string piece(step, '\0');
    ASSERT_TRUE(reader.ReadFull(piece.data(), step).ok());
    got += piece;
  }
  writer.join();
  EXPECT_EQ(got, data);
}

// Skipping runs of every size relative to the buffer and to the skip step
// lands exactly where the stream goes on.
TEST(BufferedReaderTest, SkipLandsOnTheNextByte) {
  auto pair = SocketPair();
  const std::size_t skips[] = {0,
                               1,
                               15,
                               16,
                               17,
                               4096,
                               70000,
                               platform::BufferedReader::kSkipStep,
                               3 * platform::BufferedReader::kSkipStep + 5};
  std::string data;
  for (std::size_t n : skips) {
    data += std::string(n, 's');
    data.push_back(static_cast<char>('a' + data.size() % 26));
  }
  std::thread writer([&] { SendAll(pair.b.get(), data); });
  platform::BufferedReader reader(pair.a.get(), 16);
  std::size_t at = 0;
  for (std::size_t n : skips) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(reader.Skip(n).ok());
    at += n;
    char marker;
    ASSERT_TRUE(reader.ReadFull(&marker, 1).ok());
    EXPECT_EQ(marker, data[at]);
    ++at;
  }
  writer.join();
  pair.b.reset();
  EXPECT_FALSE(reader.Skip(1).ok());
}

TEST(BufferedReaderTest, ShortReadFailsAndEveryLaterReadFails) {
  auto pair = SocketPair();
  SendAll(pair.b.get(), "abcdef");
  pair.b.reset();
  platform::BufferedReader reader(pair.a.get());
  char two[2];
  ASSERT_TRUE(reader.ReadFull(two, 2).ok());
  char ten[10];
  EXPECT_EQ(reader.ReadFull(ten, 10).message(), "end of stream");
  EXPECT_FALSE(reader.ok());
  EXPECT_EQ(reader.ReadFull(two, 1).message(), "end of stream");
}

// A peer that announces far more than it sends costs only what it sent.
TEST(BufferedReaderTest, ReadStringGrowsWithTheDataNotWithTheAnnouncedLength) {
  auto pair = SocketPair();
  SendAll(pair.b.get(), std::string(100, 'x'));
  pair.b.reset();
  platform::BufferedReader reader(pair.a.get());
  std::string out;
  EXPECT_FALSE(reader.ReadString(out, 3u * 1024 * 1024 * 1024).ok());
  EXPECT_LT(out.capacity(), 1024u * 1024);
}

TEST(BufferedReaderTest, ReadStringOfALargeWholeValue) {
  auto pair = SocketPair();
  std::string data(300000, 'q');
  data.back() = 'z';
  std::thread writer([&] { SendAll(pair.b.get(), data); });
  platform::BufferedReader reader(pair.a.get());
  std::string out = "old";
  ASSERT_TRUE(reader.ReadString(out, data.size()).ok());
  writer.join();
  EXPECT_EQ(out, data);
}

// The same growth for any reader: a Status-like result, a byte vector that
// already holds data. A failure leaves the buffer as it was.
TEST(AppendAsArrivingTest, GrowsWithTheDataAndKeepsWhatWasThereOnFailure) {
  struct Result {
    bool good = true;
    bool ok() const { return good; }
  };
  std::vector<std::uint8_t> out = {1, 2, 3};
  std::size_t available = 200000;
  std::size_t largestStep = 0;
  auto readFull = [&](std::uint8_t* dst, std::size_t len) {
    largestStep = std::max(largestStep, len);
    if (len > available) return Result{false};
    std::memset(dst, 7, len);
    available -= len;
    return Result{};
  };
  EXPECT_TRUE(platform::AppendAsArriving(out, 150000, readFull).ok());
  ASSERT_EQ(out.size(), 150003u);
  EXPECT_EQ(out[2], 3);
  EXPECT_EQ(out[150002], 7);
  // An announcement of 1 GiB with 50000 bytes left fails without asking
  // for more than one step beyond what arrived.
  largestStep = 0;
  EXPECT_FALSE(platform::AppendAsArriving(out, std::size_t{1} << 30, readFull).ok());
  EXPECT_EQ(out.size(), 150003u);
  EXPECT_LE(largestStep, 2 * platform::kGrowingReadChunk);
}

TEST(BufferedWriterTest, FlushSendsWhatWasQueuedAndLargeWritesPassThrough) {
  auto pair = SocketPair();
  platform::BufferedWriter writer(pair.a.get(), 8);
  ASSERT_TRUE(writer.Write("abc", 3).ok());
  ASSERT_TRUE(writer.Write("defghijklmnop", 13).ok());
  ASSERT_TRUE(writer.Write("", 0).ok());
  ASSERT_TRUE(writer.Write("q", 1).ok());
  ASSERT_TRUE(writer.Flush().ok());
  char got[17];
  ASSERT_EQ(::recv(pair.b.get(), got, sizeof got, MSG_WAITALL), 17);
  EXPECT_EQ(std::string(got, 17), "abcdefghijklmnopq");
}

// Writing to a peer that has gone fails (no signal ends the process) and the
// writer stays failed.
TEST(BufferedWriterTest, PeerGoneIsAStickyFailure) {
  auto pair = SocketPair();
  pair.b.reset();
  platform::BufferedWriter writer(pair.a.get());
  ASSERT_TRUE(writer.Write("abc", 3).ok());
  common::Status flushed = writer.Flush();
  EXPECT_FALSE(flushed.ok());
  EXPECT_EQ(flushed.message(), "write: Broken pipe");
  EXPECT_EQ(writer.Write("d", 1).message(), "write: Broken pipe");
  EXPECT_FALSE(writer.Flush().ok());
}

// With a deadline the writer waits for a reader that keeps up, however
// many sends the bytes take, and gives up on one that does not read at all
// once the deadline has passed (sticky, like any failure). Without one the
// same reader that keeps up gets everything.
TEST(BufferedWriterTest, ADeadlineBoundsTheWholeWrite) {
  const std::string big(1 << 20, 'x');  // several socket buffers
  for (bool reading : {true, false}) {
    SCOPED_TRACE(reading ? "the reader keeps up" : "nobody reads");
    auto pair = SocketPair();
    platform::BufferedWriter writer(pair.a.get());
    std::size_t received = 0;
    std::thread reader([&] {
      if (!reading) return;
      std::vector<char> buffer(64 * 1024);
      while (received < big.size()) {
        ssize_t n = ::recv(pair.b.get(), buffer.data(), buffer.size(), 0);
        if (n <= 0) return;
        received += static_cast<std::size_t>(n);
      }
    });
    // Generous for a reader that keeps up; a reader that does not read never
    // makes room, whatever the bound.
    writer.SetDeadline(std::chrono::steady_clock::now() +
                       (reading ? std::chrono::seconds(60) : std::chrono::milliseconds(100)));
    common::Status written = writer.Write(big.data(), big.size());
    reader.join();
    if (reading) {
      EXPECT_TRUE(written.ok()) << written.message();
      EXPECT_EQ(received, big.size());
    } else {
      EXPECT_EQ(written.message(), "write: send timed out");
      writer.ClearDeadline();
      EXPECT_EQ(writer.Flush().message(), "write: send timed out");
    }
  }
}

}  // namespace
