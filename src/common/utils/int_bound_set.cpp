#include "common/utils/int_bound_set.h"

#include <chrono>

namespace utils {

IntBoundSet::IntBoundSet(std::int32_t maxLength, const platform::Clock& clock)
    : maxLength(maxLength < 0 ? 0 : maxLength), clock_(clock) {}

IntBoundSet::AppendResult IntBoundSet::Append(std::int32_t value) {
  std::scoped_lock lock(syncLock);
  AppendResult result;
  if (maxLength > 0 && items.Length() >= maxLength) {
    if (std::unique_ptr<SortedSetNode> oldest = items.PopMin()) {
      result.removedKey = oldest->Key();
      result.removed = true;
    }
  }
  // Recency is measured on the monotonic clock: a step of the wall clock must
  // not make new keys look older than the ones they should outlive.
  std::int64_t now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.MonotonicNow().time_since_epoch())
          .count();
  items.AddOrUpdate(value, now);
  return result;
}

bool IntBoundSet::Contains(std::int32_t value) const {
  std::shared_lock lock(syncLock);
  return items.GetByKey(value) != nullptr;
}

std::int64_t IntBoundSet::Len() const {
  std::shared_lock lock(syncLock);
  return items.Length();
}

std::unique_ptr<IntBoundSet> NewIntBoundSet(std::int32_t maxLength, const platform::Clock& clock) {
  return std::make_unique<IntBoundSet>(maxLength, clock);
}

}  // namespace utils
