#pragma once

// The exit watcher: ends the process with status 0 on SIGINT or SIGTERM, or
// when the master reports that no slave is left (outside debug mode). Before
// ending it removes the socket file, closes the exit channel, runs the stop
// its owner handed it (which cuts the data-server link and joins the slaves'
// connection threads), joins its other thread and closes the agent log file.
// Other threads run on until the process ends.

#include <signal.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "agent/exit_channel.h"
#include "base/status.h"
#include "platform/unique_fd.h"

namespace agent {

// Blocks SIGINT and SIGTERM in the calling thread, so that every thread
// started afterwards inherits the block and the signals reach only the
// watcher. Call on the main thread before any other thread starts. Also makes
// a write to a vanished peer an ordinary error rather than a fatal signal.
void RouteTerminationSignals();

// Owns the watcher's two threads: one takes the signals, the other the counts
// from the exit channel. The program keeps it for the rest of the process;
// destroying it stops and joins both threads without ending the process.
class ExitWatcher {
 public:
  // Starts both threads. `exitChannel` must outlive the watcher. Fails when
  // the signal or wake-up descriptor cannot be had.
  static common::StatusOr<std::unique_ptr<ExitWatcher>> Start(ExitChannel& exitChannel,
                                                              std::string socketPath);

  ExitWatcher(const ExitWatcher&) = delete;
  ExitWatcher& operator=(const ExitWatcher&) = delete;
  // Stop().
  ~ExitWatcher();

  // Stops taking signals and counts (the channel is closed, so no sender
  // waits for a count that nobody takes) and joins both threads, without
  // ending the process. When a watcher thread is already ending the process,
  // waits for that end instead. Not on a watcher thread; a second call does
  // nothing.
  void Stop();

  // Runs `create` (which makes the socket file) unless a watcher thread is
  // ending the process or the watcher was stopped; the way out waits for a
  // `create` under way before it removes the socket file, so no socket file
  // outlives the process. Fails with "the process is ending" when refused.
  // Any thread but a watcher thread.
  common::Status WhileWatching(const std::function<common::Status()>& create);

  // `stop` runs on the way out, on the watcher thread that ends the process:
  // after the reason is logged, the socket file removed and the exit channel
  // closed (so a thread it waits for is not held by a count nobody takes),
  // before the agent log file closes. It must end the threads it stops
  // promptly. Any thread; replaces the previous one.
  void SetStopOnExit(std::function<void()> stop);

 private:
  ExitWatcher(ExitChannel& exitChannel, std::string socketPath, platform::UniqueFd signals,
              platform::UniqueFd wake);

  void WatchSignals(std::stop_token stop);
  void WatchCounts(std::stop_token stop);
  // Both watcher threads end the process through here. The first one ends
  // it; for the other it returns at once, and its loop then ends.
  void EndProcess(const char* reason);

  ExitChannel& exitChannel_;
  const std::string socketPath_;
  // Also orders the threads' start before EndProcess reads them, and a
  // WhileWatching under way before the socket file's removal.
  std::mutex stopLock_;
  std::function<void()> stopOnExit_;  // under stopLock_
  enum State { kWatching, kEnding, kStopped };
  std::atomic<State> state_{kWatching};  // kEnding: a watcher thread is ending the process
  platform::UniqueFd signals_;           // signalfd for SIGINT and SIGTERM
  platform::UniqueFd wake_;              // eventfd: readable once the watcher stops
  // Last, so that both end before the descriptors they read are closed.
  std::jthread signalThread_;
  std::jthread countThread_;
};

}  // namespace agent
