// Database value benchmarks over a 1M-datom log: applying transactions to
// a value with built indexes, building the indexes from the log, computing
// the planner statistics, and the scans the query engine runs.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "db/db.h"

namespace velmor {
namespace {

// Attributes of the dataset: a person with ten datoms.
constexpr EntityId kName = 100;     // Str, unique identity
constexpr EntityId kEmail = 101;    // Str, unique value
constexpr EntityId kAge = 102;      // Long, indexed
constexpr EntityId kScore = 103;    // Double
constexpr EntityId kCity = 104;     // Keyword
constexpr EntityId kFriend = 105;   // Ref, many (3 per person)
constexpr EntityId kJoined = 106;   // Instant
constexpr EntityId kActive = 107;   // Bool

constexpr uint64_t kPeople = 100'000;  // 10 datoms each: 1M datoms
constexpr uint64_t kDatomsPerTx = 1000;

Schema bench_schema() {
  Schema s;
  auto add = [&](EntityId id, ValueType t, Cardinality c, std::optional<Unique> u, bool indexed) {
    s.attrs[id] = Attribute{id, t, c, u, false, indexed, false};
  };
  add(kName, ValueType::Str, Cardinality::One, Unique::Identity, false);
  add(kEmail, ValueType::Str, Cardinality::One, Unique::Value, false);
  add(kAge, ValueType::Long, Cardinality::One, std::nullopt, true);
  add(kScore, ValueType::Double, Cardinality::One, std::nullopt, false);
  add(kCity, ValueType::Keyword, Cardinality::One, std::nullopt, false);
  add(kFriend, ValueType::Ref, Cardinality::Many, std::nullopt, false);
  add(kJoined, ValueType::Instant, Cardinality::One, std::nullopt, false);
  add(kActive, ValueType::Bool, Cardinality::One, std::nullopt, false);
  return s;
}

EntityId person(uint64_t i) { return (uint64_t{2} << 42) + i; }

void person_datoms(uint64_t i, EntityId tx, std::mt19937_64& rng, std::vector<Datom>& out) {
  const EntityId e = person(i);
  out.push_back(Datom{e, kName, Value::str("person-" + std::to_string(i)), tx, true});
  out.push_back(Datom{e, kEmail, Value::str("p" + std::to_string(i) + "@example.com"), tx, true});
  out.push_back(Datom{e, kAge, Value::long_(static_cast<int64_t>(rng() % 90)), tx, true});
  out.push_back(Datom{e, kScore, Value::double_(static_cast<double>(rng() % 10000) / 100.0), tx, true});
  out.push_back(Datom{e, kCity, Value::keyword(rng() % 500), tx, true});
  for (int f = 0; f < 3; ++f) out.push_back(Datom{e, kFriend, Value::ref(person(rng() % kPeople)), tx, true});
  out.push_back(Datom{e, kJoined, Value::instant(1'600'000'000'000 + static_cast<int64_t>(rng() % 100'000'000)), tx,
                      true});
  out.push_back(Datom{e, kActive, Value::boolean(rng() % 2), tx, true});
}

// The 1M-datom log as one snapshot, transactions of 1000 datoms each.
const std::vector<Datom>& dataset() {
  static const std::vector<Datom>* log = [] {
    auto* out = new std::vector<Datom>;
    out->reserve(kPeople * 10 + kPeople * 10 / kDatomsPerTx);
    std::mt19937_64 rng(42);
    for (uint64_t i = 0; i < kPeople; ++i) {
      const uint64_t t = 1 + i * 10 / kDatomsPerTx;
      person_datoms(i, tx_entity(t), rng, *out);
    }
    return out;
  }();
  return *log;
}

uint64_t dataset_basis() { return 1 + kPeople * 10 / kDatomsPerTx; }

Db loaded_db() { return Db::from_snapshot(dataset_basis(), bench_schema(), Idents(), KeywordInterner(), dataset()); }

// A value with built indexes, shared by the benchmarks that read.
const Db& built_db() {
  static const Db* db = [] {
    auto* d = new Db(loaded_db());
    d->indexes();
    return d;
  }();
  return *db;
}

// 1,000 transactions of 10 datoms each on the 1M-datom value: five
// updates (retract the old age, assert a new one, with a friend added and a
// score changed) on random people, so every transaction copies paths all
// over the four trees. Time per transaction.
void BM_ApplyTxToBuiltValue(benchmark::State& state) {
  std::mt19937_64 rng(7);
  Db db = built_db();
  std::vector<std::vector<Datom>> txs;
  const uint64_t base = dataset_basis();
  for (uint64_t k = 0; k < 1000; ++k) {
    const EntityId tx = tx_entity(base + 1 + k);
    std::vector<Datom> d;
    for (int u = 0; u < 2; ++u) {
      const EntityId e = person(rng() % kPeople);
      d.push_back(Datom{e, kAge, Value::long_(static_cast<int64_t>(rng() % 90)), tx, false});
      d.push_back(Datom{e, kAge, Value::long_(static_cast<int64_t>(rng() % 90)), tx, true});
      d.push_back(Datom{e, kFriend, Value::ref(person(rng() % kPeople)), tx, true});
      d.push_back(Datom{e, kScore, Value::double_(static_cast<double>(rng() % 100)), tx, true});
    }
    d.push_back(Datom{person(rng() % kPeople), kCity, Value::keyword(rng() % 500), tx, true});
    d.push_back(Datom{person(rng() % kPeople), kActive, Value::boolean(true), tx, true});
    txs.push_back(std::move(d));  // 10 datoms; apply_tx adds the instant datom
  }
  size_t k = 0;
  for (auto _ : state) {
    if (k == txs.size()) {
      state.PauseTiming();
      db = built_db();
      k = 0;
      state.ResumeTiming();
    }
    db = db.apply_tx(base + 1 + k, 1'700'000'000'000 + static_cast<int64_t>(k), txs[k]);
    ++k;
  }
  if (!db.indexes_built()) state.SkipWithError("indexes were not handed on");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ApplyTxToBuiltValue)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// The same transactions applied by a holder that gives up each value as it
// applies the next (a peer following the transactor with no reader pinning
// the value): the indexes are edited in place instead of path-copied. The
// value is built here rather than copied from the shared one, whose nodes
// the edits would otherwise have to copy first.
void BM_ApplyTxConsumingValue(benchmark::State& state) {
  std::mt19937_64 rng(7);
  Db db = loaded_db();
  db.indexes();
  std::vector<std::vector<Datom>> txs;
  const uint64_t base = dataset_basis();
  for (uint64_t k = 0; k < 1000; ++k) {
    const EntityId tx = tx_entity(base + 1 + k);
    std::vector<Datom> d;
    for (int u = 0; u < 2; ++u) {
      const EntityId e = person(rng() % kPeople);
      d.push_back(Datom{e, kAge, Value::long_(static_cast<int64_t>(rng() % 90)), tx, false});
      d.push_back(Datom{e, kAge, Value::long_(static_cast<int64_t>(rng() % 90)), tx, true});
      d.push_back(Datom{e, kFriend, Value::ref(person(rng() % kPeople)), tx, true});
      d.push_back(Datom{e, kScore, Value::double_(static_cast<double>(rng() % 100)), tx, true});
    }
    d.push_back(Datom{person(rng() % kPeople), kCity, Value::keyword(rng() % 500), tx, true});
    d.push_back(Datom{person(rng() % kPeople), kActive, Value::boolean(true), tx, true});
    txs.push_back(std::move(d));
  }
  size_t k = 0;
  for (auto _ : state) {
    db = std::move(db).apply_tx(base + 1 + k, 1'700'000'000'000 + static_cast<int64_t>(k), txs[k]);
    ++k;
  }
  if (!db.indexes_built()) state.SkipWithError("indexes were not handed on");
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_ApplyTxConsumingValue)->Iterations(1000)->Unit(benchmark::kMicrosecond);

// Building the four indexes of the Current view from the 1M-datom log.
void BM_MaterializeCurrent(benchmark::State& state) {
  const Db db = loaded_db();
  for (auto _ : state) {
    auto ix = std::make_unique<Indexes>(Indexes::materialize(db));
    benchmark::DoNotOptimize(ix->eavt.size());
    state.PauseTiming();  // dropping the maps is not part of the build
    ix.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * db.recorded().size()));
}
BENCHMARK(BM_MaterializeCurrent)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

void BM_MaterializeHistory(benchmark::State& state) {
  const Db db = loaded_db().history();
  for (auto _ : state) {
    auto ix = std::make_unique<Indexes>(Indexes::materialize(db));
    benchmark::DoNotOptimize(ix->eavt.size());
    state.PauseTiming();  // dropping the maps is not part of the build
    ix.reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * db.recorded().size()));
}
BENCHMARK(BM_MaterializeHistory)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_PlannerStatsCompute(benchmark::State& state) {
  const Db& db = built_db();
  for (auto _ : state) {
    PlannerStats s = PlannerStats::compute(db.indexes(), db.schema());
    benchmark::DoNotOptimize(s.total_datoms);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * db.indexes().eavt.size()));
}
BENCHMARK(BM_PlannerStatsCompute)->Unit(benchmark::kMillisecond)->Iterations(5);

