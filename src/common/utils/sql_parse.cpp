#include "common/utils/sql_parse.h"

#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "common/helpers.h"
#include "common/utils/sql_cache.h"
#include "common/utils/sql_normalizer.h"

namespace utils {
namespace {

constexpr std::int32_t kParsedSqlCapacity = 10000;

CachedSqlHashQueue& parsedSqls() {
  static CachedSqlHashQueue cache(kParsedSqlCapacity);
  return cache;
}

// Raw hashes whose normal form came out as the raw text, each mapped to
// itself. Guarded by its own lock, held for one lookup (shared) or one
// insertion.
struct NoNeedParsingSet {
  std::shared_mutex lock;
  std::unordered_map<std::int32_t, std::int32_t> hashes;
};

NoNeedParsingSet& noNeedParsingSQLs() {
  static NoNeedParsingSet set;
  return set;
}

SqlRef findSqlByHash(std::int32_t hash) { return parsedSqls().Get(hash); }

// The records this thread looked up last, by hash, in front of the shared
// cache. Every slave thread looks up every SQL element of every profile, and
// the shared cache's locks were the most contended memory of the process;
// most elements repeat a statement the same thread saw a moment before. An
// entry is a record the shared cache handed out for that hash, so a hit
// answers what the shared cache answered then. Small, since each entry keeps
// its record alive.
//
// A text reset (ForgetSqlFronts) empties every thread's front before its
// next look-up, so nothing a front learnt before a reset answers after it.
std::atomic<std::uint64_t> frontGeneration{0};

class FrontCache {
 public:
  SqlRef Find(std::int32_t hash) {
    if (std::uint64_t now = frontGeneration.load(std::memory_order_acquire); now != generation_) {
      entries_ = {};
      generation_ = now;
      return nullptr;
    }
    const Entry& e = entries_[Slot(hash)];
    return e.sql && e.hash == hash ? e.sql : nullptr;
  }
  void Keep(std::int32_t hash, const SqlRef& sql) { entries_[Slot(hash)] = Entry{hash, sql}; }

 private:
  static constexpr std::size_t kEntries = 32;
  struct Entry {
    std::int32_t hash = 0;
    SqlRef sql;
  };
  static std::size_t Slot(std::int32_t hash) { return static_cast<std::uint32_t>(hash) % kEntries; }
  std::array<Entry, kEntries> entries_;
  std::uint64_t generation_ = 0;  // of frontGeneration when entries_ were kept
};

FrontCache& threadFront() {
  thread_local FrontCache front;
  return front;
}

SqlRef parse0(std::int32_t sqlHash, std::string_view sql, bool enableParseSqlTableName,
              common::ParameterStyleType parameterStyle) {
  SQL record = NormalizeSql(sqlHash, sql, enableParseSqlTableName, parameterStyle);
  // The texts are compared, not only the hashes: a hash collision, or a
  // caller's hash that is not the raw text's, must not pair the raw text with
  // offsets taken in another one.
  if (record.ParsedSqlHash == sqlHash && record.ParsedSql == sql) {
    auto& set = noNeedParsingSQLs();
    std::scoped_lock lock(set.lock);
    set.hashes.emplace(sqlHash, sqlHash);
  }
  return parsedSqls().Intern(std::move(record));
}

SqlRef lookUpOrParse(std::int32_t sqlHash, std::string_view sql, bool enableParseSqlTableName,
                     common::ParameterStyleType parameterStyle) {
  std::int32_t no_need = 0;
  {
    auto& set = noNeedParsingSQLs();
    std::shared_lock lock(set.lock);
    if (auto it = set.hashes.find(sqlHash); it != set.hashes.end()) no_need = it->second;
  }
  if (no_need != 0) {
    if (auto found = findSqlByHash(no_need)) return found;
  }
  if (auto found = findSqlByHash(sqlHash)) return found;
  return parse0(sqlHash, sql, enableParseSqlTableName, parameterStyle);
}

}  // namespace

std::vector<common::InlineParam> SQL::ToInlineParameter() const {
  std::vector<common::InlineParam> params;
  if (InlineParameterPack.empty() || inlineParameterIndex.empty()) return params;
  std::string_view rest = InlineParameterPack;
  for (std::size_t k = 0; k < inlineParameterIndex.size(); ++k) {
    const std::size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    std::string value;
    for (std::size_t at; (at = piece.find(COMMA)) != std::string_view::npos;) {
      value.append(piece.substr(0, at)).push_back(',');
      piece.remove_prefix(at + COMMA.size());
    }
    value.append(piece);
    params.push_back(common::InlineParam{std::move(value), inlineParameterIndex[k]});
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return params;
}

void ForgetSqlFronts() { frontGeneration.fetch_add(1, std::memory_order_release); }

SqlRef SqlParse(std::int32_t sqlHash, std::string_view sql, bool enableParseSql,
                bool enableParseSqlTableName, common::ParameterStyleType parameterStyle) {
  if (sql.empty()) return std::make_shared<const SQL>();
  if (!enableParseSql) {
    auto record = std::make_shared<SQL>();
    record->hash = sqlHash;
    record->ParsedSql.assign(sql);
    record->ParsedSqlHash = sqlHash;
    return record;
  }
  FrontCache& front = threadFront();
  if (SqlRef seen = front.Find(sqlHash)) return seen;
  SqlRef found = lookUpOrParse(sqlHash, sql, enableParseSqlTableName, parameterStyle);
  front.Keep(sqlHash, found);
  return found;
}

}  // namespace utils
