// Ranks of items by value, found through a hash of the values: sorting a
// column (or grouping tuples) by rank needs one comparison sort of the
// distinct values only, which pays when values repeat and compare slowly.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <vector>

#include "absl/container/flat_hash_map.h"

namespace velmor {

// The rank of each of the items 0 to n-1 among their distinct values:
// items equal by `eq` (which `hash` must agree with) share a rank, and ranks
// ascend as `less` orders the values. Items are named by their numbers in
// all three. With `sample` set, gives up (returns empty) when more than
// three quarters of the first `sample` items are distinct.
template <class Hash, class Eq, class Less>
std::vector<uint32_t> ranks_by_value(uint32_t n, const Hash& hash, const Eq& eq, const Less& less,
                                     size_t sample = 0) {
  absl::flat_hash_map<uint32_t, uint32_t, Hash, Eq> ids(0, hash, eq);
  std::vector<uint32_t> firsts;  // the first item of each distinct value
  std::vector<uint32_t> ranks(n);
  for (uint32_t i = 0; i < n; ++i) {
    if (sample != 0 && i == sample && firsts.size() * 4 > sample * 3) return {};
    auto [it, fresh] = ids.try_emplace(i, static_cast<uint32_t>(firsts.size()));
    if (fresh) firsts.push_back(i);
    ranks[i] = it->second;
  }
  std::vector<uint32_t> order(firsts.size());
  std::iota(order.begin(), order.end(), 0u);
  std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return less(firsts[x], firsts[y]); });
  std::vector<uint32_t> rank_of(order.size());
  for (uint32_t i = 0; i < order.size(); ++i) rank_of[order[i]] = i;
  for (uint32_t& r : ranks) r = rank_of[r];
  return ranks;
}

}  // namespace velmor
