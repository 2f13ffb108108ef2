// Replays random transaction sequences into database values and compares
// every index of every view with a brute-force model: ordered maps from the
// encoded key bytes to datoms, built by replaying the log one datom at a
// time. The model encodes keys with the core key encoder, so the check also
// covers that the in-memory order (components compared as numbers and
// values) is the byte order of the keys.
#include <array>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/datom_key.h"
#include "db/db.h"
#include "gtest/gtest.h"
#include "tests/support/db/db_builder.h"

namespace velmor {
namespace {

using IndexDump = std::vector<std::pair<std::string, Datom>>;
using ModelIndex = std::map<std::string, Datom>;
using ModelIndexes = std::array<ModelIndex, kIndexKindCount>;

constexpr IndexKind kKinds[] = {IndexKind::EAVT, IndexKind::AEVT, IndexKind::AVET, IndexKind::VAET};

// Attributes of the random schema.
constexpr EntityId kPlain = 100;           // Long, one, no AVET
constexpr EntityId kIndexedMany = 101;     // Str, many, indexed
constexpr EntityId kRefs = 102;            // Ref, many, no AVET
constexpr EntityId kUniqueOnly = 103;      // unique identity, not indexed
constexpr EntityId kNoHistory = 104;       // indexed, no_history
constexpr EntityId kUniqueRef = 105;       // Ref, unique value
constexpr EntityId kNotInSchema = 107;     // datoms without a schema record
constexpr EntityId kAttrs[] = {kPlain, kIndexedMany, kRefs, kUniqueOnly, kNoHistory, kUniqueRef, kNotInSchema};

Schema model_schema() {
  Schema s = testing::DbBuilder(R"({:m/plain        {:type :long :id 100}
                                    :m/indexed-many {:type :string :many true :index true :id 101}
                                    :m/refs         {:type :ref :many true :component true :id 102}
                                    :m/unique-only  {:type :keyword :unique :identity :id 103}
                                    :m/no-history   {:type :long :index true :no-history true :id 104}
                                    :m/unique-ref   {:type :ref :unique :value :id 105}})")
                 .schema;
  s.protection[kIndexedMany] = {TimelineEntry{1, 77}};
  return s;
}

std::string key_of(IndexKind kind, const Datom& d, KeyLayout layout) {
  std::string out;
  datom::append_key(kind, d, layout, out);
  return out;
}

DbView model_effective(DbView v, uint64_t basis) {
  if (v.kind == DbViewKind::AsOf && v.t >= basis) return DbView::current();
  if (v.kind == DbViewKind::Since && v.t == 0) return DbView::current();
  return v;
}

// The indexes a value with this log, schema, view and basis must hold,
// replayed datom by datom.
ModelIndexes model_indexes(const std::vector<Datom>& log, const Schema& schema, DbView view, uint64_t basis) {
  const DbView eff = model_effective(view, basis);
  ModelIndexes out;
  auto add = [&](const Datom& d, KeyLayout layout) {
    out[0][key_of(IndexKind::EAVT, d, layout)] = d;
    out[1][key_of(IndexKind::AEVT, d, layout)] = d;
    if (schema.is_avet(d.a)) out[2][key_of(IndexKind::AVET, d, layout)] = d;
    if (d.v.is(ValueKind::Ref)) out[3][key_of(IndexKind::VAET, d, layout)] = d;
  };
  if (eff.kind == DbViewKind::History) {
    for (const Datom& d : log) {
      const Attribute* attr = schema.attribute(d.a);
      if (attr == nullptr || !attr->no_history) add(d, KeyLayout::WithT);
    }
    return out;
  }
  ModelIndex eavt;
  for (const Datom& d : log) {
    if (eff.kind == DbViewKind::AsOf && tx_number(d.tx) > eff.t) continue;
    const std::string k = key_of(IndexKind::EAVT, d, KeyLayout::WithoutT);
    if (d.added) {
      eavt[k] = d;
    } else {
      eavt.erase(k);
    }
  }
  for (const auto& [k, d] : eavt) {
    if (eff.kind == DbViewKind::Since && tx_number(d.tx) <= eff.t) continue;
    add(d, KeyLayout::WithoutT);
  }
  return out;
}

PlannerStats model_stats(const ModelIndex& eavt, const Schema& schema) {
  PlannerStats s;
  std::map<uint64_t, std::set<std::string>> values;
  std::map<uint64_t, std::set<EntityId>> entities;
  std::set<EntityId> all;
  for (const auto& [k, d] : eavt) {
    ++s.total_datoms;
    ++s.per_attr[d.a].count;
    std::string v;
    datom::put_value_part(d.v, v);
    values[d.a].insert(v);
    entities[d.a].insert(d.e);
    all.insert(d.e);
  }
  for (auto& [a, st] : s.per_attr) {
    st.distinct_values = values[a].size();
    st.distinct_entities = entities[a].size();
    st.protected_ = schema.is_protected(a);
  }
  s.entity_count = all.size();
  return s;
}

IndexDump dump(const Db& db, IndexKind kind, std::string_view prefix = {}) {
  IndexDump out;
  for (IndexScan s = db.scan_index(kind, prefix); !s.done(); s.next()) out.emplace_back(s.key(), s.datom());
  return out;
}

IndexDump model_dump(const ModelIndex& m, std::string_view prefix = {}) {
  IndexDump out;
  for (auto it = m.lower_bound(std::string(prefix)); it != m.end() && it->first.starts_with(prefix); ++it) {
    out.emplace_back(it->first, it->second);
  }
  return out;
}

std::string describe(const Datom& x) {
  return "[e=" + std::to_string(x.e) + " a=" + std::to_string(x.a) + " tx=" + std::to_string(x.tx) +
         (x.added ? " +]" : " -]");
}

// Equal dumps, or a failure naming the first difference.
::testing::AssertionResult same_entries(const IndexDump& got, const IndexDump& want) {
  for (size_t i = 0; i < std::min(got.size(), want.size()); ++i) {
    if (got[i] != want[i]) {
      return ::testing::AssertionFailure() << "entry " << i << " is " << describe(got[i].second) << ", want "
                                           << describe(want[i].second);
    }
  }
  if (got.size() != want.size()) {
    return ::testing::AssertionFailure() << got.size() << " entries, want " << want.size();
  }
  return ::testing::AssertionSuccess();
}

std::vector<Datom> facts(const ModelIndex& eavt) {
  std::vector<Datom> out;
  for (const auto& [k, d] : eavt) out.push_back(d);
  return out;
}

class Scenario {
 public:
  explicit Scenario(uint64_t seed) : rng_(seed), schema_(model_schema()) {}

