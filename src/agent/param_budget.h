#pragma once

// The budget for slave parameter bytes held in memory at one time, across
// all slaves. A slave takes a share for the length its message announces
// before it reads the parameter and gives it back once the message is
// handled. A slave whose share does not fit waits, its socket unread (its
// own writes then block in the slave): nothing is dropped, and slaves whose
// shares fit go on.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>

#include "base/status.h"
#include "common/adaptive_mutex.h"

namespace agent {

// The default budget: room for several of the largest parameters at once
// while a burst of large messages cannot take the host's memory.
inline constexpr std::size_t kParamBudgetBytes = 256u * 1024 * 1024;

class ParamBudget {
 public:
  // A share of the budget, given back when the lease ends.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { Release(); }

    void Release();
    std::size_t bytes() const { return bytes_; }

   private:
    friend class ParamBudget;
    Lease(ParamBudget* budget, std::size_t bytes) : budget_(budget), bytes_(bytes) {}
    ParamBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
  };

  explicit ParamBudget(std::size_t capacity = kParamBudgetBytes) : capacity_(capacity) {}
  ParamBudget(const ParamBudget&) = delete;
  ParamBudget& operator=(const ParamBudget&) = delete;

  // Waits until `bytes` fit beside what is taken, then takes them. A request
  // beyond the whole budget is taken as the whole budget (it waits until
  // nothing else is held). Zero bytes never wait. Fails when `stop` is
  // requested first (the connection is being shut down).
  common::StatusOr<Lease> Acquire(std::size_t bytes, std::stop_token stop = {});

  std::size_t capacity() const;
  // Changes the budget; waiting requests are looked at again.
  void SetCapacity(std::size_t capacity);
  std::size_t inUse() const;
  // The number of requests waiting for room.
  std::size_t waiting() const;

 private:
  void Give(std::size_t bytes);

  // Every slave thread takes and gives back a share for every message.
  mutable common::AdaptiveMutex mutex_;
  std::condition_variable_any freed_;
  std::size_t capacity_;
  std::size_t inUse_ = 0;
  std::size_t waiting_ = 0;
};

}  // namespace agent
