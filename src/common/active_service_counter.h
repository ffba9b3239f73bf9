#pragma once

// Counts transaction starts in a ring of three slots, one per interval
// between two readings, so that a reading gives the mean starts per interval
// over the last three intervals. Increment runs on the slaves' threads, the
// reading on the link thread; both hold cursorSync (an innermost lock).

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

namespace common {

class ActiveServiceCounter {
 public:
  // Counts one start in the current slot.
  void Increment();

  // The total of the three slots divided by 3 (in float32); then the oldest
  // slot is cleared and becomes the current one.
  float GetCountPer3Sec();

 private:
  // Advances the cursor, clears the slot it now names and returns what that
  // slot held. cursorSync must be held.
  std::uint64_t getNextSlotAndClear();

  std::mutex cursorSync;
  int cursor = 0;
  std::array<std::uint64_t, 3> activeServiceCounts{};
};

std::unique_ptr<ActiveServiceCounter> NewActiveServiceCounter();

}  // namespace common