  Value random_value(EntityId a) {
    switch (a) {
      case kRefs:
      case kUniqueRef:
        return Value::ref(entity());
      case kIndexedMany: {
        static const char* kTexts[] = {"", "a", "ab", "b"};
        if (pick(5) == 0) return Value::str(std::string_view("a\0b", 3));
        return Value::str(kTexts[pick(4)]);
      }
      case kUniqueOnly:
        return Value::keyword(pick(3));
      default:
        break;
    }
    // Mixed kinds, so one attribute holds values of several kinds and values
    // that differ only in kind (Long 5, Instant 5, Ref 5).
    switch (pick(9)) {
      case 0:
        return Value::instant(static_cast<int64_t>(pick(3)) + 4);
      case 1:
        return Value::ref(pick(3) + 4);
      case 2:
        return Value::double_(pick(2) ? 0.0 : -0.0);
      case 3:
        return Value::boolean(pick(2));
      case 4:
        return Value::bytes(SharedBytes(std::string_view("\0\xff", pick(3))));
      case 5:
        return Value::sealed(Sealed{9, 1, ValueType::Long, SharedBytes(pick(2) ? "x" : "y")});
      default:
        return Value::long_(static_cast<int64_t>(pick(4)) + 3);
    }
  }

  EntityId entity() {
    static const EntityId kEntities[] = {1, 2, 3, 4, 5, 6, uint64_t{1} << 42, (uint64_t{2} << 42) + 1};
    return kEntities[pick(8)];
  }

