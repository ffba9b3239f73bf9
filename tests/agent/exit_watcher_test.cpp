#include "agent/exit_watcher.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <thread>

#include "common/log.h"
#include "fakes/eventually.h"
#include "fakes/temp_dir.h"
#include "platform/unix_socket.h"

namespace agent {
namespace {

void MakeSocketFile(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
}

// Runs in the death-test child: a watcher over a fresh channel, fed `counts`
// with the given debug mode. In debug mode a termination signal follows, as
// the counts alone must not end the process. With `stop`, the watcher's stop
// on the way out waits for a thread that sends a count, as it waits for a
// slave's thread that leaves, and logs what became of the count.
[[noreturn]] void Watch(const std::string& socket, bool debug, std::vector<int> counts,
                        bool stop = false) {
  RouteTerminationSignals();
  ExitChannel& channel = *new ExitChannel;
  auto watcher = ExitWatcher::Start(channel, socket);
  if (!watcher.ok()) ::_exit(3);
  if (stop) {
    (*watcher)->SetStopOnExit([&channel] {
      auto sent = std::make_shared<std::atomic<int>>(0);  // 1: taken, 2: refused
      std::thread leaving([&channel, sent] { *sent = channel.Send(1).ok() ? 1 : 2; });
      const bool returned = fakes::Eventually([&] { return sent->load() != 0; });
      // A sender still waiting is left behind, so that the test fails
      // instead of hanging; the process ends right after.
      returned ? leaving.join() : leaving.detach();
      common::ProcessLog(!returned    ? "stop: count still waiting"
                         : *sent == 1 ? "stop: count taken"
                                      : "stop: count refused");
    });
  }
  (void)std::move(watcher).value().release();  // kept until the process ends
  common::DebugMode = debug;
  for (int c : counts) {
    if (!channel.Send(c).ok()) break;
  }
  if (debug) {
    common::ProcessLog("counts taken");
    ::kill(::getpid(), SIGTERM);
  }
  for (;;) ::pause();
}

// Runs in the death-test child: a SIGTERM arrives while a socket file is
// being made through WhileWatching. The making goes on until the watcher has
// begun to end the process (the exit channel is closed then), and only then
// makes the file; the way out must still remove it.
[[noreturn]] void MakeSocketFileWhileEnding(const std::string& socket) {
  RouteTerminationSignals();
  ExitChannel& channel = *new ExitChannel;
  auto watcher = ExitWatcher::Start(channel, socket);
  if (!watcher.ok()) ::_exit(3);
  ExitWatcher& w = **watcher;
  (void)std::move(watcher).value().release();  // kept until the process ends
  common::Status made = w.WhileWatching([&] {
    ::kill(::getpid(), SIGTERM);
    if (!fakes::Eventually([&] { return !channel.Send(1).ok(); })) ::_exit(4);
    MakeSocketFile(socket);
    return common::Status::Ok();
  });
  if (!made.ok()) ::_exit(5);
  for (;;) ::pause();
}

// The child is forked from the test (the default death-test style), so it
// sees the same temp directory as the checks that follow.
class ExitWatcherTest : public ::testing::Test {};

TEST_F(ExitWatcherTest, LastSlaveGoneEndsTheProcessAndRemovesTheSocket) {
  fakes::TempDir dir;
  std::string socket = dir.File("s.sock");
  MakeSocketFile(socket);
  EXPECT_EXIT(Watch(socket, false, {2, 1, 0}), ::testing::ExitedWithCode(0),
              "waiting SIGTERM\\.\\.\\.\n.* No python process running\\.\n$");
  EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST_F(ExitWatcherTest, InDebugModeOnlyTheSignalEndsIt) {
  fakes::TempDir dir;
  std::string socket = dir.File("s.sock");
  MakeSocketFile(socket);
  EXPECT_EXIT(Watch(socket, true, {1, 0, 0}), ::testing::ExitedWithCode(0),
              "counts taken\n.* got SIGTERM\n$");
  EXPECT_FALSE(std::filesystem::exists(socket));
}

// Either way out runs the owner's stop after the reason is logged, and a
// count sent meanwhile fails at once: the watcher that would take it is the
// one ending the process, waiting for the stop.
TEST_F(ExitWatcherTest, TheStopRunsOnTheWayOutAndNoCountWaitsForTheWatcher) {
  struct Case {
    const char* name;
    bool debug;
    std::vector<int> counts;
    const char* output;
  };
  const Case cases[] = {
      {"last slave gone", false, {1, 0}, "No python process running\\.\n.* stop: count refused\n$"},
      {"signal", true, {0}, "got SIGTERM\n.* stop: count refused\n$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::TempDir dir;
    std::string socket = dir.File("s.sock");
    MakeSocketFile(socket);
    EXPECT_EXIT(Watch(socket, c.debug, c.counts, true), ::testing::ExitedWithCode(0), c.output);
    EXPECT_FALSE(std::filesystem::exists(socket));
  }
}

// No socket file outlives the process: one being made when a signal comes
// is waited for and removed on the way out.
TEST_F(ExitWatcherTest, ASocketFileMadeWhileTheProcessEndsGoesWithIt) {
  fakes::TempDir dir;
  std::string socket = dir.File("s.sock");
  EXPECT_EXIT(MakeSocketFileWhileEnding(socket), ::testing::ExitedWithCode(0), "got SIGTERM\n$");
  EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST_F(ExitWatcherTest, OnlyASocketFileIsRemoved) {
  fakes::TempDir dir;
  std::string regular = dir.Write("regular", "keep");
  EXPECT_EXIT(Watch(regular, false, {0}), ::testing::ExitedWithCode(0), "No python process");
  EXPECT_TRUE(std::filesystem::exists(regular));
  platform::RemoveSocketFile(dir.File("missing"));
  platform::RemoveSocketFile("");
}

// The owner can stop the watcher: both threads end without ending the
// process, the socket file stays, and a sender no longer waits for a count.
TEST_F(ExitWatcherTest, DestroyingTheWatcherStopsItWithoutEndingTheProcess) {
  fakes::TempDir dir;
  std::string socket = dir.File("s.sock");
  MakeSocketFile(socket);
  ExitChannel channel;
  {
    auto watcher = ExitWatcher::Start(channel, socket);
    ASSERT_TRUE(watcher.ok()) << watcher.message();
    ASSERT_TRUE(channel.Send(3).ok());
    int made = 0;
    EXPECT_TRUE((*watcher)
                    ->WhileWatching([&] {
                      ++made;
                      return common::Status::Ok();
                    })
                    .ok());
    (*watcher)->Stop();
    // A stopped watcher can no longer clean up: nothing more is made.
    common::Status refused = (*watcher)->WhileWatching([&] {
      ++made;
      return common::Status::Ok();
    });
    EXPECT_EQ(refused.message(), "the process is ending");
    EXPECT_EQ(made, 1);
  }
  EXPECT_TRUE(std::filesystem::exists(socket));
  EXPECT_FALSE(channel.Send(0).ok());
}

}  // namespace
}  // namespace agent
