#include "common/utils/text_cache.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "fakes/fake_clock.h"

namespace utils {
namespace {

using common::TextRecordType;

// How many of `n` distinct hashes a kind keeps.
int Kept(TextCache& cache, TextRecordType kind, int n) {
  for (int h = 0; h < n; ++h) cache.Add(kind, h);
  int kept = 0;
  for (int h = 0; h < n; ++h) kept += cache.Contains(kind, h) ? 1 : 0;
  return kept;
}

TEST(TextCache, EachKindHasTheCapacityOfItsLimit) {
  struct Case {
    int kind;
    int kept;
  } cases[] = {
      {common::TextRecordTypeMethod, 1},         {common::TextRecordTypeSql, 2},
      {common::TextRecordTypeEventDetailMsg, 3}, {common::TextRecordTypeService, 3},
      {common::TextRecordTypeTxcall, 3},         {common::TextRecordTypeBrowserInfo, 3},
      {common::TextRecordTypeThreadName, 3},     {common::TextRecordTypeThreadStack, 4},
      {common::TextRecordTypeUserId, 3},         {common::TextRecordTypeDbc, 4},
      {common::TextRecordTypeStackTrace, 4},     {common::TextRecordTypeCount, 3},
  };
  fakes::FakeClock clock;
  auto cache = NewTextCache(1, 2, 3, 4, clock);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(Kept(*cache, static_cast<TextRecordType>(c.kind), 10), c.kept);
  }
}

TEST(TextCache, KindsAreSeparate) {
  auto cache = NewTextCache(0, 0, 0, 0);
  cache->Add(common::TextRecordTypeSql, 42);
  EXPECT_TRUE(cache->Contains(common::TextRecordTypeSql, 42));
  EXPECT_FALSE(cache->Contains(common::TextRecordTypeMethod, 42));
  EXPECT_FALSE(cache->Contains(common::TextRecordTypeSql, 43));
}

TEST(TextCache, UnknownKindKeepsNothing) {
  auto cache = NewTextCache(0, 0, 0, 0);
  for (int kind : {0, 13, 200, 255}) {
    SCOPED_TRACE(kind);
    cache->Add(static_cast<TextRecordType>(kind), 7);
    EXPECT_FALSE(cache->Contains(static_cast<TextRecordType>(kind), 7));
  }
}

TEST(TextCache, NegativeLimitIsUnbounded) {
  auto cache = NewTextCache(-1, 5, -1, 5);
  EXPECT_EQ(Kept(*cache, common::TextRecordTypeMethod, 3000), 3000);
  EXPECT_EQ(Kept(*cache, common::TextRecordTypeUserId, 3000), 3000);
  EXPECT_EQ(Kept(*cache, common::TextRecordTypeSql, 3000), 5);
}

// Several slave threads check and record the same hashes at once.
TEST(TextCache, ConcurrentLookupsAndAdds) {
  auto cache = NewTextCache(0, 100, 0, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&cache] {
      for (int h = 0; h < 2000; ++h) {
        for (auto kind : {common::TextRecordTypeMethod, common::TextRecordTypeSql}) {
          if (!cache->Contains(kind, h)) cache->Add(kind, h);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  int methods = 0, sqls = 0;
  for (int h = 0; h < 2000; ++h) {
    methods += cache->Contains(common::TextRecordTypeMethod, h);
    sqls += cache->Contains(common::TextRecordTypeSql, h);
  }
  EXPECT_EQ(methods, 2000);
  // A full set drops its oldest key even when the appended hash is already
  // there, so two threads that both missed the same hash can leave the set a
  // few keys short of its capacity; it never holds more than the capacity,
  // and the newest hash is always kept.
  EXPECT_LE(sqls, 100);
  EXPECT_GE(sqls, 90);
  EXPECT_TRUE(cache->Contains(common::TextRecordTypeSql, 1999));
}

}  // namespace
}  // namespace utils