  uint64_t pick(uint64_t n) { return rng_() % n; }

  // One transaction's datoms, given the facts the current value holds.
  std::vector<Datom> transaction(uint64_t t, const std::vector<Datom>& current) {
    const EntityId tx = tx_entity(t);
    std::vector<Datom> out;
    const uint64_t n = pick(7);
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t op = pick(12);
      if ((op == 5 || op == 6 || op == 8) && !current.empty()) {
        Datom d = current[pick(current.size())];
        d.tx = tx;
        d.added = op == 8;  // re-assertion of a present fact, or its retraction
        out.push_back(d);
      } else if (op == 7) {
        const EntityId a = kAttrs[pick(std::size(kAttrs))];
        out.push_back(Datom{entity(), a, random_value(a), tx, false});
      } else if (op == 9) {
        // The report names its own instant, sometimes retracting it again.
        const Value inst = Value::instant(static_cast<int64_t>(pick(4)) * 10);
        out.push_back(Datom{tx, kTxInstantAttr, inst, tx, true});
        if (pick(3) == 0) out.push_back(Datom{tx, kTxInstantAttr, inst, tx, false});
      } else {
        const EntityId a = kAttrs[pick(std::size(kAttrs))];
        out.push_back(Datom{entity(), a, random_value(a), tx, true});
      }
    }
    return out;
  }

  const Schema& schema() const { return schema_; }

 private:
  std::mt19937_64 rng_;
  Schema schema_;
};

// The log the value must hold after apply_tx: the datoms, plus the built-in
// instant datom unless the datoms keep an instant of their own.
std::vector<Datom> expected_tx_datoms(uint64_t t, int64_t instant, const std::vector<Datom>& datoms) {
  const EntityId tx = tx_entity(t);
  std::optional<int64_t> own;
  for (const Datom& d : datoms) {
    if (d.a != kTxInstantAttr || d.e != tx || !d.v.is(ValueKind::Instant)) continue;
    if (d.added) {
      own = d.v.as_long();
    } else if (own == d.v.as_long()) {
      own.reset();
    }
  }
  std::vector<Datom> out = datoms;
  if (!own) out.push_back(Datom{tx, kTxInstantAttr, Value::instant(instant), tx, true});
  return out;
}

std::vector<DbView> every_view(uint64_t basis) {
  std::vector<DbView> out = {DbView::current(), DbView::history()};
  for (uint64_t t = 0; t <= basis + 1; ++t) {
    out.push_back(DbView::as_of(t));
    out.push_back(DbView::since(t));
  }
  return out;
}

std::string view_name(DbView v) {
  static const char* kNames[] = {"Current", "AsOf", "Since", "History"};
  return std::string(kNames[static_cast<int>(v.kind)]) + "(" + std::to_string(v.t) + ")";
}

