#include "core/persistent_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace velmor {
namespace {

// Byte-string keys shaped like index keys: a few shared prefixes, lengths
// around 20-60, bytes across the whole range (0x00 and 0xff included, so
// signed-char ordering would show), plus keys that are prefixes of others.
std::string random_byte_key(std::mt19937_64& rng, std::uint64_t universe) {
  const std::uint64_t id = rng() % universe;
  std::mt19937_64 shape(id);  // the same id always yields the same key
  std::string key;
  key.push_back(static_cast<char>(shape() % 3 == 0 ? 0xff : shape() % 4));
  const std::size_t len = id % 17 == 0 ? 0 : 8 + shape() % 50;
  for (std::size_t i = 0; i < len; ++i) key.push_back(static_cast<char>(shape() % 7 == 0 ? 0 : shape()));
  if (id % 5 == 0) key.resize(key.size() / 2);  // often a prefix of a sibling key
  return key;
}

// Each configuration exercises one key layout; small node capacities give
// deep trees, so splits, merges and refills at every level happen with few
// entries (capacities of 8 and more keep a minimum fill of 2 or more, so an
// under-full node can need a refill rather than a merge).
struct PackedWide {
  using Map = PersistentMap<std::string, std::uint64_t>;
  using Model = std::map<std::string, std::uint64_t>;
  static std::string key(std::mt19937_64& rng, std::uint64_t universe) { return random_byte_key(rng, universe); }
  static std::uint64_t value(std::uint64_t v) { return v; }
};
struct PackedNarrow : PackedWide {
  using Map = PersistentMap<std::string, std::uint64_t, std::less<>, 8>;
};
struct IntegerKeys {
  using Map = PersistentMap<std::uint64_t, std::string, std::less<>, 9>;
  using Model = std::map<std::uint64_t, std::string>;
  static std::uint64_t key(std::mt19937_64& rng, std::uint64_t universe) { return rng() % universe; }
  static std::string value(std::uint64_t v) { return "value-with-heap-storage-" + std::to_string(v); }
};
// std::string under another order is stored as objects, not packed.
struct StringObjectKeys {
  using Map = PersistentMap<std::string, std::uint64_t, std::greater<>, 12>;
  using Model = std::map<std::string, std::uint64_t, std::greater<>>;
  static std::string key(std::mt19937_64& rng, std::uint64_t universe) { return random_byte_key(rng, universe); }
  static std::uint64_t value(std::uint64_t v) { return v; }
};

template <class Config>
class PersistentMapModelTest : public ::testing::Test {
 protected:
  using Map = typename Config::Map;
  using Model = typename Config::Model;

  // Full comparison: size, in-order iteration, and a lookup of every key.
  static void expect_equal(const Map& map, const Model& model) {
    ASSERT_EQ(map.size(), model.size());
    ASSERT_EQ(map.empty(), model.empty());
    auto it = map.begin();
    for (const auto& [key, value] : model) {
      ASSERT_TRUE(it != map.end());
      ASSERT_EQ(it.key(), key);
      ASSERT_EQ(it.value(), value);
      const auto* found = map.find(key);
      ASSERT_NE(found, nullptr);
      ASSERT_EQ(*found, value);
      ++it;
    }
    ASSERT_TRUE(it == map.end());
  }

