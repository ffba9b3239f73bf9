#pragma once

// The hand-over of remaining-slave counts from the master to the exit
// watcher. It holds no value: Send returns once the receiver has taken the
// count, so a sender (the master, under slaveLock) is held up until the
// watcher has seen it and the counts arrive in the order of the removals.
// Any thread may send; one thread receives. Once the receiver has stopped
// (Close), every send returns at once: nothing under slaveLock waits for a
// watcher that is gone.

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/status.h"

namespace agent {

class ExitChannel {
 public:
  ExitChannel() = default;
  ExitChannel(const ExitChannel&) = delete;
  ExitChannel& operator=(const ExitChannel&) = delete;

  // Hands `count` over and waits until Receive has taken it. Senders queue
  // up one at a time. Fails without waiting, or stops waiting, once the
  // channel is closed.
  common::Status Send(std::int32_t count);

  // Waits for the next count and takes it; fails once the channel is closed.
  common::StatusOr<std::int32_t> Receive();

  // The receiver is gone: wakes and fails every waiting and later call.
  void Close();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool closed_ = false;
  bool full_ = false;  // a count waits in value_
  std::int32_t value_ = 0;
  std::uint64_t sent_ = 0;   // counts put into the slot so far
  std::uint64_t taken_ = 0;  // counts taken out so far
};

}  // namespace agent
