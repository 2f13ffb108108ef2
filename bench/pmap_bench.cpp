// PersistentMap against std::map with byte-string keys shaped like index
// keys (attribute, entity, value, transaction; 25-59 bytes) and 8-byte
// values. Each benchmark reports "time/entry" (per inserted, looked-up or
// scanned entry) and, where it builds a map, "heap_B/entry" (heap bytes the
// finished map holds per entry, from mallinfo2).
#include "core/persistent_map.h"

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

using velmor::PersistentMap;
using PMap = PersistentMap<std::string, std::uint64_t>;
using StdMap = std::map<std::string, std::uint64_t, std::less<>>;

void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}

std::string index_key(std::mt19937_64& rng) {
  std::string key;
  put_be(key, rng() % 200, 2);                // attribute
  put_be(key, rng() & 0xff'ffff'ffffULL, 8);  // entity
  key.push_back(static_cast<char>(1 + rng() % 4));
  const std::size_t value_len = 6 + rng() % 35;
  for (std::size_t i = 0; i < value_len; ++i) key.push_back(static_cast<char>('a' + rng() % 26));
  put_be(key, 1'000'000 + rng() % 100'000, 8);  // transaction
  return key;
}

// Distinct random keys, generated once per size.
const std::vector<std::string>& random_keys(std::size_t n) {
  static std::map<std::size_t, std::vector<std::string>> cache;
  auto& keys = cache[n];
  if (keys.empty()) {
    std::mt19937_64 rng(42);
    keys.reserve(n);
    for (std::size_t i = 0; i < n; ++i) keys.push_back(index_key(rng));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::shuffle(keys.begin(), keys.end(), rng);
  }
  return keys;
}

const std::vector<std::string>& sorted_keys(std::size_t n) {
  static std::map<std::size_t, std::vector<std::string>> cache;
  auto& keys = cache[n];
  if (keys.empty()) {
    keys = random_keys(n);
    std::sort(keys.begin(), keys.end());
  }
  return keys;
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

void per_entry(benchmark::State& state, std::size_t entries_per_iteration) {
  // Shown in seconds with an SI prefix: "412n" is 412 ns per entry.
  state.counters["time/entry"] = benchmark::Counter(
      static_cast<double>(entries_per_iteration) * static_cast<double>(state.iterations()),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void heap_per_entry(benchmark::State& state, std::size_t before, std::size_t after, std::size_t n) {
  state.counters["heap_B/entry"] = static_cast<double>(after - before) / static_cast<double>(n);
}

// Building a map by inserting random keys one by one into the same object.
void BM_PMapSetRandom(benchmark::State& state) {
  const auto& keys = random_keys(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    PMap map;
    for (std::size_t i = 0; i < keys.size(); ++i) map.set(keys[i], i);
    state.PauseTiming();
    heap_per_entry(state, before, heap_in_use(), keys.size());
    map = PMap();
    state.ResumeTiming();
  }
  per_entry(state, keys.size());
}

// Each insert makes a new version (path copy) and drops the previous one.
void BM_PMapInsertVersionsRandom(benchmark::State& state) {
  const auto& keys = random_keys(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    PMap map;
    for (std::size_t i = 0; i < keys.size(); ++i) map = map.insert(keys[i], i);
    state.PauseTiming();
    map = PMap();
    state.ResumeTiming();
  }
  per_entry(state, keys.size());
}

void BM_StdMapInsertRandom(benchmark::State& state) {
  const auto& keys = random_keys(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    StdMap map;
    for (std::size_t i = 0; i < keys.size(); ++i) map.insert_or_assign(keys[i], i);
    state.PauseTiming();
    heap_per_entry(state, before, heap_in_use(), keys.size());
    map = StdMap();
    state.ResumeTiming();
  }
  per_entry(state, keys.size());
}

// Building from sorted input; the input copy is made outside the timing.
void BM_PMapFromSorted(benchmark::State& state) {
  const auto& keys = sorted_keys(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::pair<std::string, std::uint64_t>> items;
    items.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) items.emplace_back(keys[i], i);
    const std::size_t before = heap_in_use();
    state.ResumeTiming();
    PMap map = PMap::from_sorted(std::move(items));
    state.PauseTiming();
    // The build copies key bytes and leaves the input strings allocated,
    // so the difference is the map alone.
    heap_per_entry(state, before, heap_in_use(), keys.size());
    items = {};
    map = PMap();
    state.ResumeTiming();
  }
  per_entry(state, keys.size());
}

void BM_StdMapFromSorted(benchmark::State& state) {
  const auto& keys = sorted_keys(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<std::pair<std::string, std::uint64_t>> items;
    items.reserve(keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) items.emplace_back(keys[i], i);
    state.ResumeTiming();
    StdMap map(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
    state.PauseTiming();
    map = StdMap();
    state.ResumeTiming();
  }
  per_entry(state, keys.size());
}

template <class Map>
Map build(std::size_t n) {
  const auto& keys = sorted_keys(n);
  std::vector<std::pair<std::string, std::uint64_t>> items;
  for (std::size_t i = 0; i < keys.size(); ++i) items.emplace_back(keys[i], i);
  if constexpr (std::is_same_v<Map, PMap>) {
    return PMap::from_sorted(std::move(items));
  } else {
    return Map(items.begin(), items.end());
  }
}

// Point lookups of present keys in random order.
template <class Map>
void BM_Find(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Map map = build<Map>(n);
  const auto& keys = random_keys(n);
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(map.find(keys[i++ % keys.size()]));
  }
  per_entry(state, 1);
}

// lower_bound at a random key, then 100 entries in order: the cost per
// scanned entry, the seek included.
template <class Map>
void BM_LowerBoundScan(benchmark::State& state) {
  constexpr int kScan = 100;
  const auto n = static_cast<std::size_t>(state.range(0));
  const Map map = build<Map>(n);
  const auto& keys = random_keys(n);
  std::size_t i = 0;
  for (auto _ : state) {
    std::uint64_t sum = 0;
    auto it = map.lower_bound(keys[i++ % keys.size()]);
    for (int k = 0; k < kScan && it != map.end(); ++k, ++it) sum += it->second + it->first.size();
    benchmark::DoNotOptimize(sum);
  }
  per_entry(state, kScan);
}

// A whole-map scan in order.
template <class Map>
void BM_FullScan(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const Map map = build<Map>(n);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (const auto& [key, value] : map) sum += value + key.size();
    benchmark::DoNotOptimize(sum);
  }
  per_entry(state, n);
}

constexpr std::int64_t kSmall = 100'000;
constexpr std::int64_t kLarge = 1'000'000;

BENCHMARK(BM_PMapSetRandom)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PMapInsertVersionsRandom)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMapInsertRandom)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PMapFromSorted)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdMapFromSorted)->Arg(kSmall)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Find, PMap)->Arg(kSmall)->Arg(kLarge);
BENCHMARK_TEMPLATE(BM_Find, StdMap)->Arg(kSmall)->Arg(kLarge);
BENCHMARK_TEMPLATE(BM_LowerBoundScan, PMap)->Arg(kSmall)->Arg(kLarge);
BENCHMARK_TEMPLATE(BM_LowerBoundScan, StdMap)->Arg(kSmall)->Arg(kLarge);
BENCHMARK_TEMPLATE(BM_FullScan, PMap)->Arg(kLarge)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_FullScan, StdMap)->Arg(kLarge)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