  // lower_bound from `probe`, compared entry by entry for up to `steps`.
  static void expect_scan(const Map& map, const Model& model, const typename Model::key_type& probe,
                          int steps) {
    auto it = map.lower_bound(probe);
    auto mit = model.lower_bound(probe);
    for (int i = 0; i < steps && mit != model.end(); ++i, ++it, ++mit) {
      ASSERT_TRUE(it != map.end());
      ASSERT_EQ(it->first, mit->first);
      ASSERT_EQ(it->second, mit->second);
    }
    if (mit == model.end()) {
      ASSERT_TRUE(it == map.end());
    }
  }
};

using Configs = ::testing::Types<PackedWide, PackedNarrow, IntegerKeys, StringObjectKeys>;
TYPED_TEST_SUITE(PersistentMapModelTest, Configs);

// Random inserts, replacements, erases and lookups through both the
// version-returning and the in-place operations; snapshots taken along the
// way must still match their models after everything that came later.
TYPED_TEST(PersistentMapModelTest, RandomOperationsKeepEveryVersionIntact) {
  using Map = typename TestFixture::Map;
  using Model = typename TestFixture::Model;
  std::mt19937_64 rng(20240611);
  constexpr std::uint64_t kUniverse = 1500;  // small enough that keys repeat

  Map map;
  Model model;
  std::vector<std::pair<Map, Model>> snapshots;
  for (int step = 0; step < 6000; ++step) {
    const auto key = TypeParam::key(rng, kUniverse);
    const auto value = TypeParam::value(rng() % 1000);
    switch (rng() % 10) {
      case 0:
      case 1:
      case 2:
        map = map.insert(key, value);
        model.insert_or_assign(key, value);
        break;
      case 3:
      case 4:
        map.set(key, value);
        model.insert_or_assign(key, value);
        break;
      case 5:
        map = map.erase(key);
        model.erase(key);
        break;
      case 6:
      case 7:
        map.remove(key);
        model.erase(key);
        break;
      case 8: {
        const auto* found = map.find(key);
        const auto mit = model.find(key);
        ASSERT_EQ(found != nullptr, mit != model.end());
        if (found != nullptr) {
          ASSERT_EQ(*found, mit->second);
        }
        break;
      }
      case 9:
        TestFixture::expect_scan(map, model, key, 40);
        break;
    }
    if (step % 250 == 0) snapshots.emplace_back(map, model);
    // Phases of mostly erasing shrink the tree back down through merges.
    if (step == 3000) {
      for (int i = 0; i < 800; ++i) {
        const auto victim = TypeParam::key(rng, kUniverse);
        if (i % 2 == 0) {
          map.remove(victim);
        } else {
          map = map.erase(victim);
        }
        model.erase(victim);
      }
      TestFixture::expect_equal(map, model);
    }
  }
  TestFixture::expect_equal(map, model);
  for (const auto& [old_map, old_model] : snapshots) TestFixture::expect_equal(old_map, old_model);
}

// Erasing everything (in place and by versions) empties the tree; the map is
// usable again afterwards.
TYPED_TEST(PersistentMapModelTest, EraseToEmptyAndRefill) {
  using Map = typename TestFixture::Map;
  using Model = typename TestFixture::Model;
  std::mt19937_64 rng(7);
  Map map;
  Model model;
  for (int i = 0; i < 600; ++i) {
    const auto key = TypeParam::key(rng, 100000);
    map.set(key, TypeParam::value(i));
    model.insert_or_assign(key, TypeParam::value(i));
  }
  const Map full = map;
  const Model full_model = model;
  std::vector<typename Model::key_type> keys;
  for (const auto& entry : model) keys.push_back(entry.first);
  std::shuffle(keys.begin(), keys.end(), rng);
  Map by_versions = full;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    map.remove(keys[i]);
    by_versions = by_versions.erase(keys[i]);
  }
  EXPECT_TRUE(map.empty());
  EXPECT_TRUE(by_versions.empty());
  EXPECT_TRUE(map.begin() == map.end());
  EXPECT_TRUE(map.lower_bound(keys[0]) == map.end());
  EXPECT_EQ(map.find(keys[0]), nullptr);
  map.set(keys[0], TypeParam::value(1));
  EXPECT_EQ(map.size(), 1u);
  TestFixture::expect_equal(full, full_model);
}