// Checks every index, a handful of prefix scans, the statistics and the
// unique lookups of `db` against the model.
void check_value(const Db& db, const std::vector<Datom>& log, Scenario& rnd, const std::string& where) {
  SCOPED_TRACE(where + " " + view_name(db.view()) + " basis " + std::to_string(db.basis_t()));
  const ModelIndexes model = model_indexes(log, db.schema(), db.view(), db.basis_t());
  for (IndexKind kind : kKinds) {
    SCOPED_TRACE(std::string(index_kind_name(kind)));
    const ModelIndex& m = model[static_cast<int>(kind)];
    const IndexDump got = dump(db, kind);
    const IndexDump want = model_dump(m);
    ASSERT_TRUE(same_entries(got, want));
    EXPECT_EQ(db.indexes().count(kind), m.size());

    // Prefixes cut from existing keys at every kind of boundary (inside E,
    // inside a value, right after a component), plus a past-the-end byte.
    for (int i = 0; i < 4 && !m.empty(); ++i) {
      auto it = m.begin();
      std::advance(it, rnd.pick(m.size()));
      std::string prefix = it->first.substr(0, rnd.pick(it->first.size() + 1));
      if (rnd.pick(4) == 0) prefix.push_back(static_cast<char>(rnd.pick(256)));
      ASSERT_TRUE(same_entries(dump(db, kind, prefix), model_dump(m, prefix))) << "prefix of " << prefix.size() << " bytes";
      IndexDump walked;
      db.for_each_datom(kind, KeyBound::from_bytes(kind, db.indexes().layout, prefix), [&](const Datom& x) {
        walked.emplace_back(key_of(kind, x, db.indexes().layout), x);
      });
      ASSERT_TRUE(same_entries(walked, model_dump(m, prefix))) << "walk under a prefix of " << prefix.size() << " bytes";
    }
    // Typed bounds agree with the byte prefixes they stand for.
    if (!m.empty()) {
      auto it = m.begin();
      std::advance(it, rnd.pick(m.size()));
      const Datom& d = it->second;
      // 4: the attribute alone, which in AEVT and AVET spans many entries.
      const int parts = static_cast<int>(rnd.pick(5));
      std::optional<EntityId> e, a;
      std::optional<Value> v;
      if (parts >= 1) e = d.e, a = d.a;
      if (parts >= 2 && parts <= 3) v = d.v;
      if (parts == 3) a.reset();
      if (parts == 4) e.reset();
      const std::string prefix = datom::key_prefix(kind, e, a, v);
      IndexDump typed;
      db.for_each_datom(kind, KeyBound::of(kind, e, a, v ? &*v : nullptr), [&](const Datom& x) {
        typed.emplace_back(key_of(kind, x, db.indexes().layout), x);
      });
      ASSERT_TRUE(same_entries(typed, model_dump(m, prefix)));
    }
  }
  EXPECT_EQ(db.planner_stats(), model_stats(model[0], db.schema()));
  // Unique lookups: AVET for attributes in AVET, else the first AEVT entry.
  for (EntityId a : {kUniqueOnly, kUniqueRef, kIndexedMany, kPlain}) {
    const Value v = rnd.random_value(a);
    std::optional<EntityId> want;
    if (db.schema().is_avet(a)) {
      std::string prefix;
      datom::put_entity_part(a, prefix);
      datom::put_value_part(v, prefix);
      const IndexDump in = model_dump(model[2], prefix);
      if (!in.empty()) want = in.front().second.e;
    } else {
      std::string prefix;
      datom::put_entity_part(a, prefix);
      for (const auto& [k, d] : model_dump(model[1], prefix)) {
        if (d.v == v) {
          want = d.e;
          break;
        }
      }
    }
    EXPECT_EQ(db.entity_by_unique(a, v), want) << "attribute " << a;
  }
}

std::vector<IndexDump> dump_all(const Db& db) {
  std::vector<IndexDump> out;
  for (IndexKind kind : kKinds) out.push_back(dump(db, kind));
  return out;
}

// The same value (a Current view of the same log) with a new, unbuilt cell.
Db unbuilt_copy(const Db& db) { return db.history().with_view(DbViewKind::Current, 0); }

struct Step {
  Db eager;  // indexes built right after the apply: the incremental path
  Db lazy;   // never read before the check: built from the log
  std::vector<Datom> log;
  std::vector<IndexDump> eager_dump;
};

