#pragma once

// The hashes of the texts already sent to the data server, one bounded
// recency set per text kind. The sets are made at construction and never
// added or removed, so the cache itself needs no lock; each set has its own.
// The master publishes a cache whole and replaces it at a text reset.

#include <array>
#include <cstdint>
#include <memory>

#include "common/enums.h"
#include "common/utils/int_bound_set.h"
#include "platform/clock.h"

namespace utils {

class TextCache {
 public:
  // A negative limit counts as 0 (unbounded). Method texts take
  // maxNumberOfMethod, SQL texts maxNumberOfSql, thread stacks, database
  // connections and stack traces maxNumberOfStack, every other kind
  // (TextRecordTypeCount included) maxNumberOfText.
  TextCache(std::int32_t maxNumberOfMethod, std::int32_t maxNumberOfSql,
            std::int32_t maxNumberOfText, std::int32_t maxNumberOfStack,
            const platform::Clock& clock = platform::SystemClock());

  // False for a kind the cache keeps no set for.
  bool Contains(common::TextRecordType kind, std::int32_t hash) const;
  // Records the hash as the newest of its kind; nothing for an unknown kind.
  void Add(common::TextRecordType kind, std::int32_t hash);

 private:
  IntBoundSet* SetFor(common::TextRecordType kind) const;

  // Indexed by kind; index 0 is no kind and stays empty.
  std::array<std::unique_ptr<IntBoundSet>, common::TextRecordTypeCount + 1> cacheRecord;
};

std::shared_ptr<TextCache> NewTextCache(std::int32_t maxNumberOfMethod, std::int32_t maxNumberOfSql,
                                        std::int32_t maxNumberOfText, std::int32_t maxNumberOfStack,
                                        const platform::Clock& clock = platform::SystemClock());

}  // namespace utils