// Bulk builds at sizes around node boundaries, then updates on top; the
// built version must stay unchanged.
TYPED_TEST(PersistentMapModelTest, FromSortedBuildsThenAcceptsUpdates) {
  using Map = typename TestFixture::Map;
  using Model = typename TestFixture::Model;
  for (const std::size_t n : {0, 1, 7, 8, 9, 10, 12, 13, 64, 65, 66, 73, 145, 4097}) {
    SCOPED_TRACE(n);
    std::mt19937_64 rng(n);
    Model model;
    while (model.size() < n) model.insert_or_assign(TypeParam::key(rng, 1u << 30), TypeParam::value(rng() % 99));
    std::vector<std::pair<typename Model::key_type, typename Model::mapped_type>> items(model.begin(),
                                                                                        model.end());
    const Map built = Map::from_sorted(std::move(items));
    TestFixture::expect_equal(built, model);
    if (n == 0) continue;
    TestFixture::expect_scan(built, model, model.begin()->first, static_cast<int>(n));

    Map updated = built;
    Model updated_model = model;
    for (int i = 0; i < 200; ++i) {
      const auto key = TypeParam::key(rng, 1u << 30);
      if (i % 3 == 0 && !updated_model.empty()) {
        const auto victim = std::next(updated_model.begin(), rng() % updated_model.size())->first;
        updated.remove(victim);
        updated_model.erase(victim);
      } else {
        updated.set(key, TypeParam::value(i));
        updated_model.insert_or_assign(key, TypeParam::value(i));
      }
    }
    TestFixture::expect_equal(updated, updated_model);
    TestFixture::expect_equal(built, model);
  }
}

// Erasing sorted runs empties nodes next to full neighbours (the build packs
// them full), so under-full nodes are refilled from the right (front run),
// from the left (back run) and from both (middle run), at leaf and inner
// level. Each step is checked; the built version must stay unchanged.
TYPED_TEST(PersistentMapModelTest, ErasingSortedRunsRefillsFromNeighbours) {
  using Map = typename TestFixture::Map;
  using Model = typename TestFixture::Model;
  std::mt19937_64 rng(17);
  Model model;
  while (model.size() < 700) model.insert_or_assign(TypeParam::key(rng, 1u << 30), TypeParam::value(rng() % 99));
  const Model built_model = model;
  const Map built = Map::from_sorted({model.begin(), model.end()});
  std::vector<typename Model::key_type> keys;
  for (const auto& entry : model) keys.push_back(entry.first);

  Map map = built;
  const auto erase_run = [&](std::size_t from, std::size_t to, bool backwards) {
    for (std::size_t k = 0; k < to - from; ++k) {
      const auto& key = keys[backwards ? to - 1 - k : from + k];
      if (k % 2 == 0) {
        map.remove(key);
      } else {
        map = map.erase(key);
      }
      model.erase(key);
      if (k % 16 == 0) {
        TestFixture::expect_equal(map, model);
      } else {
        TestFixture::expect_scan(map, model, key, 20);
      }
    }
  };
  erase_run(0, 200, false);
  erase_run(500, 700, true);
  erase_run(300, 450, false);
  TestFixture::expect_equal(map, model);
  TestFixture::expect_equal(built, built_model);
}

// Unsorted input or repeated keys still give a correct map: the entries are
// sorted and the last of equal keys wins, as if inserted in order.
TYPED_TEST(PersistentMapModelTest, FromSortedAcceptsUnsortedInputWithDuplicates) {
  using Map = typename TestFixture::Map;
  using Model = typename TestFixture::Model;
  std::mt19937_64 rng(99);
  std::vector<std::pair<typename Model::key_type, typename Model::mapped_type>> items;
  Model model;
  for (int i = 0; i < 2000; ++i) {
    const auto key = TypeParam::key(rng, 500);
    items.emplace_back(key, TypeParam::value(i));
    model.insert_or_assign(key, TypeParam::value(i));
  }
  TestFixture::expect_equal(Map::from_sorted(std::move(items)), model);
}

