/*
 * Checks how datoms are keyed, stored and read back through the four index orders, using logs
 * small enough to work out by hand. Tests that go through a Db build it from a literal log, choose
 * a view where one matters, and compare what a scan yields with a written list or count. Two tests
 * fill Indexes directly, so the effect of the key layout shows without a view in between. Expected
 * key bytes are put together from big-endian integers and encoded values, in the component order
 * of the index.
 */
#include "db/indexes.h"

#include <string>
#include <vector>

#include "core/datom_key.h"
#include "db/db.h"
#include "gtest/gtest.h"
#include "tests/support/db/db_builder.h"

namespace velmor {
namespace {

constexpr EntityId kTag = 100;   // Str, neither indexed nor unique
constexpr EntityId kSize = 101;  // Long, indexed
constexpr EntityId kLink = 102;  // Ref

Schema test_schema() {
  return testing::DbBuilder(R"({:test/tag  {:type :string :many true :id 100}
                               :test/size {:type :long :index true :id 101}
                               :test/link {:type :ref :many true :id 102}})")
      .schema;
}

// The datom stores the transaction as an entity id made from t, so expectations on tx must compare
// with tx_entity(t), not with t itself.
Datom fact(EntityId e, EntityId a, Value v, uint64_t t, bool added = true) {
  return Datom{e, a, std::move(v), tx_entity(t), added};
}

// Big-endian bytes make the byte order of keys agree with the numeric order of the ids.
std::string be(uint64_t n) {
  std::string out;
  put_u64_be(n, out);
  return out;
}

// An empty prefix matches every key, so the default reads the whole index. Datoms come out in key
// order, which lets callers compare them with an ordered list.
std::vector<Datom> all(const Db& db, IndexKind kind, std::string_view prefix = {}) {
  std::vector<Datom> out;
  for (const Datom& d : db.scan_index(kind, prefix)) out.push_back(d);
  return out;
}

// A value whose log is exactly `datoms` (no instant datoms added).
Db db_of(std::vector<Datom> datoms, uint64_t basis) {
  return Db::from_snapshot(basis, test_schema(), Idents(), KeywordInterner(), std::move(datoms));
}

TEST(KeyPrefix, stops_at_the_first_absent_component) {
  const Value v = Value::long_(0);
  const std::string vbytes = sortable::encode_value(v);
  struct Case {
    const char* name;
    IndexKind kind;
    std::optional<EntityId> e, a;
    std::optional<Value> v;
    std::string want;
  };
  // A component counts only while those before it in the index's own order are present. AVET
  // orders a, v, e, so e=1 and a=2 without a value give just the eight bytes of 2, and the entity
  // is dropped. EAVT without an entity gives an empty prefix even though a and v are set.
  const std::vector<Case> cases = {
      {"eavt full", IndexKind::EAVT, 1, 2, v, be(1) + be(2) + vbytes},
      {"eavt no entity", IndexKind::EAVT, std::nullopt, 2, v, ""},
      {"eavt entity only", IndexKind::EAVT, 1, std::nullopt, v, be(1)},
      {"aevt", IndexKind::AEVT, 1, 2, std::nullopt, be(2) + be(1)},
      {"avet entity but no value", IndexKind::AVET, 1, 2, std::nullopt, be(2)},
      {"avet", IndexKind::AVET, 1, 2, v, be(2) + vbytes + be(1)},
      {"vaet no attribute", IndexKind::VAET, 1, std::nullopt, v, vbytes},
      {"vaet", IndexKind::VAET, 1, 2, v, vbytes + be(2) + be(1)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(datom::key_prefix(c.kind, c.e, c.a, c.v), c.want) << c.name;
  }
}

TEST(Indexes, which_datoms_each_index_holds) {
  const Db db = db_of({fact(1, kTag, Value::str("x"), 1), fact(1, kSize, Value::long_(3), 1),
                       fact(2, kSize, Value::long_(4), 1)},
                      1);
  EXPECT_EQ(db.indexes().count(IndexKind::EAVT), 3u);
  EXPECT_EQ(db.indexes().count(IndexKind::AEVT), 3u);
  EXPECT_EQ(all(db, IndexKind::AVET).size(), 2u) << "kTag is neither indexed nor unique";
  EXPECT_TRUE(all(db, IndexKind::VAET).empty()) << "no Ref values";
}

TEST(Indexes, views_over_one_asserted_and_retracted_fact) {
  const Datom added = fact(1, kLink, Value::ref(2), 3);
  const Datom removed = fact(1, kLink, Value::ref(2), 4, false);
  const Datom later = fact(5, kLink, Value::ref(2), 6);
  const Db db = db_of({added, removed, later}, 6);
  struct Case {
    DbView view;
    std::vector<Datom> want;
  };
  const std::vector<Case> cases = {
      {DbView::current(), {later}},
      {DbView::history(), {added, removed, later}},
      {DbView::as_of(2), {}},
      {DbView::as_of(3), {added}},  // asserted in t, retracted in t + 1: present
      {DbView::as_of(5), {}},
      {DbView::since(2), {later}},  // asserted after t and retracted later: absent
      {DbView::since(5), {later}},
      {DbView::since(6), {}},  // asserted in t itself: absent
  };
  for (const Case& c : cases) {
    const Db viewed = db.with_view(c.view.kind, c.view.t);
    // AVET is left out because kLink is neither indexed nor unique. The other three share one
    // expected list, since entity 1 sorts before entity 5 in each and the attribute and value are
    // the same throughout.
    for (IndexKind kind : {IndexKind::EAVT, IndexKind::AEVT, IndexKind::VAET}) {
      EXPECT_EQ(all(viewed, kind), c.want) << index_kind_name(kind) << " view " << int(c.view.kind) << " "
                                           << c.view.t;
    }
  }
  // The history keys carry T: tx * 2 + added.
  IndexScan s = db.history().scan_index(IndexKind::EAVT, "");
  // T is the last component, odd for an assertion and even for a retraction. The pair therefore
  // sorts by transaction, and within one transaction a retraction would come before the assertion
  // of the same fact.
  EXPECT_EQ(s.key(), be(1) + be(kLink) + sortable::encode_value(Value::ref(2)) + be(tx_entity(3) * 2 + 1));
  s.next();
  EXPECT_EQ(s.key(), be(1) + be(kLink) + sortable::encode_value(Value::ref(2)) + be(tx_entity(4) * 2));
}

TEST(Indexes, no_history_attributes_stay_out_of_history) {
  Schema s = test_schema();
  s.attrs[kSize].no_history = true;
  const Db db = Db::from_snapshot(1, s, Idents(), KeywordInterner(),
                                  {fact(1, kSize, Value::long_(1), 1), fact(1, kTag, Value::str("a"), 1),
                                   fact(1, 999, Value::long_(1), 1)});
  // The kSize datom is dropped, while attribute 999, which has no schema record, stays: a missing
  // record does not count as no_history.
  EXPECT_EQ(all(db.history(), IndexKind::EAVT).size(), 2u);
  EXPECT_EQ(all(db, IndexKind::EAVT).size(), 3u);
}

TEST(Indexes, insert_replaces_the_datom_of_an_equal_key) {
  Indexes ix;
  const Schema s = test_schema();
  ix.insert_datom(fact(1, kSize, Value::long_(3), 1), s, KeyLayout::WithoutT);
  ix.insert_datom(fact(1, kSize, Value::long_(3), 2), s, KeyLayout::WithoutT);
  ASSERT_EQ(ix.count(IndexKind::EAVT), 1u);
  // The transaction is not part of a WithoutT key, yet the stored datom carries it, so the second
  // insert must replace the entry in each index rather than keep the older one.
  EXPECT_EQ(ix.eavt.begin().key().tx, tx_entity(2));
  EXPECT_EQ(ix.avet.begin().key().tx, tx_entity(2));
  // With T, the two assertions are two keys.
  Indexes hist;
  hist.insert_datom(fact(1, kSize, Value::long_(3), 1), s, KeyLayout::WithT);
  hist.insert_datom(fact(1, kSize, Value::long_(3), 2), s, KeyLayout::WithT);
  // Repeats the previous insert exactly, so its key is equal even with T and three inserts leave
  // two entries.
  hist.insert_datom(fact(1, kSize, Value::long_(3), 2), s, KeyLayout::WithT);
  EXPECT_EQ(hist.count(IndexKind::AEVT), 2u);
  // Removal goes by the fact; an absent fact is skipped.
  ix.remove_datom(fact(1, kSize, Value::long_(3), 9, false), s);
  ix.remove_datom(fact(1, kSize, Value::long_(3), 9, false), s);
  EXPECT_EQ(ix.count(IndexKind::EAVT), 0u);
  EXPECT_EQ(ix.count(IndexKind::AVET), 0u);
}

TEST(Indexes, since_filter_keeps_transactions_after_t) {
  Indexes ix;
  const Schema s = test_schema();
  for (uint64_t t = 0; t < 5; ++t) ix.insert_datom(fact(t, kSize, Value::long_(1), t), s, KeyLayout::WithoutT);
  // The bound is strict: of transactions 0 to 4, only 3 and 4 pass. The entity id equals t here,
  // so the first kept entity is 3.
  const auto kept = Indexes::since_filter(ix.eavt, 2);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept.begin().key().e, 3u);
  // The filter returns a new map and leaves its source whole.
  EXPECT_EQ(ix.eavt.size(), 5u);
}

TEST(IndexScan, find_value_compares_kind_and_payload) {
  const Value sealed = Value::sealed(Sealed{9, 1, ValueType::Long, SharedBytes("ct")});
  const Db db = db_of({fact(1, kTag, Value::long_(5), 1), fact(1, kTag, Value::instant(5), 1),
                       fact(1, kTag, sealed, 1), fact(2, kTag, Value::long_(5), 1)},
                      1);
  // Stops after the attribute, so the search covers the values of entity 1 and must not reach the
  // equal Long 5 of entity 2.
  const std::string prefix = datom::key_prefix(IndexKind::EAVT, 1, kTag, std::nullopt);
  struct Case {
    Value v;
    bool found;
  };
  const std::vector<Case> cases = {
      {Value::instant(5), true}, {Value::long_(5), true}, {sealed, true}, {Value::ref(5), false},
      {Value::double_(5.0), false}, {Value::sealed(Sealed{9, 1, ValueType::Long, SharedBytes("cu")}), false},
  };
  for (const Case& c : cases) {
    // Each case gets a fresh scan, so no result depends on where an earlier search stopped.
    IndexScan s = db.scan_index(IndexKind::EAVT, prefix);
    const Datom* d = s.find_value(c.v);
    ASSERT_EQ(d != nullptr, c.found);
    if (d != nullptr) {
      EXPECT_EQ(d->v, c.v);
      EXPECT_EQ(d->e, 1u);
    }
  }
}

TEST(IndexScan, byte_prefixes_that_end_anywhere) {
  const Db db = db_of({fact(1, kTag, Value::str("ab"), 1), fact(1, kTag, Value::str("abc"), 1),
                       fact(1, kTag, Value::boolean(true), 1), fact(1, kTag, Value::str("b"), 1)},
                      1);
  const std::string ea = be(1) + be(kTag);
  struct Case {
    std::string prefix;
    size_t want;
  };
  // The literals are split after \x70 because a hex escape would take the following a and b as
  // further digits. The zero byte is added as a std::string because appending a C string stops at
  // its first zero. That byte separates "ab" from "abc", which has a c in the same place.
  const std::vector<Case> cases = {
      {"", 4},
      {be(1).substr(0, 3), 4},                     // inside E
      {ea, 4},                                     // after A
      {ea + "\x70", 3},                            // the Str tag alone
      {ea + "\x70" "ab", 2},                       // inside a text: "ab" and "abc"
      {ea + "\x70" "ab" + std::string(1, '\0'), 1},  // "ab" up to its terminator's first byte
      {ea + "\x10\x01", 1},                        // Bool true
      {ea + "\x10\x02", 0},                        // not an encoding of any value
      {ea + sortable::encode_value(Value::str("b")) + "x", 0},  // past the end of a key
  };
  for (const Case& c : cases) {
    // Reports the length because a prefix holds raw, unprintable bytes.
    EXPECT_EQ(all(db, IndexKind::EAVT, c.prefix).size(), c.want) << "prefix of " << c.prefix.size() << " bytes";
  }
}

}  // namespace
}  // namespace velmor
