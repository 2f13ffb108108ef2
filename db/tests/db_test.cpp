/*
 * Checks what a Db value shows after transactions, under different views, when loaded from a
 * snapshot and when many threads read it. Most tests apply hand-written datoms to a small schema
 * of three attributes, then compare the log, the instant maps or the index entries with expected
 * lists. Indexes are built on first use in a cell that values with the same effective view share,
 * so where a test calls indexes() matters: building before apply_tx exercises the hand-over to the
 * next value, while leaving them unbuilt exercises the first build.
 */
#include "db/db.h"

#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "tests/support/db/db_builder.h"

namespace velmor {
namespace {

// These ids repeat the :id entries in test_schema and must change together with them, or the
// datoms below would name attributes the schema lacks.
constexpr EntityId kName = 100;    // Str, unique identity, not indexed
constexpr EntityId kAge = 101;     // Long, one, indexed
constexpr EntityId kFriend = 102;  // Ref, many

Schema test_schema() {
  return testing::DbBuilder(R"({:test/name   {:type :string :unique :identity :id 100}
                               :test/age    {:type :long :index true :id 101}
                               :test/friend {:type :ref :many true :id 102}})")
      .schema;
}

// Here t is the plain transaction index, not an entity id; it should match the t passed to
// apply_tx for the datom to belong to that transaction.
Datom assert_(EntityId e, EntityId a, Value v, uint64_t t) { return Datom{e, a, std::move(v), tx_entity(t), true}; }
Datom retract(EntityId e, EntityId a, Value v, uint64_t t) { return Datom{e, a, std::move(v), tx_entity(t), false}; }

std::vector<Datom> log_of(const Db& db) { return {db.recorded().begin(), db.recorded().end()}; }

// An empty KeyBound covers the whole index. Reading goes through the value's own view and builds
// its indexes if no sharer has done so, which the shared cell test relies on.
std::vector<Datom> entries(const Db& db, IndexKind kind) {
  std::vector<Datom> out;
  for (const Datom& d : db.scan(kind, KeyBound())) out.push_back(d);
  return out;
}

// Entity and transaction are the same id, the shape that marks a transaction's own instant; the
// snapshot test shows that a datom whose entity and transaction differ is ignored.
Datom instant_datom(uint64_t t, int64_t ms, bool added = true) {
  return Datom{tx_entity(t), kTxInstantAttr, Value::instant(ms), tx_entity(t), added};
}

TEST(DbApplyTx, empty_report_appends_the_instant_datom) {
  const Db db = Db::new_(test_schema()).apply_tx(1, 500, {});
  EXPECT_EQ(log_of(db), std::vector<Datom>{instant_datom(1, 500)});
  EXPECT_EQ(db.basis_t(), 1u);
  // A fatal assertion, because the next line dereferences the pointer.
  ASSERT_NE(db.instants().by_t.find(1), nullptr);
  EXPECT_EQ(*db.instants().by_t.find(1), 500);
  EXPECT_EQ(*db.instants().by_instant.find(500), 1u);
}

TEST(DbApplyTx, report_instant_wins_unless_retracted_again) {
  struct Case {
    const char* name;
    std::vector<Datom> datoms;
    int64_t want_instant;
    bool stamp_appended;
  };
  // Each case runs as transaction 3 with 500 as the fallback instant. The fallback is used only if
  // the report leaves no Instant value asserted on transaction 3's own entity: asserting and
  // retracting 70 leaves none, so 500 is stamped, whereas retracting 60 does not touch the 70 that
  // stands.
  const std::vector<Case> cases = {
      {"own instant", {instant_datom(3, 70)}, 70, false},
      {"last assertion wins", {instant_datom(3, 70), instant_datom(3, 80)}, 80, false},
      {"asserted then retracted", {instant_datom(3, 70), instant_datom(3, 70, false)}, 500, true},
      {"retraction of another instant", {instant_datom(3, 70), instant_datom(3, 60, false)}, 70, false},
      {"instant of another entity", {Datom{7, kTxInstantAttr, Value::instant(70), tx_entity(3), true}}, 500, true},
      {"not an Instant value", {Datom{tx_entity(3), kTxInstantAttr, Value::long_(70), tx_entity(3), true}}, 500, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Db db = Db::new_(test_schema()).apply_tx(3, 500, c.datoms);
    // The report's datoms stay in the log unchanged, even those that cancel out, and the stamp, if
    // needed, comes after them.
    std::vector<Datom> want = c.datoms;
    if (c.stamp_appended) want.push_back(instant_datom(3, 500));
    EXPECT_EQ(log_of(db), want);
    EXPECT_EQ(*db.instants().by_t.find(3), c.want_instant);
  }
}

TEST(DbApplyTx, high_bits_of_t_leave_the_tx_entity_but_not_the_basis) {
  // The transaction entity for this t is the same as for t = 5, namely 2^42 | 5, while the basis
  // and the by_t map keep the full number. That is why looking up 5 in by_t finds nothing.
  const uint64_t t = (uint64_t{1} << 42) + 5;
  const Db db = Db::new_(test_schema()).apply_tx(t, 9, {});
  EXPECT_EQ(db.basis_t(), t);
  EXPECT_EQ(log_of(db)[0].e, tx_entity(5));
  EXPECT_EQ(log_of(db)[0].tx, (uint64_t{1} << 42) | 5);
  EXPECT_NE(db.instants().by_t.find(t), nullptr);
  EXPECT_EQ(db.instants().by_t.find(5), nullptr);
}

TEST(DbApplyTx, same_instant_maps_to_the_later_transaction) {
  // Instants resolve to the latest one not after the given time, then to its highest t: 150 falls
  // back to 100, shared by transactions 1 and 2, and gives 2.
  const Db db = Db::new_(test_schema()).apply_tx(1, 100, {}).apply_tx(2, 100, {}).apply_tx(3, 200, {});
  EXPECT_EQ(*db.instants().by_instant.find(100), 2u);
  EXPECT_EQ(db.as_of_instant(100).view(), DbView::as_of(2));
  EXPECT_EQ(db.as_of_instant(150).view(), DbView::as_of(2));
  EXPECT_EQ(db.as_of_instant(1000).view(), DbView::as_of(3));
  EXPECT_EQ(db.since_instant(199).view(), DbView::since(2));
  // Before the first transaction: t 0.
  EXPECT_EQ(db.as_of_instant(99).view(), DbView::as_of(0));
  EXPECT_EQ(db.since_instant(-5).view(), DbView::since(0));

  // Recording out of order: by_instant keeps the higher t, 5, but by_t still gains its entry for
  // 3.
  TxInstants ti;
  ti.record(5, 10);
  ti.record(3, 10);  // an earlier t never replaces a later one
  EXPECT_EQ(*ti.by_instant.find(10), 5u);
  EXPECT_EQ(*ti.by_t.find(3), 10);
}

TEST(DbApplyTx, no_cardinality_rule_and_absent_retractions_change_nothing) {
  Db db = Db::new_(test_schema()).apply_tx(1, 0, std::vector{assert_(1, kAge, Value::long_(30), 1)});
  // With the indexes built here, the next apply_tx updates and hands them on, so the assertions
  // below test that path and not a fresh build.
  db.indexes();
  db = db.apply_tx(2, 0, std::vector{assert_(1, kAge, Value::long_(31), 2)});
  // kAge has cardinality one, yet both values remain: apply_tx does not retract the old value, so
  // a caller that wants it replaced must put the retraction in the datoms.
  EXPECT_EQ(db.attribute_values(1, kAge), (std::vector{Value::long_(30), Value::long_(31)}));

  const std::vector<Datom> before = entries(db, IndexKind::EAVT);
  const size_t log_size = db.recorded().size();
  db = db.apply_tx(3, 0, std::vector{retract(9, kAge, Value::long_(1), 3)});
  EXPECT_EQ(db.recorded().size(), log_size + 2);  // the retraction and the instant
  std::vector<Datom> after = entries(db, IndexKind::EAVT);
  // Transaction 3 adds its own instant entry, a genuine change, so instants are removed from both
  // sides before comparing.
  std::erase_if(after, [](const Datom& d) { return d.a == kTxInstantAttr; });
  std::vector<Datom> want = before;
  std::erase_if(want, [](const Datom& d) { return d.a == kTxInstantAttr; });
  EXPECT_EQ(after, want);
}

TEST(DbApplyTx, reassertion_replaces_the_entry_datom_and_keeps_counts) {
  Db db = Db::new_(test_schema()).apply_tx(1, 0, std::vector{assert_(1, kAge, Value::long_(30), 1)});
  db.indexes();
  db = db.apply_tx(2, 0, std::vector{assert_(1, kAge, Value::long_(30), 2)});
  // With no value given, the bound covers every value of the attribute on this entity, so an entry
  // left over from transaction 1 would show up too.
  const KeyBound fact = KeyBound::of(IndexKind::EAVT, 1, kAge, nullptr);
  std::vector<Datom> got;
  db.for_each_datom(IndexKind::EAVT, fact, [&](const Datom& d) { got.push_back(d); });
  EXPECT_EQ(got, std::vector{assert_(1, kAge, Value::long_(30), 2)});
  EXPECT_EQ(db.indexes().count(IndexKind::AVET), 3u);  // the fact and two instants
}

TEST(DbViews, cells_are_shared_exactly_when_the_effective_view_agrees) {
  // The basis is 2, so any AsOf with t of 2 or more and Since(0) show the same as Current; AsOf(1)
  // and Since(1) leave something out and need cells of their own.
  Db db = Db::new_(test_schema()).apply_tx(1, 0, {}).apply_tx(2, 0, {});
  db.indexes();
  EXPECT_TRUE(db.as_of(2).shares_indexes_with(db));
  EXPECT_TRUE(db.as_of(9).shares_indexes_with(db));
  EXPECT_TRUE(db.since(0).shares_indexes_with(db));
  EXPECT_TRUE(db.as_of(2).indexes_built());
  EXPECT_FALSE(db.as_of(1).shares_indexes_with(db));
  EXPECT_FALSE(db.as_of(1).indexes_built());
  EXPECT_FALSE(db.since(1).shares_indexes_with(db));
  EXPECT_FALSE(db.history().shares_indexes_with(db));

  const Db hist = db.history();
  const Db again = hist.history();
  EXPECT_TRUE(again.shares_indexes_with(hist));
  EXPECT_TRUE(again.shares_stats_with(hist));
  const Db a1 = db.as_of(1);
  EXPECT_TRUE(a1.as_of(1).shares_indexes_with(a1));
  // AsOf(9) and Since(0) both count as Current: they share with each other.
  EXPECT_TRUE(db.as_of(9).since(0).shares_indexes_with(db));
  // Sharing a cell does not rewrite the view: the value still reports the one last asked for.
  EXPECT_EQ(db.as_of(9).since(0).view(), DbView::since(0));
}

// A shared cell holds what its effective view shows, whichever value builds
// it: Since(0) and AsOf(t >= basis) cannot drop facts that Current shows.
TEST(DbViews, shared_cell_content_does_not_depend_on_the_builder) {
  // A snapshot with a fact of transaction index 0 and one of index 9, past
  // the basis.
  const std::vector<Datom> datoms = {assert_(1, kAge, Value::long_(1), 0), assert_(2, kAge, Value::long_(2), 9)};
  // Makes a new value on each call, so every round starts with an unbuilt cell and the view under
  // test is the one that fills it.
  const auto snapshot = [&] { return Db::from_snapshot(2, test_schema(), Idents(), KeywordInterner(), datoms); };
  for (DbView first : {DbView::since(0), DbView::as_of(2), DbView::as_of(5), DbView::current()}) {
    const Db current = snapshot();
    const Db builder = current.with_view(first.kind, first.t);
    ASSERT_TRUE(builder.shares_indexes_with(current));
    EXPECT_EQ(entries(builder, IndexKind::EAVT), datoms);
    EXPECT_EQ(entries(current, IndexKind::EAVT), datoms);
    EXPECT_EQ(builder.stats_counts(), (StatsCounts{2, 2, 1}));
  }
  // Without sharing, Since(1) and AsOf(1) filter by transaction index.
  EXPECT_EQ(entries(snapshot().since(1), IndexKind::EAVT), std::vector{datoms[1]});
  // Index 0 is within AsOf(1) and index 9 is not; Since(1) keeps the opposite one.
  EXPECT_EQ(entries(snapshot().as_of(1), IndexKind::EAVT), std::vector{datoms[0]});
}

TEST(DbViews, applying_to_another_view_leaves_the_new_indexes_unbuilt) {
  Db db = Db::new_(test_schema()).apply_tx(1, 0, std::vector{assert_(1, kAge, Value::long_(30), 1)});
  // At basis 1, AsOf(1), AsOf(7) and Since(0) all share Current's indexes, but agreement can end
  // with the next transaction: at basis 2, AsOf(1) hides what Current shows. The successor
  // therefore keeps its view and starts unbuilt.
  for (DbView v : {DbView::history(), DbView::as_of(1), DbView::as_of(7), DbView::since(0)}) {
    Db viewed = db.with_view(v.kind, v.t);
    // Built first so that there are indexes that could wrongly be handed on; otherwise the check
    // below would prove little.
    viewed.indexes();
    const Db next = viewed.apply_tx(2, 0, std::vector{retract(1, kAge, Value::long_(30), 2)});
    EXPECT_FALSE(next.indexes_built());
    EXPECT_EQ(next.view(), v);
  }
  // The History successor holds the assertion and the retraction.
  const Db hist = db.history();
  hist.indexes();
  const Db next = hist.apply_tx(2, 0, std::vector{retract(1, kAge, Value::long_(30), 2)});
  EXPECT_EQ(entries(next, IndexKind::AVET).size(), 4u);  // two facts, two instants
  std::vector<Datom> eavt;
  next.for_each_datom(IndexKind::EAVT, KeyBound::of(IndexKind::EAVT, 1, kAge, nullptr),
                      [&](const Datom& d) { eavt.push_back(d); });
  EXPECT_EQ(eavt, (std::vector{assert_(1, kAge, Value::long_(30), 1), retract(1, kAge, Value::long_(30), 2)}));
  // AsOf(1) of the next value still shows the fact.
  EXPECT_EQ(next.as_of(1).attribute_values(1, kAge), std::vector{Value::long_(30)});
  // Views are worked out from the log, so a value reached from History can still answer as
  // Current, where the retraction removes the fact.
  EXPECT_TRUE(next.with_view(DbViewKind::Current, 0).attribute_values(1, kAge).empty());
}

TEST(DbConstruction, new_empty_and_from_snapshot) {
  Schema s = test_schema();
  // A deliberately different definition of the instant attribute, which new_ must replace with the
  // standard one.
  s.attrs[kTxInstantAttr] = Attribute{kTxInstantAttr, ValueType::Long, Cardinality::Many, std::nullopt, false, false, true};
  const Db db = Db::new_(s);
  EXPECT_EQ(*db.schema().attribute(kTxInstantAttr), tx_instant_attribute());
  EXPECT_EQ(db.idents().size(), 0u);
  EXPECT_EQ(db.basis_t(), 0u);
  EXPECT_TRUE(db.complete_history());
  EXPECT_EQ(db.stats_counts(), (StatsCounts{0, 0, 0}));

  // Unlike new_, this value has no attributes at all, not even the instant one.
  const Db e = Db::empty();
  EXPECT_TRUE(e.schema().attrs.empty());
  EXPECT_EQ(e.view(), DbView::current());
  EXPECT_FALSE(e.indexes_built());

  const std::vector<Datom> snap = {
      instant_datom(1, 100),
      instant_datom(2, 100),
      instant_datom(1, 50, false),                                                  // a retraction: ignored
      Datom{7, kTxInstantAttr, Value::instant(5), 7, true},                         // partition 0: ignored
      Datom{tx_entity(3), kTxInstantAttr, Value::instant(300), tx_entity(4), true},  // e != tx: ignored
      assert_(1, kName, Value::str("ann"), 2),
  };
  const Db loaded = Db::from_snapshot(4, test_schema(), Idents(), KeywordInterner(), snap);
  EXPECT_EQ(loaded.basis_t(), 4u);
  EXPECT_FALSE(loaded.complete_history());
  // Datoms ignored for the instant maps are still kept in the log, in the order given.
  EXPECT_EQ(log_of(loaded), snap);
  EXPECT_EQ(loaded.instants().by_t.size(), 2u);
  EXPECT_EQ(*loaded.instants().by_instant.find(100), 2u);
  EXPECT_EQ(loaded.idents().id_of(Keyword::make("db", "txInstant")), kTxInstantAttr);
  EXPECT_NE(loaded.schema().attribute(kTxInstantAttr), nullptr);
}

TEST(DbConstruction, with_idents_replaces_the_tables_and_keeps_the_rest) {
  Db db = Db::new_(test_schema()).apply_tx(1, 0, {});
  db.indexes();
  const Db before = db;
  Idents idents;
  idents.insert(Keyword::make("person", "name"), kName);
  KeywordInterner interner;
  interner.insert(Keyword::make("color", "red"));
  const Db next = Db::with_idents(db, std::move(idents), std::move(interner));
  EXPECT_EQ(next.idents().id_of(Keyword::make("person", "name")), kName);
  // The table passed in has no entry for this keyword; with_idents adds it, as from_snapshot does.
  EXPECT_EQ(next.idents().id_of(Keyword::make("db", "txInstant")), kTxInstantAttr);
  EXPECT_TRUE(next.interner().lookup(Keyword::make("color", "red")).has_value());
  EXPECT_TRUE(next.shares_indexes_with(before));
  EXPECT_EQ(next.basis_t(), 1u);
  EXPECT_EQ(before.idents().size(), 0u);
  EXPECT_EQ(value_from_edn(next, Edn::keyword(Keyword::make("color", "red"))),
            Value::keyword(*next.interner().lookup(Keyword::make("color", "red"))));
}

TEST(DbReads, entity_by_unique_uses_avet_or_walks_the_attribute) {
  const Db db = Db::new_(test_schema()).apply_tx(
      1, 0,
      std::vector{assert_(5, kName, Value::str("ann"), 1), assert_(3, kName, Value::str("bob"), 1),
                  assert_(8, kAge, Value::long_(40), 1), assert_(9, kFriend, Value::ref(5), 1)});
  // kName is unique but not indexed: still in AVET.
  EXPECT_EQ(db.entity_by_unique(kName, Value::str("bob")), 3u);
  EXPECT_EQ(db.entity_by_unique(kName, Value::str("cy")), std::nullopt);
  // The lookup does not require uniqueness: kAge is merely indexed, which is enough to put it in
  // AVET.
  EXPECT_EQ(db.entity_by_unique(kAge, Value::long_(40)), 8u);
  // kFriend has no AVET entries: its AEVT entries are compared one by one.
  EXPECT_EQ(db.entity_by_unique(kFriend, Value::ref(5)), 9u);
  // The type counts as well as the number: a Long 5 does not match the stored Ref 5.
  EXPECT_EQ(db.entity_by_unique(kFriend, Value::long_(5)), std::nullopt);
  // An attribute outside the schema with no datoms finds nothing.
  EXPECT_EQ(db.entity_by_unique(999, Value::ref(5)), std::nullopt);
}

TEST(DbReads, scans_outlive_the_value_and_read_prefixes) {
  // The Db is destroyed when the lambda returns, before the scan is read, so the scan must itself
  // keep alive the index data it walks.
  IndexScan scan = [] {
    const Db db = Db::new_(test_schema()).apply_tx(
        1, 0, std::vector{assert_(1, kAge, Value::long_(3), 1), assert_(1, kAge, Value::long_(4), 1)});
    return db.scan_index(IndexKind::EAVT, datom::key_prefix(IndexKind::EAVT, 1, kAge, std::nullopt));
  }();
  std::vector<Value> got;
  for (; !scan.done(); scan.next()) got.push_back(scan.datom().v);
  EXPECT_EQ(got, (std::vector{Value::long_(3), Value::long_(4)}));
}

TEST(DbConcurrency, concurrent_first_readers_see_one_build) {
  std::vector<Datom> datoms;
  for (uint64_t e = 1; e <= 2000; ++e) datoms.push_back(assert_(e, kAge, Value::long_(static_cast<int64_t>(e % 7)), 1));
  const Db db = Db::new_(test_schema()).apply_tx(1, 0, datoms);
  // Sized before the threads start, so each thread writes its own slot and needs no lock.
  std::vector<const Indexes*> seen(8);
  std::vector<const PlannerStats*> stats(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Even threads read through AsOf(5), which is Current at basis 1, and odd ones through a
      // plain copy. The local value dies with its thread, but the stored addresses stay valid
      // because db holds the same cell.
      const Db mine = i % 2 ? db : db.as_of(5);  // shares the cell
      stats[i] = &mine.planner_stats();
      seen[i] = &mine.indexes();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 1; i < 8; ++i) {
    // Equal addresses, not just equal contents, show that all threads were given the same build.
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(stats[i], stats[0]);
  }
  // The ages are e % 7, so 2000 entities have only the values 0 to 6.
  EXPECT_EQ(db.planner_stats().per_attr.at(kAge).distinct_values, 7u);
}

}  // namespace
}  // namespace velmor