// In-place updates on one object never show through copies taken before.
TEST(PersistentMapTest, InPlaceUpdatesLeaveEarlierCopiesUnchanged) {
  PersistentMap<std::uint64_t, int> map;
  for (std::uint64_t i = 0; i < 1000; ++i) map.set(i, 1);
  const auto copy = map;
  for (std::uint64_t i = 0; i < 1000; i += 2) map.set(i, 2);
  for (std::uint64_t i = 1; i < 1000; i += 4) map.remove(i);
  map.set(5000, 3);
  ASSERT_EQ(copy.size(), 1000u);
  for (std::uint64_t i = 0; i < 1000; ++i) {
    ASSERT_NE(copy.find(i), nullptr);
    EXPECT_EQ(*copy.find(i), 1);
  }
  EXPECT_EQ(copy.find(5000), nullptr);
  EXPECT_EQ(map.size(), 1000u - 250u + 1u);
  EXPECT_EQ(*map.find(0), 2);
  EXPECT_EQ(map.find(1), nullptr);
  EXPECT_EQ(*map.find(3), 1);
}

// set_adjacent and remove_adjacent against a model that holds one entry per
// class (keys (class, stamp), one class per first component): random
// updates on versions that stay pinned, in a narrow tree so the class's
// entry often sits across a leaf edge and the calls answer kUnknown, in
// which case the test falls back as a caller would.
TEST(PersistentMapTest, AdjacentUpdatesKeepOneEntryPerClass) {
  using Key = std::pair<std::uint32_t, std::uint32_t>;
  using Map = PersistentMap<Key, int, std::less<>, 6>;
  using Adjacent = Map::Adjacent;
  const auto same = [](const Key& x, const Key& y) { return x.first == y.first; };
  std::mt19937_64 rng(5);
  Map map;
  std::map<std::uint32_t, std::pair<std::uint32_t, int>> model;  // class -> (stamp, value)
  std::vector<std::pair<Map, std::map<std::uint32_t, std::pair<std::uint32_t, int>>>> pinned;
  int unknown = 0;
  for (int step = 0; step < 20000; ++step) {
    const Key key{static_cast<std::uint32_t>(rng() % 700), static_cast<std::uint32_t>(rng() % 50)};
    const auto old = model.find(key.first);
    const auto lookup = [&]() -> std::optional<Key> {
      auto it = map.lower_bound(Key{key.first, 0});
      if (it == map.end() || it.key().first != key.first) return std::nullopt;
      return it.key();
    };
    if (rng() % 3 != 0) {
      const int value = step;
      const Adjacent r = map.set_adjacent(key, value, same);
      if (r == Adjacent::kUnknown) {
        ++unknown;
        if (auto present = lookup()) map.remove(*present);
        map.set(key, value);
      } else if (old == model.end()) {
        ASSERT_EQ(r, Adjacent::kAdded);
      } else {
        ASSERT_EQ(r, old->second.first == key.second ? Adjacent::kUnchanged : Adjacent::kReplaced);
        if (r == Adjacent::kUnchanged) continue;  // the entry and its value stay
      }
      model[key.first] = {key.second, value};
    } else {
      const Adjacent r = map.remove_adjacent(key, same);
      if (r == Adjacent::kUnknown) {
        ++unknown;
        if (auto present = lookup()) map.remove(*present);
      } else {
        ASSERT_EQ(r, old == model.end() ? Adjacent::kAbsent : Adjacent::kRemoved);
      }
      model.erase(key.first);
    }
    if (step % 2000 == 0) pinned.emplace_back(map, model);
  }
  EXPECT_GT(unknown, 100);
  for (auto& [version, content] : pinned) {
    version.set(Key{9999, 0}, 0);  // updates of a pinned version copy what it shares
    content[9999] = {0, 0};
  }
  pinned.emplace_back(map, model);
  for (const auto& [version, content] : pinned) {
    ASSERT_EQ(version.size(), content.size());
    auto it = version.begin();
    for (const auto& [cls, entry] : content) {
      ASSERT_EQ(it.key(), (Key{cls, entry.first}));
      ASSERT_EQ(it.value(), entry.second);
      ++it;
    }
  }
}

