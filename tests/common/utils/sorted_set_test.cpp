/*
 * Checks a sorted set that orders int32 keys by int64 score, then by signed key, with
 * CheckInvariants verifying its skip-list links and spans. Tests cover ordering at the score
 * extremes, moving a key to a new score, empty and absent lookups, and a long random run compared
 * against a std::set model.
 */
#include "common/utils/sorted_set.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <utility>
#include <vector>

namespace utils {
namespace {

// Pops the minimum until none is left, so the keys come back in order and the set ends empty.
std::vector<std::int32_t> DrainKeys(SortedSet& set) {
  std::vector<std::int32_t> keys;
  while (auto node = set.PopMin()) keys.push_back(node->Key());
  return keys;
}

TEST(SortedSet, OrdersByScoreThenSignedKey) {
  SortedSet set;
  EXPECT_TRUE(set.AddOrUpdate(7, 10));
  EXPECT_TRUE(set.AddOrUpdate(1, 10));
  EXPECT_TRUE(set.AddOrUpdate(-1, 10));
  EXPECT_TRUE(set.AddOrUpdate(100, -5));
  EXPECT_TRUE(set.AddOrUpdate(2, INT64_MIN));
  EXPECT_TRUE(set.AddOrUpdate(3, INT64_MAX));
  ASSERT_TRUE(set.CheckInvariants());
  // INT64_MIN sorts first and INT64_MAX last, and the three keys tied at score 10 come out as -1,
  // 1, 7.
  EXPECT_EQ(DrainKeys(set), (std::vector<std::int32_t>{2, 100, -1, 1, 7, 3}));
  EXPECT_TRUE(set.CheckInvariants());
}

TEST(SortedSet, UpdateMovesAKeyAndSameScoreChangesNothing) {
  SortedSet set;
  set.AddOrUpdate(1, 1);
  set.AddOrUpdate(2, 2);
  set.AddOrUpdate(3, 3);
  // AddOrUpdate returns true only for a key not yet present; updating to a new score or to the
  // same one returns false.
  EXPECT_FALSE(set.AddOrUpdate(2, 2));
  EXPECT_FALSE(set.AddOrUpdate(1, 4));
  EXPECT_EQ(set.Length(), 3);
  ASSERT_NE(set.GetByKey(1), nullptr);
  EXPECT_EQ(set.GetByKey(1)->Score(), 4);
  ASSERT_TRUE(set.CheckInvariants());
  // Key 1, moved to score 4, now drains last.
  EXPECT_EQ(DrainKeys(set), (std::vector<std::int32_t>{2, 3, 1}));
}

TEST(SortedSet, EmptyAndAbsentGiveNone) {
  SortedSet set;
  EXPECT_EQ(set.PopMin(), nullptr);
  EXPECT_EQ(set.Remove(5), nullptr);
  EXPECT_EQ(set.GetByKey(5), nullptr);
  set.AddOrUpdate(5, 50);
  EXPECT_EQ(set.Remove(6), nullptr);
  EXPECT_EQ(set.Length(), 1);
  // Remove hands back the removed node, which still holds its key and score.
  auto removed = set.Remove(5);
  ASSERT_NE(removed, nullptr);
  EXPECT_EQ(removed->Key(), 5);
  EXPECT_EQ(removed->Score(), 50);
  EXPECT_EQ(set.Length(), 0);
  EXPECT_EQ(set.PopMin(), nullptr);
  EXPECT_TRUE(set.CheckInvariants());
}

// Random operations against an ordered model, with the skip list's links and
// spans checked after every step. Narrow key and score ranges force updates,
// equal scores and removals of present keys.
TEST(SortedSet, RandomOperationsMatchAnOrderedModel) {
  std::mt19937 rng(20240501);
  SortedSet set;
  std::set<std::pair<std::int64_t, std::int32_t>> order;
  std::map<std::int32_t, std::int64_t> score_of;
  for (int step = 0; step < 20000; ++step) {
    // Keys span -150 to 149 and scores -25 to 24.
    std::int32_t key = static_cast<std::int32_t>(rng() % 300) - 150;
    std::int64_t score = static_cast<std::int64_t>(rng() % 50) - 25;
    // Values 0 to 2 remove, pop and look up, and the other five of eight add or update, so the set
    // tends to grow.
    switch (rng() % 8) {
      case 0: {
        auto node = set.Remove(key);
        auto it = score_of.find(key);
        ASSERT_EQ(node != nullptr, it != score_of.end());
        if (node) {
          EXPECT_EQ(node->Score(), it->second);
          order.erase({it->second, key});
          score_of.erase(it);
        }
        break;
      }
      case 1: {
        auto node = set.PopMin();
        ASSERT_EQ(node != nullptr, !order.empty());
        if (node) {
          EXPECT_EQ(std::make_pair(node->Score(), node->Key()), *order.begin());
          score_of.erase(order.begin()->second);
          order.erase(order.begin());
        }
        break;
      }
      case 2: {
        const SortedSetNode* node = set.GetByKey(key);
        auto it = score_of.find(key);
        ASSERT_EQ(node != nullptr, it != score_of.end());
        if (node) {
          EXPECT_EQ(node->Score(), it->second);
        }
        break;
      }
      default: {
        auto it = score_of.find(key);
        bool is_new = it == score_of.end();
        // The old pair is erased before the new one is inserted, which keeps one model entry per
        // key.
        if (!is_new) order.erase({it->second, key});
        score_of[key] = score;
        order.insert({score, key});
        ASSERT_EQ(set.AddOrUpdate(key, score), is_new);
      }
    }
    // Length and skip-list checks run after every step, so a fault is reported at the step that
    // caused it.
    ASSERT_EQ(set.Length(), static_cast<std::int64_t>(order.size()));
    ASSERT_TRUE(set.CheckInvariants()) << "after step " << step;
  }
  std::vector<std::int32_t> want;
  for (const auto& [score, key] : order) want.push_back(key);
  EXPECT_EQ(DrainKeys(set), want);
}

}  // namespace
}  // namespace utils
