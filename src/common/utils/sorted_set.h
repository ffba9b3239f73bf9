#pragma once

// A skip list of int32 keys ordered by (int64 score, key), with a key index,
// so that insertion, update, removal and lookup cost O(log n) on average.
// Not thread-safe: it lives inside IntBoundSet, whose lock guards it.

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

namespace utils {

inline constexpr int SKIPLIST_MAXLEVEL = 32;

class SortedSetNode {
 public:
  std::int32_t Key() const { return key; }
  std::int64_t Score() const { return score; }

 private:
  friend class SortedSet;

  struct SortedSetLevel {
    SortedSetNode* forward = nullptr;
    std::int64_t span = 0;  // level-0 steps that the link covers
  };

  SortedSetNode(std::int32_t k, std::int64_t s, int levels) : key(k), score(s), level(levels) {}

  std::int32_t key;
  std::int64_t score;
  SortedSetNode* backward = nullptr;  // previous node at level 0; none for the first
  std::vector<SortedSetLevel> level;
};

class SortedSet {
 public:
  SortedSet();
  SortedSet(const SortedSet&) = delete;
  SortedSet& operator=(const SortedSet&) = delete;

  // Adds the key with the score, or moves a present key to the new score.
  // True only when the key was new.
  bool AddOrUpdate(std::int32_t key, std::int64_t score);

  // Removes the key; the node comes back detached from the set, or null when
  // the key is absent.
  std::unique_ptr<SortedSetNode> Remove(std::int32_t key);

  // Removes the first node in order (lowest score, then lowest key); null
  // when the set is empty.
  std::unique_ptr<SortedSetNode> PopMin();

  // The key's node, valid until the set next changes; null when absent.
  const SortedSetNode* GetByKey(std::int32_t key) const;

  std::int64_t Length() const { return length; }

  // Walks every level and the index and reports whether the links, spans,
  // order, tail and length agree. For tests.
  bool CheckInvariants() const;

 private:
  using Path = SortedSetNode* [SKIPLIST_MAXLEVEL];
  using Ranks = std::int64_t[SKIPLIST_MAXLEVEL];

  // Fills, for each level in use, the last node ordered before (score, key)
  // and its level-0 rank.
  void findPath(std::int64_t score, std::int32_t key, Path& update, Ranks& rank);
  // Allocates a node of a random level for (score, key) and links it in.
  std::unique_ptr<SortedSetNode> insertNode(std::int64_t score, std::int32_t key);
  // Links an unlinked node in at its own levels, by its score and key.
  void linkNode(SortedSetNode* node);
  // Unlinks the node with exactly this score and key; false when none.
  bool deleteEntry(std::int64_t score, std::int32_t key);
  void deleteNode(SortedSetNode* node, Path& update);

  SortedSetNode header;
  SortedSetNode* tail = nullptr;
  std::int64_t length = 0;
  int level = 1;
  std::unordered_map<std::int32_t, std::unique_ptr<SortedSetNode>> dict;  // owns the nodes
};

inline std::unique_ptr<SortedSet> NewSortedSet() { return std::make_unique<SortedSet>(); }

}  // namespace utils