// Nodes freed on one thread may be reused by another, and a thread's
// cache is handed back when the thread ends.
TEST(PersistentMapTest, NodesMoveBetweenThreads) {
  PersistentMap<std::uint64_t, std::string, std::less<>, 8> shared;
  for (std::uint64_t i = 0; i < 5000; ++i) shared.set(i, std::to_string(i));
  std::vector<std::thread> threads;
  for (int w = 0; w < 4; ++w) {
    threads.emplace_back([&shared, w] {
      auto mine = shared;
      for (std::uint64_t i = 0; i < 5000; i += 3) mine.set(i, "w" + std::to_string(w));
      for (std::uint64_t i = 1; i < 5000; i += 3) mine.remove(i);
      EXPECT_EQ(mine.size(), 5000u - 1667u);
    });
  }
  for (auto& t : threads) t.join();
  std::uint64_t n = 0;
  for (auto it = shared.begin(); it != shared.end(); ++it, ++n) ASSERT_EQ(it.value(), std::to_string(n));
  EXPECT_EQ(n, 5000u);
}

// Packed byte-string keys are found through any string-like type, and
// unsigned byte order holds (0x80 and above sort after ASCII).
TEST(PersistentMapTest, ByteStringKeysUseUnsignedOrderAndStringLikeLookups) {
  PersistentMap<std::string, int> map;
  const std::string high("\xff\x01", 2);
  const std::string zero("a\0b", 3);
  map = map.insert(high, 1).insert("a", 2).insert(zero, 3).insert("", 4).insert(std::string("ab"), 5);
  std::vector<std::string> order;
  for (const auto& [key, value] : map) order.emplace_back(key);
  EXPECT_EQ(order, (std::vector<std::string>{"", "a", zero, "ab", high}));
  EXPECT_EQ(*map.find(std::string_view(zero)), 3);
  EXPECT_EQ(*map.find("ab"), 5);
  EXPECT_EQ(*map.find(std::string("")), 4);
  EXPECT_EQ(map.find(std::string_view("a\0", 2)), nullptr);
  EXPECT_EQ(map.lower_bound("a\x01").key(), "ab");
  EXPECT_TRUE(map.lower_bound("\xff\x02") == map.end());
}

// Keys that differ only in trailing zero bytes, or only after a long shared
// prefix, must keep their order and be found exactly; probes between them
// must land on the right neighbour. All of them fit in one node first, then
// in several small ones.
TEST(PersistentMapTest, KeysDifferingInTrailingZerosOrAfterLongPrefixes) {
  using namespace std::string_literals;
  const std::string prefix(30, 'k');
  const std::vector<std::string> keys = {
      prefix,          prefix + "\0"s,         prefix + "\0\0"s,     prefix + "\0\0\0\0"s,
      prefix + "\0\0\0\0\0"s, prefix + "\0\0\0\0\1"s, prefix + "\0\1"s,      prefix + "\1"s,
      prefix + "\1\0\0\0\0"s, prefix + "\xff\xff\xff\xff"s, prefix + "\xff\xff\xff\xff\0"s, prefix + "l"s,
  };
  std::vector<std::string> probes = keys;
  for (const auto& key : keys) {
    probes.push_back(key + "\0"s);
    probes.push_back(key + "\x7f"s);
    probes.push_back(key.substr(0, key.size() - 1));
  }
  probes.push_back(prefix.substr(0, 5));
  probes.push_back("");
  probes.push_back("z");

  const auto check = [&](const auto& map, const std::map<std::string, int>& model) {
    for (const auto& probe : probes) {
      const auto* found = map.find(probe);
      const auto mit = model.find(probe);
      ASSERT_EQ(found != nullptr, mit != model.end()) << testing::PrintToString(probe);
      auto it = map.lower_bound(probe);
      auto mlb = model.lower_bound(probe);
      for (; mlb != model.end(); ++mlb, ++it) {
        ASSERT_TRUE(it != map.end());
        ASSERT_EQ(it.key(), mlb->first) << testing::PrintToString(probe);
      }
      ASSERT_TRUE(it == map.end());
    }
  };
  std::map<std::string, int> model;
  PersistentMap<std::string, int> wide;
  PersistentMap<std::string, int, std::less<>, 4> narrow;
  // Insertion order puts new keys at both ends and in the middle of nodes.
  for (const std::size_t i : {5, 0, 11, 6, 1, 10, 3, 8, 2, 9, 4, 7}) {
    wide.set(keys[i], static_cast<int>(i));
    narrow.set(keys[i], static_cast<int>(i));
    model[keys[i]] = static_cast<int>(i);
    check(wide, model);
    check(narrow, model);
  }
  for (const std::size_t i : {0, 11, 5, 1, 10}) {
    wide.remove(keys[i]);
    narrow.remove(keys[i]);
    model.erase(keys[i]);
    check(wide, model);
    check(narrow, model);
  }
}

