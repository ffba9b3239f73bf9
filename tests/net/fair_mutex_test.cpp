// FairMutex as the thread sanitizer sees it. Built from a mutex and a
// condition variable, it is a lock to the sanitizer only through its
// annotations; without them a lock-order inversion through writeLock would
// pass unreported.

#include "net/fair_mutex.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

#ifdef TALVOREN_TSAN_MUTEX
// Takes `first` then `second` on a thread of its own, and lets both go.
void LockInOrder(net::FairMutex& first, net::FairMutex& second) {
  std::thread([&] {
    std::scoped_lock a(first);
    std::scoped_lock b(second);
  }).join();
}
#endif

TEST(FairMutex, AnInversionIsReportedUnderTheThreadSanitizer) {
#ifndef TALVOREN_TSAN_MUTEX
  GTEST_SKIP() << "only the thread sanitizer build sees the inversion";
#else
  // The child re-runs this binary instead of forking a process that may
  // hold other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // One order, then the other, one after the other: no deadlock happens, but
  // two threads that ran them at once could deadlock. The report makes the
  // child fail whatever TSAN_OPTIONS says about halting.
  EXPECT_EXIT(
      {
        net::FairMutex writeLock;
        net::FairMutex other;
        LockInOrder(writeLock, other);
        LockInOrder(other, writeLock);
        std::exit(0);
      },
      [](int status) { return !WIFEXITED(status) || WEXITSTATUS(status) != 0; },
      "ThreadSanitizer: lock-order-inversion");
#endif
}

}  // namespace
