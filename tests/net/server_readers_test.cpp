#include "net/server_readers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "fakes/eventually.h"

namespace {

using fakes::Eventually;
using namespace std::chrono_literals;

// A gate a reader's body waits at until the test opens it.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return open_; });
  }
  void Open() {
    std::scoped_lock lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Readers that end are collected in the background while another stays in
// its body: the count of those alive follows, and the bound is reached only
// by those still running.
TEST(ServerReadersTest, EndedReadersAreCollectedWhileAStuckOneRuns) {
  net::ServerReaders readers(2);
  Gate stuck;
  Gate quick;
  readers.Start([&] { stuck.Wait(); });
  readers.Start([&] { quick.Wait(); });
  EXPECT_EQ(readers.Running(), 2u);
  EXPECT_TRUE(readers.AtBound());
  quick.Open();
  ASSERT_TRUE(Eventually([&] { return readers.Running() == 1; }));
  EXPECT_FALSE(readers.AtBound());
  stuck.Open();
  ASSERT_TRUE(Eventually([&] { return readers.Running() == 0; }));
}

// A body may hold the last reference to what owns the readers and release it
// on its own thread, which destroys the ServerReaders there: the reader must
// neither join itself nor touch what was destroyed.
TEST(ServerReadersTest, AReaderMayReleaseTheLastHoldOnItsOwner) {
  auto readers = std::make_shared<net::ServerReaders>();
  std::weak_ptr<net::ServerReaders> watch = readers;
  Gate go;
  std::atomic<bool> released{false};
  readers->Start([&go, &released, hold = readers]() mutable {
    go.Wait();
    hold.reset();
    released = true;
  });
  // The body's hold is now the last one.
  readers.reset();
  go.Open();
  ASSERT_TRUE(Eventually([&] { return released.load() && watch.expired(); }));
}

// JoinAll waits for readers that are about to end, so what their bodies use
// may go once it returns.
TEST(ServerReadersTest, JoinAllWaitsForEveryReader) {
  net::ServerReaders readers;
  std::atomic<int> finished{0};
  for (int i = 0; i < 4; ++i) {
    readers.Start([&] {
      std::this_thread::sleep_for(20ms);
      ++finished;
    });
  }
  readers.JoinAll();
  EXPECT_EQ(finished.load(), 4);
  EXPECT_EQ(readers.Running(), 0u);
}

}  // namespace
