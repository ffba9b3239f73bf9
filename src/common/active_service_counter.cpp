/*
 * Increment adds to the cursor's slot, and a reading moves the cursor on, takes that slot's old
 * count and adds the other two, all under cursorSync.
 */
#include "common/active_service_counter.h"

namespace common {

void ActiveServiceCounter::Increment() {
  std::scoped_lock lock(cursorSync);
  ++activeServiceCounts[cursor];
}

std::uint64_t ActiveServiceCounter::getNextSlotAndClear() {
  cursor = (cursor + 1) % 3;
  std::uint64_t count = activeServiceCounts[cursor];
  activeServiceCounts[cursor] = 0;
  return count;
}

float ActiveServiceCounter::GetCountPer3Sec() {
  std::scoped_lock lock(cursorSync);
  // With slots {5, 2, 8} and cursor 0, the cursor becomes 1 and 2 is taken; the sum is 2 + 5 + 8 =
  // 15, giving 5.0.
  std::uint64_t sum = getNextSlotAndClear();
  for (int i = 0; i < 3; ++i) {
    if (i != cursor) sum += activeServiceCounts[i];
  }
  return static_cast<float>(sum) / 3.0f;
}

std::unique_ptr<ActiveServiceCounter> NewActiveServiceCounter() {
  return std::make_unique<ActiveServiceCounter>();
}

}  // namespace common