// Iterators refer to nodes, so a scan may live beside its map in a struct
// that is moved around (the map's nodes stay where they are).
TEST(PersistentMapTest, IteratorSurvivesMoveOfItsMap) {
  using Map = PersistentMap<std::uint64_t, std::uint64_t, std::less<>, 8>;
  struct Scan {
    Map map;
    Map::Iterator it;
  };
  std::vector<Scan> scans;
  for (std::uint64_t s = 0; s < 20; ++s) {  // growth moves the earlier scans
    Scan scan;
    for (std::uint64_t i = 0; i < 200; ++i) scan.map.set(i * 20 + s, i);
    scan.it = scan.map.lower_bound(std::uint64_t{100} * 20);
    scans.push_back(std::move(scan));
  }
  for (std::uint64_t s = 0; s < scans.size(); ++s) {
    std::uint64_t expect = 100;
    for (auto& it = scans[s].it; it != scans[s].map.end(); ++it, ++expect) {
      ASSERT_EQ(it.key(), expect * 20 + s);
      ASSERT_EQ(it.value(), expect);
    }
    EXPECT_EQ(expect, 200u);
  }
}

// A transparent comparator lets object keys be looked up by another type.
TEST(PersistentMapTest, TransparentCompareAllowsHeterogeneousLookup) {
  PersistentMap<std::string, int, std::greater<>> map;
  map.set("b", 1);
  map.set("a", 2);
  EXPECT_EQ(*map.find(std::string_view("a")), 2);
  EXPECT_EQ(map.lower_bound(std::string_view("az")).key(), "a");
  map.remove(std::string_view("b"));
  EXPECT_EQ(map.size(), 1u);
}

// Values are constructed and destroyed in balance across shared versions:
// no node is freed twice or leaked, whatever the order versions die in.
struct Tracked {
  static inline std::atomic<int> live{0};
  Tracked() : Tracked(0) {}
  explicit Tracked(int v) : value(v) { ++live; }
  Tracked(const Tracked& other) : value(other.value) { ++live; }
  Tracked(Tracked&& other) noexcept : value(other.value) { ++live; }
  Tracked& operator=(const Tracked&) = default;
  Tracked& operator=(Tracked&&) = default;
  ~Tracked() { --live; }
  int value;
};

TEST(PersistentMapTest, SharedVersionsReleaseEveryValue) {
  {
    std::mt19937_64 rng(3);
    std::vector<PersistentMap<std::uint64_t, Tracked, std::less<>, 4>> versions(1);
    for (int i = 0; i < 3000; ++i) {
      auto next = versions[rng() % versions.size()];
      if (rng() % 3 == 0) {
        next.remove(rng() % 400);
      } else {
        next = next.insert(rng() % 400, Tracked(i));
      }
      if (versions.size() < 40) {
        versions.push_back(std::move(next));
      } else {
        versions[rng() % versions.size()] = std::move(next);
      }
    }
    EXPECT_GT(Tracked::live.load(), 0);
  }
  EXPECT_EQ(Tracked::live.load(), 0);
}

