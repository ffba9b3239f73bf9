#pragma once

// A set of int32 keys of bounded size that forgets the least recently
// appended key when full. Thread-safe: every operation holds the set's lock
// for its whole duration (an innermost lock); look-ups share it, since every
// slave thread looks texts up for every message and they rarely add.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "common/utils/sorted_set.h"
#include "platform/clock.h"

namespace utils {

class IntBoundSet {
 public:
  struct AppendResult {
    std::int32_t removedKey = 0;
    bool removed = false;
  };

  // maxLength 0 (or negative) means unbounded. The clock orders appends; it
  // must outlive the set.
  explicit IntBoundSet(std::int32_t maxLength,
                       const platform::Clock& clock = platform::SystemClock());

  // Makes the value the newest key. When the set already holds maxLength
  // keys, the oldest one is removed first and reported, even when it is the
  // value itself (which is then added back at once).
  AppendResult Append(std::int32_t value);

  // Looks the value up without making it newer.
  bool Contains(std::int32_t value) const;

  std::int64_t Len() const;

 private:
  mutable std::shared_mutex syncLock;
  SortedSet items;  // scored by the time of the last Append
  const std::int32_t maxLength;
  const platform::Clock& clock_;
};

std::unique_ptr<IntBoundSet> NewIntBoundSet(std::int32_t maxLength,
                                            const platform::Clock& clock = platform::SystemClock());

}  // namespace utils
