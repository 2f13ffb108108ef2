// Applying transactions to a value whose indexes are built: the indexes
// handed on must equal those a fresh value builds from the same log, and
// every earlier value must keep what it held. The values here are large
// enough for trees several levels deep, and the transactions crowd many
// datoms into one leaf, split and empty nodes, and retract and assert one
// fact within a transaction, so the single-descent updates meet leaf edges
// and fall back to their lookups often.
#include <algorithm>
#include <array>
#include <random>
#include <string>
#include <vector>

#include "db/db.h"
#include "gtest/gtest.h"

namespace velmor {
namespace {

constexpr EntityId kLong = 100;     // Long, indexed
constexpr EntityId kName = 101;     // Str, unique identity
constexpr EntityId kFriend = 102;   // Ref, many
constexpr EntityId kTag = 103;      // Keyword, many, not in AVET
constexpr EntityId kAttrs[] = {kLong, kName, kFriend, kTag};

constexpr IndexKind kKinds[] = {IndexKind::EAVT, IndexKind::AEVT, IndexKind::AVET, IndexKind::VAET};

Schema apply_schema() {
  Schema s;
  s.attrs[kLong] = Attribute{kLong, ValueType::Long, Cardinality::One, std::nullopt, false, true, false};
  s.attrs[kName] = Attribute{kName, ValueType::Str, Cardinality::One, Unique::Identity, false, false, false};
  s.attrs[kFriend] = Attribute{kFriend, ValueType::Ref, Cardinality::Many, std::nullopt, false, false, false};
  s.attrs[kTag] = Attribute{kTag, ValueType::Keyword, Cardinality::Many, std::nullopt, false, false, false};
  return s;
}

EntityId entity(uint64_t i) { return (uint64_t{2} << 42) + i; }

// Few distinct values per attribute, so random datoms often hit facts that
// are present and neighbouring keys share their leading components.
Value value_for(EntityId a, uint64_t n) {
  switch (a) {
    case kLong:
      return Value::long_(static_cast<int64_t>(n % 40) - 20);
    case kName:
      return Value::str("name-" + std::to_string(n % 300));
    case kFriend:
      return Value::ref(entity(n % 500));
    default:
      return Value::keyword(n % 25);
  }
}

using Dump = std::array<std::vector<Datom>, 4>;

Dump dump_all(const Db& db) {
  Dump out;
  for (IndexKind kind : kKinds) {
    auto& v = out[static_cast<size_t>(kind)];
    db.for_each_datom(kind, KeyBound(), [&](const Datom& d) { v.push_back(d); });
    EXPECT_EQ(v.size(), db.indexes().count(kind));
  }
  return out;
}

// The indexes of a value built from `db`'s log by the bulk build.
Dump rebuilt(const Db& db) {
  const Indexes ix = Indexes::build(db.recorded(), db.schema(), DbView::current());
  Dump out;
  for (IndexKind kind : kKinds) {
    auto& v = out[static_cast<size_t>(kind)];
    ix.for_each(kind, KeyBound(), [&](const Datom& d) { v.push_back(d); });
    EXPECT_EQ(v.size(), ix.count(kind));
  }
  return out;
}

::testing::AssertionResult same_indexes(const Dump& got, const Dump& want) {
  for (IndexKind kind : kKinds) {
    const auto& g = got[static_cast<size_t>(kind)];
    const auto& w = want[static_cast<size_t>(kind)];
    if (g.size() != w.size()) {
      return ::testing::AssertionFailure() << "index " << static_cast<int>(kind) << ": " << g.size()
                                           << " entries, want " << w.size();
    }
    for (size_t i = 0; i < g.size(); ++i) {
      if (!(g[i] == w[i])) {
        return ::testing::AssertionFailure() << "index " << static_cast<int>(kind) << " differs at entry " << i;
      }
    }
  }
  return ::testing::AssertionSuccess();
}

// A value of `people` entities with every attribute, indexes built.
Db built_value(uint64_t people) {
  std::vector<Datom> log;
  const EntityId tx = tx_entity(1);
  for (uint64_t i = 0; i < people; ++i) {
    for (EntityId a : kAttrs) log.push_back(Datom{entity(i), a, value_for(a, i * 7 + a), tx, true});
  }
  Db db = Db::from_snapshot(1, apply_schema(), Idents(), KeywordInterner(), std::move(log));
  db.indexes();
  return db;
}

// Random transactions of 1 to 80 datoms: new facts, facts already present
// asserted again, retractions of present and of absent facts, and a fact
// retracted and asserted (or asserted and retracted) in one transaction.
TEST(DbApplyBatch, random_transactions_match_a_rebuild_and_leave_old_values_alone) {
  std::mt19937_64 rng(11);
  Db db = built_value(2000);  // 8000 datoms: trees four levels deep
  std::vector<std::pair<Db, Dump>> kept;
  uint64_t t = 1;
  for (int round = 0; round < 60; ++round) {
    ++t;
    const EntityId tx = tx_entity(t);
    std::vector<Datom> datoms;
    const size_t n = 1 + rng() % 80;
    // Present facts come from the value's own EAVT index.
    std::vector<Datom> present;
    db.for_each_datom(IndexKind::EAVT, KeyBound(), [&](const Datom& d) {
      if (rng() % 97 == 0) present.push_back(d);
    });
    // Often the datoms of one transaction cluster on a few entities, so one
    // leaf takes many of them.
    const uint64_t hot = rng() % 2600;
    while (datoms.size() < n) {
      const uint64_t pick = rng() % 8;
      const EntityId a = kAttrs[rng() % 4];
      const EntityId e = rng() % 2 ? entity(hot + rng() % 3) : entity(rng() % 2600);
      if (pick < 3) {
        datoms.push_back(Datom{e, a, value_for(a, rng()), tx, true});
      } else if (pick < 5 && !present.empty()) {
        Datom d = present[rng() % present.size()];
        d.tx = tx;
        d.added = rng() % 2 == 0;  // re-asserted or retracted
        datoms.push_back(d);
      } else if (pick == 5) {
        datoms.push_back(Datom{e, a, value_for(a, rng()), tx, false});  // mostly absent
      } else {
        const Value v = value_for(a, rng());
        const bool first = rng() % 2 == 0;
        datoms.push_back(Datom{e, a, v, tx, first});
        datoms.push_back(Datom{e, a, v, tx, !first});
      }
    }
    if (round % 6 == 0) kept.emplace_back(db, dump_all(db));
    Db next = db.apply_tx(t, 1000 + static_cast<int64_t>(t), datoms);
    ASSERT_TRUE(next.indexes_built());
    ASSERT_TRUE(same_indexes(dump_all(next), rebuilt(next))) << "round " << round;
    db = std::move(next);
  }
  for (const auto& [value, content] : kept) EXPECT_TRUE(same_indexes(dump_all(value), content));
}

// Several values derived from one base and from each other, applied to in
// turn (by copy and by hand-over) while the values they came from are
// dropped in random order: the trees of the survivors share nodes with
// values that are gone, and each must still equal a rebuild of its log and
// keep what it held when taken.
TEST(DbApplyBatch, branches_applied_while_their_ancestors_are_dropped) {
  std::mt19937_64 rng(23);
  std::vector<std::pair<Db, Dump>> live;
  {
    Db base = built_value(1500);
    live.emplace_back(base, dump_all(base));
  }
  uint64_t t = 1;
  for (int round = 0; round < 40; ++round) {
    ++t;
    const EntityId tx = tx_entity(t);
    const size_t from = rng() % live.size();
    const Db& parent = live[from].first;
    std::vector<Datom> datoms;
    std::vector<Datom> present;
    parent.for_each_datom(IndexKind::AEVT, KeyBound(), [&](const Datom& d) {
      if (rng() % 211 == 0) present.push_back(d);
    });
    for (size_t i = 0, n = 1 + rng() % 30; i < n; ++i) {
      const EntityId a = kAttrs[rng() % 4];
      if (rng() % 3 == 0 && !present.empty()) {
        Datom d = present[rng() % present.size()];
        d.tx = tx;
        d.added = false;
        datoms.push_back(d);
      } else {
        datoms.push_back(Datom{entity(rng() % 1600), a, value_for(a, rng()), tx, true});
      }
    }
    Db next;
    if (live.size() > 2 && rng() % 3 == 0) {
      // The parent's only holder hands it over: its maps are edited in
      // place wherever they do not share nodes with the other values.
      Db owned = std::move(live[from].first);
      live.erase(live.begin() + static_cast<long>(from));
      next = std::move(owned).apply_tx(t, 1000 + static_cast<int64_t>(t), datoms);
    } else {
      next = parent.apply_tx(t, 1000 + static_cast<int64_t>(t), datoms);
      // Drop the parent or the oldest value now and then.
      if (live.size() > 3 && rng() % 2 == 0) live.erase(live.begin() + static_cast<long>(rng() % 2 ? 0 : from));
    }
    ASSERT_TRUE(next.indexes_built());
    ASSERT_TRUE(same_indexes(dump_all(next), rebuilt(next))) << "round " << round;
    Dump next_dump = dump_all(next);
    live.emplace_back(std::move(next), std::move(next_dump));
  }
  std::shuffle(live.begin(), live.end(), rng);
  while (!live.empty()) {
    EXPECT_TRUE(same_indexes(dump_all(live.back().first), live.back().second));
    live.pop_back();
  }
}

// One entity takes 400 values of a many attribute in one transaction (the
// leaf splits again and again, the inner nodes above it too), then loses
// them all in the next, emptying and merging those nodes; a value taken
// between the two keeps all of them.
TEST(DbApplyBatch, one_transaction_fills_and_another_empties_a_region_of_the_tree) {
  Db db = built_value(600);
  const EntityId e = entity(300);  // in the middle of the entities
  std::vector<Datom> add, retract;
  for (uint64_t i = 0; i < 400; ++i) {
    add.push_back(Datom{e, kTag, Value::keyword(1000 + i), tx_entity(2), true});
    add.push_back(Datom{e, kFriend, Value::ref(entity(10'000 + i)), tx_entity(2), true});
    retract.push_back(Datom{e, kTag, Value::keyword(1000 + i), tx_entity(3), false});
    retract.push_back(Datom{e, kFriend, Value::ref(entity(10'000 + i)), tx_entity(3), false});
  }
  const Db before = db;
  const Dump before_dump = dump_all(before);
  const Db filled = db.apply_tx(2, 2000, add);
  ASSERT_TRUE(same_indexes(dump_all(filled), rebuilt(filled)));
  const Dump filled_dump = dump_all(filled);
  EXPECT_EQ(filled_dump[0].size(), before_dump[0].size() + 800 + 1);  // and the instant datom
  const Db emptied = filled.apply_tx(3, 3000, retract);
  ASSERT_TRUE(same_indexes(dump_all(emptied), rebuilt(emptied)));
  // Back to the entries before, beside the two transactions' instants.
  const auto without_instants = [](Dump d) {
    for (auto& v : d) std::erase_if(v, [](const Datom& x) { return x.a == kTxInstantAttr; });
    return d;
  };
  EXPECT_TRUE(same_indexes(without_instants(dump_all(emptied)), without_instants(before_dump)));
  EXPECT_TRUE(same_indexes(dump_all(filled), filled_dump));
  EXPECT_TRUE(same_indexes(dump_all(before), before_dump));
}

// Within one transaction the datoms apply in order: a fact retracted and
// then asserted is present with the new transaction; asserted and then
// retracted it is gone; asserted twice it is one entry. The facts sit at
// both ends of the keys, and a value holds enough entities for them to be
// the first or last entries of leaves in the middle of the tree too.
TEST(DbApplyBatch, retract_and_assert_of_one_fact_in_one_transaction) {
  const Db db = built_value(1000);
  std::vector<EntityId> es = {entity(0), entity(999)};
  for (uint64_t i = 16; i < 1000; i += 97) es.push_back(entity(i));
  for (EntityId e : es) {
    SCOPED_TRACE(e);
    const Value old_long = *db.attribute_values(e, kLong).begin();
    const EntityId tx = tx_entity(2);
    const std::vector<Datom> datoms = {
        Datom{e, kLong, old_long, tx, false},  Datom{e, kLong, old_long, tx, true},   // back, with tx 2
        Datom{e, kTag, Value::keyword(7777), tx, true}, Datom{e, kTag, Value::keyword(7777), tx, false},
        Datom{e, kFriend, Value::ref(entity(5)), tx, true}, Datom{e, kFriend, Value::ref(entity(5)), tx, true},
    };
    const Db next = db.apply_tx(2, 2000, datoms);
    ASSERT_TRUE(same_indexes(dump_all(next), rebuilt(next)));
    std::vector<Datom> longs;
    next.for_each_datom(IndexKind::EAVT, KeyBound::of(IndexKind::EAVT, e, kLong, nullptr),
                        [&](const Datom& d) { longs.push_back(d); });
    ASSERT_EQ(longs.size(), 1u);
    EXPECT_EQ(longs[0].tx, tx);
    EXPECT_TRUE(next.attribute_values(e, kTag).size() == db.attribute_values(e, kTag).size());
    EXPECT_EQ(next.attribute_values(e, kFriend).size(), db.attribute_values(e, kFriend).size() + 1);
  }
}

}  // namespace
}  // namespace velmor
