#include "common/utils/sorted_set.h"

#include <random>
#include <thread>

namespace utils {

namespace {

// The process's pseudo-random source, one engine per thread so that sets
// guarded by different locks never contend for it.
std::uint64_t RandomInt63() {
  thread_local std::mt19937_64 engine([] {
    std::random_device device;
    std::seed_seq seq{
        device(), device(), device(),
        static_cast<unsigned>(std::hash<std::thread::id>()(std::this_thread::get_id()))};
    return std::mt19937_64(seq);
  }());
  return engine() >> 1;
}

// 1 plus one level for each draw whose bits 32..47 fall in the lowest quarter
// of their range (probability 1/4 each), at most SKIPLIST_MAXLEVEL.
int randomLevel() {
  int level = 1;
  while (level < SKIPLIST_MAXLEVEL && ((RandomInt63() >> 32) & 0xFFFF) < 16384) ++level;
  return level;
}

// (score a, key a) orders before (score b, key b).
bool Less(std::int64_t score_a, std::int32_t key_a, std::int64_t score_b, std::int32_t key_b) {
  return score_a < score_b || (score_a == score_b && key_a < key_b);
}

}  // namespace

SortedSet::SortedSet() : header(0, 0, SKIPLIST_MAXLEVEL) {}

void SortedSet::findPath(std::int64_t score, std::int32_t key, Path& update, Ranks& rank) {
  SortedSetNode* x = &header;
  for (int i = level - 1; i >= 0; --i) {
    rank[i] = i == level - 1 ? 0 : rank[i + 1];
    while (SortedSetNode* next = x->level[i].forward) {
      if (!Less(next->score, next->key, score, key)) break;
      rank[i] += x->level[i].span;
      x = next;
    }
    update[i] = x;
  }
}

void SortedSet::linkNode(SortedSetNode* node) {
  Path update;
  Ranks rank;
  findPath(node->score, node->key, update, rank);

  const int node_level = static_cast<int>(node->level.size());
  if (node_level > level) {
    for (int i = level; i < node_level; ++i) {
      rank[i] = 0;
      update[i] = &header;
      header.level[i].span = length;
    }
    level = node_level;
  }
  for (int i = 0; i < node_level; ++i) {
    node->level[i].forward = update[i]->level[i].forward;
    update[i]->level[i].forward = node;
    node->level[i].span = update[i]->level[i].span - (rank[0] - rank[i]);
    update[i]->level[i].span = (rank[0] - rank[i]) + 1;
  }
  for (int i = node_level; i < level; ++i) ++update[i]->level[i].span;

  node->backward = update[0] == &header ? nullptr : update[0];
  if (SortedSetNode* next = node->level[0].forward) {
    next->backward = node;
  } else {
    tail = node;
  }
  ++length;
}

std::unique_ptr<SortedSetNode> SortedSet::insertNode(std::int64_t score, std::int32_t key) {
  // Allocate before touching the links, so that a failed allocation leaves
  // the set as it was.
  std::unique_ptr<SortedSetNode> node(new SortedSetNode(key, score, randomLevel()));
  linkNode(node.get());
  return node;
}

void SortedSet::deleteNode(SortedSetNode* node, Path& update) {
  for (int i = 0; i < level; ++i) {
    if (update[i]->level[i].forward == node) {
      update[i]->level[i].span += node->level[i].span - 1;
      update[i]->level[i].forward = node->level[i].forward;
    } else {
      --update[i]->level[i].span;
    }
  }
  if (SortedSetNode* next = node->level[0].forward) {
    next->backward = node->backward;
  } else {
    tail = node->backward;
  }
  while (level > 1 && header.level[level - 1].forward == nullptr) --level;
  --length;

  for (auto& l : node->level) l = {};
  node->backward = nullptr;
}

bool SortedSet::deleteEntry(std::int64_t score, std::int32_t key) {
  Path update;
  Ranks rank;
  findPath(score, key, update, rank);
  SortedSetNode* x = update[0]->level[0].forward;
  if (x == nullptr || x->score != score || x->key != key) return false;
  deleteNode(x, update);
  return true;
}

bool SortedSet::AddOrUpdate(std::int32_t key, std::int64_t score) {
  auto [it, inserted] = dict.try_emplace(key);
  if (inserted) {
    try {
      it->second = insertNode(score, key);
    } catch (...) {
      dict.erase(it);
      throw;
    }
    return true;
  }
  SortedSetNode* node = it->second.get();
  if (node->score == score) return false;
  // Move the node to its new place; it keeps its level, which was drawn
  // independently of its score.
  deleteEntry(node->score, key);
  node->score = score;
  linkNode(node);
  return false;
}

std::unique_ptr<SortedSetNode> SortedSet::Remove(std::int32_t key) {
  auto it = dict.find(key);
  if (it == dict.end()) return nullptr;
  deleteEntry(it->second->score, key);
  std::unique_ptr<SortedSetNode> node = std::move(it->second);
  dict.erase(it);
  return node;
}

std::unique_ptr<SortedSetNode> SortedSet::PopMin() {
  SortedSetNode* first = header.level[0].forward;
  if (first == nullptr) return nullptr;
  return Remove(first->key);
}

const SortedSetNode* SortedSet::GetByKey(std::int32_t key) const {
  auto it = dict.find(key);
  return it == dict.end() ? nullptr : it->second.get();
}

bool SortedSet::CheckInvariants() const {
  if (level < 1 || level > SKIPLIST_MAXLEVEL) return false;
  if (static_cast<std::int64_t>(dict.size()) != length) return false;

  // Level 0: order, backward links, tail, index, and each node's rank.
  std::unordered_map<const SortedSetNode*, std::int64_t> rank_of;
  rank_of[&header] = 0;
  const SortedSetNode* prev = nullptr;
  std::int64_t rank = 0;
  for (const SortedSetNode* x = header.level[0].forward; x; x = x->level[0].forward) {
    ++rank;
    if (x->level.empty() || static_cast<int>(x->level.size()) > level) return false;
    if (x->backward != prev) return false;
    if (prev && !Less(prev->score, prev->key, x->score, x->key)) return false;
    auto it = dict.find(x->key);
    if (it == dict.end() || it->second.get() != x) return false;
    rank_of[x] = rank;
    prev = x;
  }
  if (rank != length || tail != prev) return false;

  // Higher levels: each link skips exactly `span` level-0 steps; a link to
  // the end covers the steps to the end.
  for (int i = 0; i < level; ++i) {
    const SortedSetNode* x = &header;
    while (true) {
      const SortedSetNode* next = x->level[i].forward;
      auto target = next ? rank_of.find(next) : rank_of.end();
      if (next && target == rank_of.end()) return false;
      std::int64_t target_rank = next ? target->second : length;
      if (x->level[i].span != target_rank - rank_of[x]) return false;
      if (!next) break;
      if (static_cast<int>(next->level.size()) <= i) return false;
      x = next;
    }
  }
  if (level > 1 && header.level[level - 1].forward == nullptr) return false;
  for (int i = level; i < SKIPLIST_MAXLEVEL; ++i) {
    if (header.level[i].forward != nullptr) return false;
  }
  return true;
}

}  // namespace utils
