// TupleSet against a plain model: sets that share stores, take each
// other's tuples and grow past the size where a store starts its index must
// hold exactly the distinct tuples added to them, keep what a call read as
// a prefix, and count every stored tuple once.
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <vector>

#include "query/context.h"

namespace velmor {
namespace {

using Tuple = std::vector<Value>;

Tuple tuple_of(uint64_t a, uint64_t b) { return {Value::ref(a), Value::long_(static_cast<int64_t>(b))}; }

std::vector<Tuple> contents(const TupleSet& set) {
  std::vector<Tuple> out;
  for (size_t i = 0; i < set.size(); ++i) {
    auto t = set.tuple(i);
    out.emplace_back(t.begin(), t.end());
  }
  return out;
}

struct Model {
  std::set<Tuple> tuples;
  std::vector<Tuple> read;  // the prefix a call read
};

struct Case {
  const char* name;
  uint64_t distinct;  // tuples are drawn from this many
  int operations;
};

TEST(TupleSet, MatchesAModelOfSetsUnderInsertsAndUnions) {
  const Case cases[] = {
      {"small sets, scanned without an index", 6, 200},
      {"sets crossing the index threshold", 40, 600},
      {"large sets with many repeats", 1000, 1200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 rng(42);
    TupleStores stores;
    constexpr size_t kSets = 6;
    std::vector<std::unique_ptr<TupleSet>> sets;
    std::vector<Model> model(kSets);
    for (size_t i = 0; i < kSets; ++i) sets.push_back(std::make_unique<TupleSet>(2));
    for (int op = 0; op < c.operations; ++op) {
      const size_t s = rng() % kSets;
      TupleSet& set = *sets[s];
      switch (rng() % 5) {
        case 0:
        case 1: {
          // A run of single inserts, repeats included.
          for (int k = 0; k < 8; ++k) {
            Tuple t = tuple_of(rng() % c.distinct, rng() % 3);
            const bool fresh = model[s].tuples.insert(t).second;
            EXPECT_EQ(set.insert(t, stores), fresh);
          }
          break;
        }
        case 2: {
          // A union with a prefix of another set, or of itself.
          const size_t o = rng() % kSets;
          const TupleSet& other = *sets[o];
          const size_t n = other.size() == 0 ? 0 : rng() % (other.size() + 1);
          const auto taken = contents(other);
          size_t fresh = 0;
          for (size_t i = 0; i < n; ++i) fresh += model[s].tuples.insert(taken[i]).second ? 1 : 0;
          EXPECT_EQ(set.insert_all(other, n, stores), fresh);
          break;
        }
        case 3: {
          // A fresh set in its place, so sets cross the index threshold
          // again and again; the stores it shared stay with the others.
          sets[s] = std::make_unique<TupleSet>(2);
          model[s] = Model();
          continue;
        }
        default: {
          // A call reads the set: its order up to here is fixed from now on.
          set.mark_read(set.size());
          model[s].read = contents(set);
          break;
        }
      }
      const auto now = contents(set);
      ASSERT_EQ(std::set<Tuple>(now.begin(), now.end()), model[s].tuples) << "operation " << op;
      ASSERT_EQ(now.size(), model[s].tuples.size()) << "duplicates after operation " << op;
      ASSERT_TRUE(std::equal(model[s].read.begin(), model[s].read.end(), now.begin())) << "operation " << op;
    }
    sets.clear();
    EXPECT_EQ(stores.stored(), 0u);
  }
}

// A set already read keeps its order, so it copies another set's tuples
// into its own store, which may start its index on the way.
TEST(TupleSet, ReadSetTakingAnotherFindsEveryTupleAfter) {
  struct Sizes {
    uint64_t read, taken;
  };
  for (Sizes c : {Sizes{1, 5}, Sizes{2, 9}, Sizes{3, 20}, Sizes{7, 2}, Sizes{8, 1}, Sizes{2, 100}}) {
    SCOPED_TRACE(testing::Message() << c.read << " read, " << c.taken << " taken");
    TupleStores stores;
    TupleSet set(2), other(2);
    for (uint64_t i = 0; i < c.read; ++i) set.insert(tuple_of(1000 + i, 0), stores);
    set.mark_read(set.size());
    for (uint64_t i = 0; i < c.taken; ++i) other.insert(tuple_of(i, 0), stores);
    EXPECT_EQ(set.insert_all(other, other.size(), stores), c.taken);
    for (uint64_t i = 0; i < c.read; ++i) EXPECT_FALSE(set.insert(tuple_of(1000 + i, 0), stores));
    for (uint64_t i = 0; i < c.taken; ++i) EXPECT_FALSE(set.insert(tuple_of(i, 0), stores));
    EXPECT_EQ(set.size(), c.read + c.taken);
    EXPECT_EQ(stores.stored(), set.size() + other.size());
  }
}

}  // namespace
}  // namespace velmor