// Drops the versions in random order, each checked against its model just
// before it goes (`key_of` and `value_of` read the map's entries as the
// model's).
template <class Map, class Model, class KeyOf, class ValueOf>
void drop_versions_checked(std::vector<std::pair<Map, Model>>& versions, std::mt19937_64& rng, KeyOf key_of,
                           ValueOf value_of) {
  std::shuffle(versions.begin(), versions.end(), rng);
  while (!versions.empty()) {
    const auto& [map, model] = versions.back();
    ASSERT_EQ(map.size(), model.size());
    auto it = map.begin();
    for (const auto& [key, value] : model) {
      ASSERT_TRUE(it != map.end());
      ASSERT_EQ(key_of(it.key()), key);
      ASSERT_EQ(value_of(it.value()), value);
      ++it;
    }
    ASSERT_TRUE(it == map.end());
    versions.pop_back();
  }
}

// Copied inner nodes share their children with the node they were copied
// from. A chain of versions, each derived from a random earlier one by a
// few in-place updates spread over a large built map (so most copied inner
// nodes keep most children borrowed), with inserts that split full nodes
// and runs of erases that merge them; versions are dropped in random order,
// so the nodes others borrow from often outlive every version that held
// them in a tree. Every kept version must match its model, and every value
// must be released once all versions are gone.
TEST(PersistentMapTest, VersionsSharingChildrenStayIntactAndReleaseEverything) {
  for (const int capacity_case : {0, 1}) {
    SCOPED_TRACE(capacity_case);
    const auto run = [&]<class Map>(Map) {
      using Model = std::map<std::uint64_t, int>;
      std::mt19937_64 rng(77 + capacity_case);
      {
        std::vector<std::pair<std::uint64_t, Tracked>> items;
        Model base_model;
        for (std::uint64_t k = 0; k < 6000; ++k) {
          items.emplace_back(k * 4, Tracked(static_cast<int>(k)));
          base_model.emplace(k * 4, static_cast<int>(k));
        }
        std::vector<std::pair<Map, Model>> versions;
        versions.emplace_back(Map::from_sorted(std::move(items)), base_model);
        for (int step = 0; step < 400; ++step) {
          auto [map, model] = versions[rng() % versions.size()];
          const int updates = 1 + static_cast<int>(rng() % 6);
          for (int u = 0; u < updates; ++u) {
            const std::uint64_t at = rng() % 24000;
            switch (rng() % 4) {
              case 0: {  // a run of new keys: fills a leaf until it splits
                for (std::uint64_t k = at; k < at + 20; ++k) {
                  map.set(k * 4 % 24000 + 1, Tracked(step));
                  model[k * 4 % 24000 + 1] = step;
                }
                break;
              }
              case 1: {  // a run of erases: empties leaves until they merge
                for (std::uint64_t k = at; k < at + 40 && k < 24000; ++k) {
                  map.remove(k);
                  model.erase(k);
                }
                break;
              }
              default:
                map.set(at, Tracked(step));
                model[at] = step;
                break;
            }
          }
          if (versions.size() < 24) {
            versions.emplace_back(std::move(map), std::move(model));
          } else {
            versions[rng() % versions.size()] = {std::move(map), std::move(model)};
          }
        }
        drop_versions_checked(versions, rng, [](std::uint64_t k) { return k; },
                              [](const Tracked& t) { return t.value; });
      }
      EXPECT_EQ(Tracked::live.load(), 0);
    };
    if (capacity_case == 0) {
      run(PersistentMap<std::uint64_t, Tracked, std::less<>, 16>());
    } else {
      run(PersistentMap<std::uint64_t, Tracked, std::less<>, 8>());
    }
  }
}