// Walking every datom of one attribute (100k), as a pattern with only the
// attribute bound does.
void BM_ForEachAttribute(benchmark::State& state) {
  const Db& db = built_db();
  const KeyBound bound = KeyBound::of(IndexKind::AEVT, std::nullopt, kAge, nullptr);
  for (auto _ : state) {
    int64_t sum = 0;
    db.for_each_datom(IndexKind::AEVT, bound, [&](const Datom& d) { sum += d.v.as_long(); });
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPeople));
}
BENCHMARK(BM_ForEachAttribute)->Unit(benchmark::kMicrosecond);

void BM_ScanCursorAttribute(benchmark::State& state) {
  const Db& db = built_db();
  for (auto _ : state) {
    int64_t sum = 0;
    for (const Datom& d : db.scan(IndexKind::AEVT, KeyBound::of(IndexKind::AEVT, std::nullopt, kAge, nullptr))) {
      sum += d.v.as_long();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kPeople));
}
BENCHMARK(BM_ScanCursorAttribute)->Unit(benchmark::kMicrosecond);

// One entity-and-attribute lookup (EAVT under E A), the inner step of a
// join on a bound entity.
void BM_EntityAttributeLookup(benchmark::State& state) {
  const Db& db = built_db();
  std::mt19937_64 rng(3);
  for (auto _ : state) {
    const KeyBound bound = KeyBound::of(IndexKind::EAVT, person(rng() % kPeople), kFriend, nullptr);
    uint64_t n = 0;
    db.for_each_datom(IndexKind::EAVT, bound, [&](const Datom& d) { n += d.v.as_ref(); });
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_EntityAttributeLookup);

void BM_EntityByUnique(benchmark::State& state) {
  const Db& db = built_db();
  std::mt19937_64 rng(5);
  std::vector<Value> names;
  for (int i = 0; i < 1024; ++i) names.push_back(Value::str("person-" + std::to_string(rng() % kPeople)));
  size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(db.entity_by_unique(kName, names[i++ & 1023]));
}
BENCHMARK(BM_EntityByUnique);

}  // namespace
}  // namespace velmor

BENCHMARK_MAIN();
