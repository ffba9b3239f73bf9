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

#if defined(__SANITIZE_THREAD__)
#define TALVOREN_TSAN_MUTEX 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define TALVOREN_TSAN_MUTEX 1
#endif
#endif

#ifdef TALVOREN_TSAN_MUTEX
#include <sanitizer/tsan_interface.h>
#endif

namespace net {

namespace fair_mutex_internal {
// Under ThreadSanitizer the mutex is announced as one: built from a mutex
// and a condition variable that are free again when lock() returns, it would
// otherwise be invisible to the sanitizer, which then could neither order
// what it guards nor report a lock-order inversion through it. Elsewhere
// these cost nothing.
#ifdef TALVOREN_TSAN_MUTEX
inline void Create(void* m) { __tsan_mutex_create(m, __tsan_mutex_not_static); }
inline void Destroy(void* m) { __tsan_mutex_destroy(m, __tsan_mutex_not_static); }
inline void PreLock(void* m, unsigned flags) { __tsan_mutex_pre_lock(m, flags); }
inline void PostLock(void* m, unsigned flags) { __tsan_mutex_post_lock(m, flags, 0); }
inline void PreUnlock(void* m) { (void)__tsan_mutex_pre_unlock(m, 0); }
inline void PostUnlock(void* m) { __tsan_mutex_post_unlock(m, 0); }
inline constexpr unsigned kTryLock = __tsan_mutex_try_lock;
inline constexpr unsigned kTryLockFailed = __tsan_mutex_try_lock | __tsan_mutex_try_lock_failed;
#else
inline void Create(void*) {}
inline void Destroy(void*) {}
inline void PreLock(void*, unsigned) {}
inline void PostLock(void*, unsigned) {}
inline void PreUnlock(void*) {}
inline void PostUnlock(void*) {}
inline constexpr unsigned kTryLock = 0;
inline constexpr unsigned kTryLockFailed = 0;
#endif
}  // namespace fair_mutex_internal

class FairMutex {
 public:
  FairMutex() { fair_mutex_internal::Create(this); }
  ~FairMutex() { fair_mutex_internal::Destroy(this); }
  FairMutex(const FairMutex&) = delete;
  FairMutex& operator=(const FairMutex&) = delete;

  void lock() {
    fair_mutex_internal::PreLock(this, 0);
    {
      std::unique_lock guard(mutex_);
      const std::uint64_t ticket = next_++;
      if (ticket != serving_) {
        ++waiting_;
        turn_.wait(guard, [&] { return serving_ == ticket; });
        --waiting_;
      }
    }
    fair_mutex_internal::PostLock(this, 0);
  }

  bool try_lock() {
    fair_mutex_internal::PreLock(this, fair_mutex_internal::kTryLock);
    bool taken = false;
    {
      std::scoped_lock guard(mutex_);
      if (next_ == serving_) {
        ++next_;
        taken = true;
      }
    }
    fair_mutex_internal::PostLock(
        this, taken ? fair_mutex_internal::kTryLock : fair_mutex_internal::kTryLockFailed);
    return taken;
  }

  void unlock() {
    fair_mutex_internal::PreUnlock(this);
    bool wake = false;
    {
      std::scoped_lock guard(mutex_);
      ++serving_;
      wake = waiting_ > 0;
    }
    // Every waiter checks its own ticket; only the next one goes on.
    if (wake) turn_.notify_all();
    fair_mutex_internal::PostUnlock(this);
  }

 private:
  // The sanitizer knows this lock by the object's address, the address of
  // its first member; were that mutex_, the two locks would be one to it.
  std::uint64_t next_ = 0;     // under mutex_: the ticket the next lock() draws
  std::uint64_t serving_ = 0;  // under mutex_: the ticket that holds the lock
  std::uint32_t waiting_ = 0;  // under mutex_
  std::mutex mutex_;
  std::condition_variable turn_;
};

}  // namespace net
