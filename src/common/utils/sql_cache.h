#pragma once

// The parsed-SQL cache: normalised statements by the hash of their raw text,
// so that a statement reported again by any slave is not scanned again. It
// holds at most its capacity and forgets the entry inserted longest ago;
// reading an entry does not make it younger.

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/utils/sql_parse.h"

namespace utils {

class CachedSqlHashQueue {
 public:
  // Capacity `length`, or 2003 when `length` is 0 or negative.
  explicit CachedSqlHashQueue(std::int32_t length);

  // The record stored under `hash`: the one already there (the other
  // arguments are then dropped and the entry keeps its age), or a new one
  // built from them, which may push out the oldest entry.
  SqlRef Intern(std::int32_t hash, std::int32_t parsedSqlHash, std::string parsedSql,
                std::string parameter, std::vector<std::int32_t> inlineParameterIndex,
                std::vector<std::int32_t> boundParameterIndex,
                std::vector<std::string> boundParameterNames, std::int32_t parameterSymbol,
                std::int32_t unnamedParamCount);
  // The same for a record built by the caller; its `hash` is the key.
  SqlRef Intern(SQL record);

  // The record stored under `key`, or null.
  SqlRef Get(std::int32_t key) const;

  std::size_t Capacity() const { return capacity_; }

 private:
  const std::size_t capacity_;
  mutable std::shared_mutex syncLock;  // look-ups share it
  std::unordered_map<std::int32_t, SqlRef> items_;
  // The stored hashes in order of insertion, as a ring once full: keys_[next_]
  // is then the oldest.
  std::vector<std::int32_t> keys_;
  std::size_t next_ = 0;
};

std::unique_ptr<CachedSqlHashQueue> NewCachedSqlHashQueue(std::int32_t length);

}  // namespace utils