void run_scenario(uint64_t seed, bool from_snapshot) {
  SCOPED_TRACE("seed " + std::to_string(seed) + (from_snapshot ? " from snapshot" : " from new"));
  Scenario rnd(seed);
  std::vector<Datom> log;
  uint64_t t = 0;
  if (from_snapshot) {
    // Facts of transaction index 0 sit in every view that counts as
    // Current, Since(0) included.
    for (uint64_t st = 0; st <= 2; ++st) {
      const EntityId tx = tx_entity(st);
      log.push_back(Datom{tx, kTxInstantAttr, Value::instant(static_cast<int64_t>(st) * 10), tx, true});
      for (int i = 0; i < 3; ++i) {
        const EntityId a = kAttrs[rnd.pick(std::size(kAttrs))];
        log.push_back(Datom{rnd.entity(), a, rnd.random_value(a), tx, true});
      }
    }
    t = 2;
  }
  // Two separate starting values, so the lazy chain never sees a cell that
  // the eager chain built.
  auto make_start = [&] {
    return from_snapshot ? Db::from_snapshot(t, model_schema(), Idents(), KeywordInterner(), log)
                         : Db::new_(model_schema());
  };
  const Db start = make_start();
  EXPECT_EQ(start.complete_history(), !from_snapshot);

  std::vector<Step> steps;
  steps.push_back(Step{start, make_start(), log, {}});
  steps.back().eager.indexes();
  steps.back().eager_dump = dump_all(steps.back().eager);
  // A chain applied by consuming each value: while no other value holds its
  // indexes they are edited in place. Every third value is pinned by a copy
  // first, whose content must then survive the consuming apply.
  Db owned = start;
  std::vector<std::pair<Db, std::vector<IndexDump>>> pinned;
  const int kTransactions = 14;
  for (int i = 0; i < kTransactions; ++i) {
    const Step& prev = steps.back();
    t += 1 + rnd.pick(2);  // transaction numbers may skip
    const int64_t instant = static_cast<int64_t>(rnd.pick(6)) * 10;
    const ModelIndexes cur = model_indexes(prev.log, prev.eager.schema(), DbView::current(), prev.eager.basis_t());
    const std::vector<Datom> datoms = rnd.transaction(t, facts(cur[0]));

    Step next{prev.eager.apply_tx(t, instant, datoms), prev.lazy.apply_tx(t, instant, datoms), prev.log, {}};
    if (i % 3 == 1) pinned.emplace_back(owned, dump_all(owned));
    owned = std::move(owned).apply_tx(t, instant, datoms);
    for (const Datom& d : expected_tx_datoms(t, instant, datoms)) next.log.push_back(d);
    ASSERT_TRUE(next.eager.indexes_built()) << "a built Current value hands on built indexes";
    ASSERT_FALSE(next.lazy.indexes_built());
    ASSERT_EQ(next.eager.basis_t(), t);
    ASSERT_EQ(std::vector<Datom>(next.eager.recorded().begin(), next.eager.recorded().end()), next.log);
    next.eager_dump = dump_all(next.eager);
    ASSERT_TRUE(owned.indexes_built());
    ASSERT_TRUE(dump_all(owned) == next.eager_dump) << "consuming apply differs";
    // A copy with a cell of its own, so the lazy chain itself stays unbuilt.
    const Db rebuilt = unbuilt_copy(next.lazy);
    ASSERT_FALSE(rebuilt.shares_indexes_with(next.lazy));
    const std::vector<IndexDump> lazy_dump = dump_all(rebuilt);
    for (int k = 0; k < kIndexKindCount; ++k) {
      ASSERT_TRUE(same_entries(next.eager_dump[k], lazy_dump[k])) << "incremental and lazy builds differ";
    }

    // Applying to a built value of another view never reuses its indexes:
    // the successor builds its own, for its view, from the log.
    for (DbView v : {DbView::history(), DbView::as_of(t / 2), DbView::since(t / 2), DbView::as_of(t + 5)}) {
      Db viewed = prev.eager.with_view(v.kind, v.t);
      viewed.indexes();
      Db applied = viewed.apply_tx(t, instant, datoms);
      EXPECT_EQ(applied.view(), viewed.view());
      if (v.kind != DbViewKind::Current) {
        EXPECT_FALSE(applied.indexes_built()) << view_name(v);
      }
      check_value(applied, next.log, rnd, "applied to a view");
    }
    steps.push_back(std::move(next));
  }

  // Every view of a few values, each built lazily from its log by a value
  // of that view (a cell of its own), then read through a value that shares
  // the cell: the content must not depend on which view built it.
  for (size_t i = 0; i < steps.size(); i += (i + 4 < steps.size() ? 4 : 1)) {
    const Step& s = steps[i];
    for (DbView v : every_view(s.eager.basis_t())) {
      const Db viewed = unbuilt_copy(s.lazy).with_view(v.kind, v.t);
      check_value(viewed, s.log, rnd, "step " + std::to_string(i));
      const DbView eff = model_effective(v, s.lazy.basis_t());
      const Db sharing = viewed.with_view(eff.kind, eff.t);
      ASSERT_TRUE(sharing.shares_indexes_with(viewed));
      check_value(sharing, s.log, rnd, "shared, step " + std::to_string(i));
    }
    check_value(s.eager, s.log, rnd, "eager step " + std::to_string(i));
  }
  // Later applies left every earlier value as it was, consuming ones too.
  for (const Step& s : steps) EXPECT_TRUE(dump_all(s.eager) == s.eager_dump);
  for (const auto& [value, content] : pinned) EXPECT_TRUE(dump_all(value) == content);
}

