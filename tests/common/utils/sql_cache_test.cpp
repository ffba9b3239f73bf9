/*
 * Checks a cache of parsed-SQL records keyed by raw statement hash, which holds a fixed number of
 * entries and forgets them in insertion order. Intern stores a record built from its arguments,
 * unless the hash is already stored; then it returns the stored record. Get looks a hash up
 * without changing the order. Capacity defaults, eviction order, and consistency under concurrent
 * interns and reads are covered.
 */
#include "common/utils/sql_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

utils::SqlRef InternText(utils::CachedSqlHashQueue& cache, std::int32_t hash,
                         const std::string& text) {
  // Only the hash and text vary. The parsed hash is hash + 1, which the second-intern test reads
  // back as 2 for hash 1.
  return cache.Intern(hash, hash + 1, text, "p", {1}, {2}, {"?"}, ':', 1);
}

TEST(CachedSqlHashQueue, CapacityDefaultsWhenNotPositive) {
  struct Case {
    std::int32_t length;
    std::size_t capacity;
  } cases[] = {{0, 2003}, {-5, 2003}, {3, 3}, {10000, 10000}};
  // A length of zero or below gives 2003 entries, and a positive length is kept as given.
  for (const auto& c : cases) {
    EXPECT_EQ(utils::NewCachedSqlHashQueue(c.length)->Capacity(), c.capacity) << c.length;
  }
  // The default capacity is really kept: 2003 entries stay, the next pushes
  // out the first.
  auto cache = utils::NewCachedSqlHashQueue(0);
  for (std::int32_t h = 1; h <= 2003; ++h) InternText(*cache, h, "x");
  EXPECT_NE(cache->Get(1), nullptr);
  InternText(*cache, 2004, "x");
  EXPECT_EQ(cache->Get(1), nullptr);
  EXPECT_NE(cache->Get(2), nullptr);
}

TEST(CachedSqlHashQueue, InternBuildsTheRecordFromItsArguments) {
  utils::CachedSqlHashQueue cache(3);
  // Arguments in order: raw hash, parsed hash, parsed text, inline pack, literal offsets, bound
  // offsets, bound names, parameter symbol, unnamed count.
  const auto r = cache.Intern(7, 8, "SELECT #", "1", {7}, {3, 9}, {"?", "A"}, 58, 1);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->hash, 7);
  EXPECT_EQ(r->ParsedSqlHash, 8);
  EXPECT_EQ(r->ParsedSql, "SELECT #");
  EXPECT_EQ(r->InlineParameterPack, "1");
  EXPECT_EQ(r->inlineParameterIndex, std::vector<std::int32_t>{7});
  EXPECT_EQ(r->BoundParameterIndex, (std::vector<std::int32_t>{3, 9}));
  EXPECT_EQ(r->BoundParameterNames, (std::vector<std::string>{"?", "A"}));
  EXPECT_EQ(r->parameterSymbol, 58);
  EXPECT_EQ(r->unnamedParamCount, 1);
  EXPECT_EQ(cache.Get(7), r);
}

TEST(CachedSqlHashQueue, ForgetsInInsertionOrder) {
  struct Case {
    const char* name;
    std::vector<std::int32_t> interned;  // in order
    std::vector<std::int32_t> read_before_last;
    std::vector<std::int32_t> gone;
    std::vector<std::int32_t> kept;
  } cases[] = {
      {"oldest goes", {1, 2, 3, 4}, {}, {1}, {2, 3, 4}},
      {"reads do not refresh", {1, 2, 3, 4}, {1, 1, 1}, {1}, {2, 3, 4}},
      // Interning a stored hash again does not make it younger.
      {"re-intern does not refresh", {1, 2, 3, 1, 4}, {}, {1}, {2, 3, 4}},
      {"turns over twice", {1, 2, 3, 4, 5, 6, 7}, {}, {1, 2, 3, 4}, {5, 6, 7}},
      {"negative and zero hashes", {-1, 0, 5, 6}, {}, {-1}, {0, 5, 6}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    utils::CachedSqlHashQueue cache(3);
    for (std::size_t k = 0; k < c.interned.size(); ++k) {
      // The reads come just before the last intern, the one that evicts, so a read that refreshed
      // its key would change which key goes.
      if (k + 1 == c.interned.size()) {
        for (auto h : c.read_before_last) EXPECT_NE(cache.Get(h), nullptr);
      }
      // Each record's text is "t" plus its hash, so every kept hash is checked against the record
      // it returns.
      InternText(cache, c.interned[k], "t" + std::to_string(c.interned[k]));
    }
    for (auto h : c.gone) EXPECT_EQ(cache.Get(h), nullptr) << h;
    for (auto h : c.kept) {
      const auto r = cache.Get(h);
      ASSERT_NE(r, nullptr) << h;
      EXPECT_EQ(r->ParsedSql, "t" + std::to_string(h));
    }
  }
}

TEST(CachedSqlHashQueue, SecondInternReturnsTheStoredRecord) {
  utils::CachedSqlHashQueue cache(3);
  const auto first = InternText(cache, 1, "first");
  const auto second = cache.Intern(1, 99, "second", "q", {}, {}, {}, 0, 0);
  // The first record comes back: its text and its parsed hash (1 + 1 = 2) come from the first
  // call, not the second.
  EXPECT_EQ(second, first);
  EXPECT_EQ(second->ParsedSql, "first");
  EXPECT_EQ(cache.Get(1)->ParsedSqlHash, 2);
}

TEST(CachedSqlHashQueue, GetOfAnUnknownHashIsNull) {
  utils::CachedSqlHashQueue cache(3);
  EXPECT_EQ(cache.Get(42), nullptr);
  InternText(cache, 41, "x");
  EXPECT_EQ(cache.Get(42), nullptr);
}

// Threads intern and read overlapping hashes in a cache small enough to turn
// over all the time. Every record read must be the one of its key, and two
// threads interning a hash that stays stored get one record.
TEST(CachedSqlHashQueue, ThreadsInternAndReadAtOnce) {
  utils::CachedSqlHashQueue small(16);
  utils::CachedSqlHashQueue large(100000);
  constexpr int kThreads = 8;
  constexpr std::int32_t kHashes = 2000;
  std::vector<std::vector<utils::SqlRef>> interned(kThreads, std::vector<utils::SqlRef>(kHashes));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (std::int32_t k = 0; k < kHashes; ++k) {
        // Since 7 and 2000 share no factor, (7k + 13t) mod 2000 visits every hash once per thread,
        // in a different order for each thread.
        const std::int32_t h = (k * 7 + t * 13) % kHashes;
        interned[t][h] = InternText(large, h, std::to_string(h));
        InternText(small, h, std::to_string(h));
        // Probes h - 1 and h + 5 may be absent or outside 0..1999, so only records that are found
        // are checked.
        for (std::int32_t probe : {h, h - 1, h + 5}) {
          if (auto r = small.Get(probe); r && r->ParsedSql != std::to_string(probe)) ++wrong;
          if (auto r = large.Get(probe); r && r->hash != probe) ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  for (std::int32_t h = 0; h < kHashes; ++h) {
    // The large cache never evicts, so every thread must have received the one record first stored
    // for each hash.
    for (int t = 1; t < kThreads; ++t) ASSERT_EQ(interned[t][h], interned[0][h]) << h;
  }
  int stored = 0;
  for (std::int32_t h = 0; h < kHashes; ++h) stored += small.Get(h) != nullptr;
  // 8 x 2000 interns far exceed 16 slots, so the small cache ends full.
  EXPECT_EQ(stored, 16);
}

}  // namespace
