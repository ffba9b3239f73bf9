#pragma once

// The exit watcher: ends the process with status 0 on SIGINT or SIGTERM, or
// when the master reports that no slave is left (outside debug mode). Before
// ending it removes the socket file and closes the agent log file; it neither
// waits for nor stops the other threads.

#include <signal.h>

#include <memory>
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
  // Stops taking signals and counts (the channel is closed, so no sender
  // waits for a count that nobody takes) and joins both threads.
  ~ExitWatcher();

 private:
  ExitWatcher(ExitChannel& exitChannel, std::string socketPath, platform::UniqueFd signals,
              platform::UniqueFd wake);

  void WatchSignals(std::stop_token stop);
  void WatchCounts(std::stop_token stop);

  ExitChannel& exitChannel_;
  const std::string socketPath_;
  platform::UniqueFd signals_;  // signalfd for SIGINT and SIGTERM
  platform::UniqueFd wake_;     // eventfd: readable once the watcher stops
  // Last, so that both end before the descriptors they read are closed.
  std::jthread signalThread_;
  std::jthread countThread_;
};

}  // namespace agent
