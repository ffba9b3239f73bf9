#pragma once

// The hand-over of remaining-slave counts from the master to the exit
// watcher. It holds no value: Send returns only once the receiver has taken
// the count, so a sender (the master, under slaveLock) is held up until the
// watcher has seen it. Any thread may send; one thread receives.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace agent {

class ExitChannel {
 public:
  ExitChannel() = default;
  ExitChannel(const ExitChannel&) = delete;
  ExitChannel& operator=(const ExitChannel&) = delete;

  // Hands `count` over and waits until Receive has taken it. Senders queue
  // up one at a time. Waits for ever when nobody receives any more.
  void Send(std::int32_t count);

  // Waits for the next count and takes it.
  std::int32_t Receive();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool full_ = false;  // a count waits in value_
  std::int32_t value_ = 0;
  std::uint64_t sent_ = 0;   // counts put into the slot so far
  std::uint64_t taken_ = 0;  // counts taken out so far
};

}  // namespace agent