// Keys that share their payload by reference count, as index datoms do:
// moved and borrowed by their bytes inside the map. Every payload must be
// freed exactly once when the last version goes.
struct CountedKey {
  static inline std::atomic<int> live{0};
  struct Payload {
    explicit Payload(std::uint64_t v) : value(v) { ++live; }
    ~Payload() { --live; }
    std::uint64_t value;
  };
  CountedKey() = default;
  explicit CountedKey(std::uint64_t v) : payload(std::make_shared<const Payload>(v)) {}
  std::shared_ptr<const Payload> payload;
};
struct CountedKeyLess {
  bool operator()(const CountedKey& a, const CountedKey& b) const { return a.payload->value < b.payload->value; }
};

}  // namespace
namespace persistent_map_detail {
template <>
struct SharesByCount<CountedKey> : std::true_type {};
}  // namespace persistent_map_detail
namespace {

TEST(PersistentMapTest, KeysSharedByCountAreFreedOnceAcrossVersions) {
  {
    using Map = PersistentMap<CountedKey, int, CountedKeyLess, 8>;
    std::mt19937_64 rng(5);
    std::vector<std::pair<CountedKey, int>> items;
    std::map<std::uint64_t, int> base_model;
    for (std::uint64_t k = 0; k < 3000; ++k) {
      items.emplace_back(CountedKey(k * 3), static_cast<int>(k));
      base_model.emplace(k * 3, static_cast<int>(k));
    }
    std::vector<std::pair<Map, std::map<std::uint64_t, int>>> versions;
    versions.emplace_back(Map::from_sorted(std::move(items)), base_model);
    for (int step = 0; step < 300; ++step) {
      auto [map, model] = versions[rng() % versions.size()];
      for (int u = 0; u < 8; ++u) {
        const std::uint64_t at = rng() % 9000;
        if (rng() % 3 == 0) {
          for (std::uint64_t k = at; k < at + 30; ++k) {  // empties leaves until they merge
            map.remove(CountedKey(k));
            model.erase(k);
          }
        } else {
          for (std::uint64_t k = at; k < at + 1 + rng() % 12; ++k) {  // fills leaves until they split
            map.set(CountedKey(k), step);
            model[k] = step;
          }
        }
      }
      if (versions.size() < 16) {
        versions.emplace_back(std::move(map), std::move(model));
      } else {
        versions[rng() % versions.size()] = {std::move(map), std::move(model)};
      }
    }
    drop_versions_checked(versions, rng, [](const CountedKey& k) { return k.payload->value; },
                          [](int v) { return v; });
  }
  EXPECT_EQ(CountedKey::live.load(), 0);
}

// Readers scan and probe one version from several threads while writers
// derive new versions from it (persistent and in place) and drop them, which
// moves reference counts on the nodes the readers are walking.
TEST(PersistentMapTest, ReadersOfOneVersionWhileWritersDeriveOthers) {
  using Map = PersistentMap<std::string, std::uint64_t, std::less<>, 16>;
  std::vector<std::pair<std::string, std::uint64_t>> items;
  for (std::uint64_t i = 0; i < 20000; ++i) {
    char key[32];
    std::snprintf(key, sizeof key, "entity/%08llu/attr", static_cast<unsigned long long>(i * 3));
    items.emplace_back(key, i);
  }
  const Map base = Map::from_sorted(std::vector(items));

  std::atomic<bool> readers_failed{false};
  std::vector<std::thread> threads;
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937_64 rng(r);
      for (int round = 0; round < 60; ++round) {
        const std::size_t start = rng() % items.size();
        auto it = base.lower_bound(items[start].first);
        for (std::size_t i = start; i < std::min(items.size(), start + 300); ++i, ++it) {
          if (it == base.end() || it.key() != items[i].first || it.value() != items[i].second) {
            readers_failed = true;
          }
        }
        const auto* found = base.find(items[rng() % items.size()].first);
        if (found == nullptr) readers_failed = true;
      }
      if (base.size() != items.size()) readers_failed = true;
    });
  }
  for (int w = 0; w < 2; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937_64 rng(100 + w);
      for (int round = 0; round < 40; ++round) {
        Map version = base;
        for (int i = 0; i < 50; ++i) {
          const auto& [key, value] = items[rng() % items.size()];
          switch (rng() % 3) {
            case 0: version.set(key + "x", value); break;
            case 1: version.remove(key); break;
            default: version = version.insert(key, value + 1); break;
          }
        }
        Map copy = version;  // shares every node with `version` for a while
        copy.set("zzz", 1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(readers_failed.load());
  EXPECT_EQ(base.size(), items.size());
}

}  // namespace
}  // namespace velmor
