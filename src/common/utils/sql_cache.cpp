/*
 * Bounded cache of parsed-SQL records keyed by hash, handed out as shared const records. Intern
 * returns the record already held for a hash or stores the new one; when full it reuses slots of
 * keys_ in turn, so the earliest stored hash goes first and a hit does not renew it. Get looks up
 * under a shared lock; an evicted record stays alive for holders of it.
 */
#include "common/utils/sql_cache.h"

#include <utility>

namespace utils {
namespace {
constexpr std::int32_t kDefaultCapacity = 2003;
}

CachedSqlHashQueue::CachedSqlHashQueue(std::int32_t length)
    : capacity_(static_cast<std::size_t>(length > 0 ? length : kDefaultCapacity)) {}

std::unique_ptr<CachedSqlHashQueue> NewCachedSqlHashQueue(std::int32_t length) {
  return std::make_unique<CachedSqlHashQueue>(length);
}

SqlRef CachedSqlHashQueue::Intern(std::int32_t hash, std::int32_t parsedSqlHash,
                                  std::string parsedSql, std::string parameter,
                                  std::vector<std::int32_t> inlineParameterIndex,
                                  std::vector<std::int32_t> boundParameterIndex,
                                  std::vector<std::string> boundParameterNames,
                                  std::int32_t parameterSymbol, std::int32_t unnamedParamCount) {
  SQL record;
  record.hash = hash;
  record.ParsedSql = std::move(parsedSql);
  record.ParsedSqlHash = parsedSqlHash;
  record.InlineParameterPack = std::move(parameter);
  record.inlineParameterIndex = std::move(inlineParameterIndex);
  record.BoundParameterIndex = std::move(boundParameterIndex);
  record.BoundParameterNames = std::move(boundParameterNames);
  record.parameterSymbol = parameterSymbol;
  record.unnamedParamCount = unnamedParamCount;
  return Intern(std::move(record));
}

SqlRef CachedSqlHashQueue::Intern(SQL record) {
  const std::int32_t hash = record.hash;
  // Built before the lock so that the allocation does not lengthen it; lost
  // only when another thread interned the same hash first.
  auto fresh = std::make_shared<const SQL>(std::move(record));
  std::scoped_lock lock(syncLock);
  auto [it, inserted] = items_.try_emplace(hash, fresh);
  // A duplicate hash keeps the stored record and its place in keys_; the fresh one is dropped.
  if (!inserted) return it->second;
  if (keys_.size() < capacity_) {
    keys_.push_back(hash);
  } else {
    // With capacity 3 holding 1, 2, 3, interning 4 erases 1, writes 4 into slot 0 and moves next_
    // to 1, so 5 would evict 2.
    items_.erase(keys_[next_]);
    keys_[next_] = hash;
    next_ = (next_ + 1) % capacity_;
  }
  return fresh;
}

SqlRef CachedSqlHashQueue::Get(std::int32_t key) const {
  std::shared_lock lock(syncLock);
  auto it = items_.find(key);
  // Null when the hash was never interned or has been evicted.
  return it == items_.end() ? nullptr : it->second;
}

}  // namespace utils