// Large enough that the sorts of the bulk build run their general paths,
// and, at the larger size, that the maps are built on helper threads.
void check_bulk_build(uint64_t transactions, std::vector<DbView> views) {
  SCOPED_TRACE(std::to_string(transactions) + " transactions");
  Scenario rnd(77);
  const Schema schema = model_schema();
  std::vector<Datom> log;
  std::vector<Datom> current;
  for (uint64_t t = 1; t <= transactions; ++t) {
    for (const Datom& d : rnd.transaction(t, current)) log.push_back(d);
    for (int i = 0; i < 20; ++i) {
      const EntityId a = kAttrs[rnd.pick(std::size(kAttrs))];
      log.push_back(Datom{rnd.pick(transactions * 4), a, rnd.random_value(a), tx_entity(t), rnd.pick(5) != 0});
    }
    if (t % 50 == 0 && t <= 400) current = facts(model_indexes(log, schema, DbView::current(), t)[0]);
  }
  const Db db = Db::from_snapshot(transactions, schema, Idents(), KeywordInterner(), log);
  for (DbView v : views) {
    const Db viewed = db.with_view(v.kind, v.t);
    SCOPED_TRACE(view_name(v));
    const ModelIndexes model = model_indexes(log, db.schema(), v, transactions);
    if (transactions >= 4500) EXPECT_GT(model[0].size(), size_t{1} << 16);
    for (IndexKind kind : kKinds) {
      ASSERT_TRUE(same_entries(dump(viewed, kind), model_dump(model[static_cast<int>(kind)])))
          << index_kind_name(kind);
    }
    EXPECT_EQ(viewed.planner_stats(), model_stats(model[0], db.schema()));
  }
}

// The sanitizer builds run fewer model scenarios and check the large bulk
// build in one view (the small one still covers every view); the normal
// build runs them all.
#ifdef VELMOR_SANITIZE
constexpr uint64_t kScenarioSeeds = 4;
const std::vector<DbView> kLargeBuildViews = {DbView::current()};
#else
constexpr uint64_t kScenarioSeeds = 12;
const std::vector<DbView> kLargeBuildViews = {DbView::current(), DbView::history()};
#endif

TEST(DbModel, bulk_build_of_a_large_log_matches_the_model) {
  check_bulk_build(400, {DbView::current(), DbView::history(), DbView::as_of(200), DbView::since(200)});
  // Over 2^16 entries: the four maps are built on helper threads.
  check_bulk_build(4500, kLargeBuildViews);
}

TEST(DbModel, random_transactions_match_the_model_in_every_view) {
  for (uint64_t seed = 1; seed <= kScenarioSeeds; ++seed) {
    run_scenario(seed, false);
    run_scenario(seed + 1000, true);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace velmor
