#pragma once

// A mutex that serves its waiters in the order they asked. A thread that
// releases it and asks again at once queues behind those already waiting,
// which a plain mutex does not promise: there the releasing thread usually
// wins again. The link's writer needs the promise, because a long reply
// takes and gives back the lock frame group by frame group, and a
// keep-alive or a slave's answer waiting for it must get its turn between
// two groups rather than after the whole reply.
//
// Thread-safe; meets the Lockable requirements of std::scoped_lock.

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace net {

class FairMutex {
 public:
  FairMutex() = default;
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;

  void lock() {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = next_++;
    if (ticket == serving_) return;
    ++waiting_;
    turn_.wait(guard, [&] { return serving_ == ticket; });
    --waiting_;
  }

  bool try_lock() {
    std::scoped_lock guard(mutex_);
    if (next_ != serving_) return false;
    ++next_;
    return true;
  }

  void unlock() {
    bool wake = false;
    {
      std::scoped_lock guard(mutex_);
      ++serving_;
      wake = waiting_ > 0;
    }
    // Every waiter checks its own ticket; only the next one goes on.
    if (wake) turn_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable turn_;
  std::uint64_t next_ = 0;     // under mutex_: the ticket the next lock() draws
  std::uint64_t serving_ = 0;  // under mutex_: the ticket that holds the lock
  std::uint32_t waiting_ = 0;  // under mutex_
};

}  // namespace net
