// Text-cache cost on the hot path: a lookup per text met, an append per text
// sent. Measured against a mutex-guarded std::unordered_set, the cheapest
// structure that answers the same question without keeping recency.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <random>
#include <unordered_set>
#include <vector>

#include "common/utils/text_cache.h"

namespace {

std::vector<std::int32_t> Hashes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::int32_t> out(n);
  for (auto& h : out) h = static_cast<std::int32_t>(rng());
  return out;
}

// The same hashes in another order, so that lookups do not walk memory in
// the order it was allocated.
std::vector<std::int32_t> Shuffled(std::vector<std::int32_t> hashes) {
  std::shuffle(hashes.begin(), hashes.end(), std::mt19937(3));
  return hashes;
}

void BM_TextCacheContains(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto cache = utils::NewTextCache(0, static_cast<std::int32_t>(n), 0, 0);
  auto hashes = Hashes(n, 1);
  for (auto h : hashes) cache->Add(common::TextRecordTypeSql, h);
  hashes = Shuffled(std::move(hashes));
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(cache->Contains(common::TextRecordTypeSql, hashes[i]));
    if (++i == n) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TextCacheContains)->Arg(1000)->Arg(50000);

// Every append of a new hash to a full set evicts the oldest one.
void BM_TextCacheAddEvicting(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  auto cache = utils::NewTextCache(0, static_cast<std::int32_t>(n), 0, 0);
  auto hashes = Hashes(n * 4, 2);
  for (std::size_t k = 0; k < n; ++k) cache->Add(common::TextRecordTypeSql, hashes[k]);
  std::size_t i = n;
  for (auto _ : state) {
    cache->Add(common::TextRecordTypeSql, hashes[i]);
    if (++i == hashes.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TextCacheAddEvicting)->Arg(1000)->Arg(50000);

void BM_BaselineLockedHashSetContains(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::mutex lock;
  std::unordered_set<std::int32_t> set;
  auto hashes = Hashes(n, 1);
  set.insert(hashes.begin(), hashes.end());
  hashes = Shuffled(std::move(hashes));
  std::size_t i = 0;
  for (auto _ : state) {
    std::scoped_lock guard(lock);
    benchmark::DoNotOptimize(set.count(hashes[i]));
    if (++i == n) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BaselineLockedHashSetContains)->Arg(1000)->Arg(50000);

}  // namespace
