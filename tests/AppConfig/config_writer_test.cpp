/*
 * Exercises ConfigWriter, which runs a save callback apart from the caller whenever a save is
 * requested. Request returns a rising number, the first being 1; WaitSaved waits until that
 * request is covered by a finished save, and WaitIdle waits until nothing is pending, both giving
 * up after a timeout. Requests made while a save runs are folded into one further save, a throwing
 * save does not stop the writer, and destruction still runs any pending save.
 */
#include "AppConfig/config_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

namespace AppConfig {
namespace {

using namespace std::chrono_literals;

// A save that holds until the test opens the gate, so that requests can be
// made while a save runs.
class Gate {
 public:
  // Counts the caller in and wakes any WaitEntered waiter first, then blocks until Open is called.
  void PassOrWait() {
    std::unique_lock lock(m_);
    ++entered_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  // Capped at ten seconds so a writer that never saves fails the test instead of hanging.
  bool WaitEntered(int n) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 10s, [&] { return entered_ >= n; });
  }
  void Open() {
    std::scoped_lock lock(m_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

TEST(ConfigWriter, RequestsDuringASaveAreServedByOneLaterSave) {
  Gate gate;
  ConfigWriter writer([&] { gate.PassOrWait(); });
  std::uint64_t first = writer.Request();
  EXPECT_EQ(first, 1u);
  ASSERT_TRUE(gate.WaitEntered(1));

  std::uint64_t last = 0;
  for (int i = 0; i < 5; ++i) last = writer.Request();
  // The first save is held at the gate, so a zero wait reports it as not yet saved.
  EXPECT_FALSE(writer.WaitSaved(first, 0ms));
  gate.Open();
  ASSERT_TRUE(writer.WaitSaved(last, 10s));
  // Two saves: the held one, plus a single later one for all five requests made while it ran.
  EXPECT_EQ(writer.SaveCount(), 2u);
  EXPECT_TRUE(writer.WaitIdle(0ms));
}

// The lines a request changed are always in a save that starts after it.
TEST(ConfigWriter, TheLastChangeIsAlwaysSaved) {
  std::mutex config_lock;
  int lines = 0;        // guarded by config_lock
  int saved_lines = 0;  // guarded by config_lock
  ConfigWriter writer([&] {
    std::scoped_lock lock(config_lock);
    saved_lines = lines;
  });
  constexpr int kThreads = 4;
  constexpr int kChanges = 200;
  std::vector<std::jthread> editors;
  for (int t = 0; t < kThreads; ++t) {
    editors.emplace_back([&] {
      for (int i = 0; i < kChanges; ++i) {
        std::scoped_lock lock(config_lock);
        ++lines;
        writer.Request();  // asked under the lock, like the server-driven edits
      }
    });
  }
  // Clearing the vector joins every editor thread, so all 800 increments and requests are done.
  editors.clear();
  ASSERT_TRUE(writer.WaitIdle(10s));
  std::scoped_lock lock(config_lock);
  // The last save read the count after the final increment, so it saw all of them.
  EXPECT_EQ(saved_lines, kThreads * kChanges);
  EXPECT_LE(writer.SaveCount(), static_cast<std::uint64_t>(kThreads * kChanges));
  EXPECT_GE(writer.SaveCount(), 1u);
}

TEST(ConfigWriter, DestructionSavesWhatIsStillRequested) {
  Gate gate;
  std::atomic<int> saves{0};
  auto writer = std::make_unique<ConfigWriter>([&] {
    gate.PassOrWait();
    ++saves;
  });
  writer->Request();
  ASSERT_TRUE(gate.WaitEntered(1));
  writer->Request();
  // Destruction runs on its own thread because it waits for the held save, which only the gate's
  // opening releases.
  std::jthread destroy([&] { writer.reset(); });
  gate.Open();
  destroy.join();
  // The held save and the one requested during it both ran before destruction finished.
  EXPECT_EQ(saves.load(), 2);
}

TEST(ConfigWriter, AFailingSaveDoesNotStopTheWriter) {
  std::atomic<int> calls{0};
  ConfigWriter writer([&] {
    // Only the first call throws; the second request must still get a save that completes.
    if (++calls == 1) throw std::runtime_error("disk on fire");
  });
  ASSERT_TRUE(writer.WaitSaved(writer.Request(), 10s));
  ASSERT_TRUE(writer.WaitSaved(writer.Request(), 10s));
  EXPECT_EQ(calls.load(), 2);
}

TEST(ConfigWriter, NothingRequestedNothingSaved) {
  std::atomic<int> calls{0};
  {
    ConfigWriter writer([&] { ++calls; });
  }
  // With no request ever made, destruction runs no save.
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace AppConfig
