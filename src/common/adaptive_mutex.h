#pragma once

// A mutex that spins briefly before it sleeps, for critical sections of a few
// dozen instructions that many threads enter at a high rate (the send queue,
// which every slave thread enters for every record). A plain mutex puts a
// thread that finds it held to sleep at once, and the holder then pays a
// wake-up system call on leaving; here the short wait is usually over before
// either happens. Meets the Lockable requirements, so it works with
// std::scoped_lock, std::unique_lock and std::condition_variable_any.

#include <pthread.h>

namespace common {

class AdaptiveMutex {
 public:
  AdaptiveMutex() {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
    pthread_mutex_init(&mutex_, &attr);
    pthread_mutexattr_destroy(&attr);
  }
  ~AdaptiveMutex() { pthread_mutex_destroy(&mutex_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() { pthread_mutex_lock(&mutex_); }
  bool try_lock() { return pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() { pthread_mutex_unlock(&mutex_); }

 private:
  pthread_mutex_t mutex_;
};

}  // namespace common
