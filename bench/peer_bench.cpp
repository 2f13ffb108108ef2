// Peer benchmarks.
//
//   apply_reports      10-datom transaction reports applied to a peer whose
//                      value holds 1M datoms with built indexes, while two
//                      reader threads take the current value and query it;
//                      reports per second (and the readers' queries).
//   cold_start_fs      loading a published 1M-datom snapshot from the
//                      filesystem store into the peer's first value.
//   cold_start_pg      the same from the PostgreSQL store (a test server on
//                      loopback; skipped when PostgreSQL is not installed).
//   warm_start_cache   the same through the segment cache, filled by an
//                      earlier load.
// The start benchmarks report datoms per second, the peak of memory in use
// during the load above what was in use before it, and the size of the
// loaded value (memory in use after the load, the value kept, above the
// same baseline). Memory is glibc's count of bytes in use (mallinfo2).
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/datom_key.h"
#include "core/wire_schema.h"
#include "peer/peer.h"
#include "peer/snapshot.h"
#include "runtime/async_runtime.h"
#include "store/filesystem_store.h"
#include "store/postgres_store.h"
#include "store/segment_cache.h"
#include "store/store_layers.h"
#include "tests/support/core/wire_encoders.h"
#include "tests/support/store/pg_server.h"
#include "tests/support/store/snapshot_writer.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace velmor::peer {
namespace {

namespace fs = std::filesystem;

constexpr EntityId kName = 100;    // Str, unique identity
constexpr EntityId kAge = 101;     // Long, indexed
constexpr EntityId kScore = 102;   // Double
constexpr EntityId kFriend = 103;  // Ref, many
constexpr EntityId kJoined = 104;  // Instant
// Must stay a multiple of kBasis, because dataset() gives each transaction kPeople / kBasis people
// and a remainder would be left out.
constexpr uint64_t kPeople = 200'000;  // 5 datoms each: 1M datoms
constexpr uint64_t kBasis = 1000;

// Ids are consecutive from 2 * 2^42, so person(kPeople) and later ids are new entities that cannot
// clash with those of dataset().
EntityId person(uint64_t i) { return (uint64_t{2} << 42) + i; }

// Serves both halves of the benchmarks: apply_reports encodes and decodes it, published() writes
// it into the snapshot. The readers of apply_reports depend on two of its choices, the unique
// kName for the lookup by name and the indexed kAge for the AVET walk.
testing::SchemaSectionSpec schema_spec() {
  testing::SchemaSectionSpec s;
  s.version = 2;
  s.attrs = {Attribute{kName, ValueType::Str, Cardinality::One, Unique::Identity, false, false, false},
             Attribute{kAge, ValueType::Long, Cardinality::One, std::nullopt, false, true, false},
             Attribute{kScore, ValueType::Double, Cardinality::One, std::nullopt, false, false, false},
             Attribute{kFriend, ValueType::Ref, Cardinality::Many, std::nullopt, false, false, false},
             Attribute{kJoined, ValueType::Instant, Cardinality::One, std::nullopt, false, false, false}};
  s.idents = {{Keyword::make("person", "name"), kName},
              {Keyword::make("person", "age"), kAge},
              {Keyword::make("person", "score"), kScore},
              {Keyword::make("person", "friend"), kFriend},
              {Keyword::make("person", "joined"), kJoined}};
  return s;
}

// Appends five datoms and draws from `rng` four times, for age, score, friend and joined in that
// order. With a fixed seed, adding or reordering a draw changes the data of all later people. The
// friend is drawn from the first kPeople ids whatever `i` is, so new people in the reports also
// point into the loaded dataset.
void person_datoms(uint64_t i, EntityId tx, std::mt19937_64& rng, std::vector<Datom>& out) {
  const EntityId e = person(i);
  out.push_back({e, kName, Value::str("person-" + std::to_string(i)), tx, true});
  out.push_back({e, kAge, Value::long_(static_cast<int64_t>(rng() % 90)), tx, true});
  out.push_back({e, kScore, Value::double_(static_cast<double>(rng() % 10000) / 100.0), tx, true});
  out.push_back({e, kFriend, Value::ref(person(rng() % kPeople)), tx, true});
  out.push_back({e, kJoined, Value::instant(1'600'000'000'000 + static_cast<int64_t>(rng() % 100'000'000)), tx, true});
}

// 1M datoms in transactions 1..kBasis.
std::vector<Datom> dataset() {
  std::mt19937_64 rng(42);
  std::vector<Datom> out;
  // Exact size: 200,000 * 5 person datoms plus one instant datom for each of the 1000
  // transactions, 1,001,000 in all.
  out.reserve(kPeople * 5 + kBasis);
  // 200 people per transaction: t = 1 takes people 0 to 199, and t = 1000 takes 199,800 to
  // 199,999.
  const uint64_t per_tx = kPeople / kBasis;
  for (uint64_t t = 1; t <= kBasis; ++t) {
    const EntityId tx = tx_entity(t);
    for (uint64_t i = (t - 1) * per_tx; i < t * per_tx; ++i) person_datoms(i, tx, rng, out);
    out.push_back({tx, kTxInstantAttr, Value::instant(1'700'000'000'000 + static_cast<int64_t>(t)), tx, true});
  }
  return out;
}

size_t in_use() {
  struct mallinfo2 mi = mallinfo2();
  // glibc counts blocks it got straight from mmap in hblkhd and not in uordblks, so large vectors
  // would be missing without the second term.
  return mi.uordblks + mi.hblkhd;
}

// Samples the bytes in use every millisecond while alive.
class PeakSampler {
 public:
  // The thread starts inside the constructor and uses `peak_` and `stop_`, which works because
  // `thread_` is declared last and so is initialized after them.
  PeakSampler() : peak_(in_use()), thread_([this] {
    while (!stop_.load()) {
      size_t now = in_use();
      // A plain load and store is enough, since this thread is the sole writer of `peak_` until
      // finish() has joined it.
      if (now > peak_.load()) peak_.store(now);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }) {}
  ~PeakSampler() { finish(); }
  // Stops the thread, then takes one last sample, so a high point after the final tick still
  // counts. A second call, such as the destructor's, finds nothing to join and just samples again.
  // A rise and fall that fits between two samples goes unseen.
  size_t finish() {
    if (thread_.joinable()) {
      stop_.store(true);
      thread_.join();
    }
    size_t now = in_use();
    if (now > peak_.load()) peak_.store(now);
    return peak_.load();
  }

 private:
  std::atomic<size_t> peak_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// ---- Report application ----

void apply_reports(benchmark::State& state) {
  std::vector<Datom> datoms = dataset();
  wire::SchemaSection section;
  {
    std::string bytes = testing::encode_schema_section(schema_spec());
    section = *wire::decode_schema_section(bytes);
  }
  Db db = Db::from_snapshot(kBasis, section.schema, section.idents, KeywordInterner(), std::move(datoms));
  db.indexes();  // built before the first report
  PeerState initial{db, db.interner(), db.idents()};
  // Reports are handed straight to apply_item below, so the loop measures applying them without a
  // subscription or network in the way.
  auto shared = std::make_shared<PeerShared>(PeerConfig::make({"http://127.0.0.1:1"}, "bench"), kBasis,
                                             std::move(initial), protocol::TransactorClient(nullptr, std::nullopt),
                                             0);
  // Gives up the local copy, which would otherwise pin the starting value and force the first
  // edits to copy index nodes instead of changing them in place.
  db = Db();

  // Reports of 10 datoms: two new people.
  constexpr size_t kReports = 20000;
  std::vector<protocol::SubscribeItem::Item> reports;
  reports.reserve(kReports);
  std::mt19937_64 rng(7);
  // Encoded before the timed loop, so only the applying is measured. Report r carries t = 1001 + r
  // and people 200,000 + 2r and the one after: r = 0 adds 200,000 and 200,001 at t = 1001. Names
  // and ids are new each time, so no unique value is asserted twice.
  for (size_t r = 0; r < kReports; ++r) {
    const uint64_t t = kBasis + 1 + r;
    std::vector<Datom> tx;
    person_datoms(kPeople + 2 * r, tx_entity(t), rng, tx);
    person_datoms(kPeople + 2 * r + 1, tx_entity(t), rng, tx);
    reports.push_back(protocol::TxReport{t, 1'800'000'000'000 + static_cast<int64_t>(t), testing::encode_datoms(tx)});
  }

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> queries{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    // `r` is captured by value because it changes as the loop goes on; the rest is captured by
    // reference and has to outlive the threads, which the joins below ensure.
    readers.emplace_back([&, r] {
      std::mt19937_64 qrng(100 + r);
      while (!stop.load(std::memory_order_relaxed)) {
        // Held for the whole pass, so the value being read stays pinned while the main thread
        // applies further reports.
        Db current = shared->current_db();
        // A lookup by unique name and a walk of one age group.
        auto who = current.entity_by_unique(kName, Value::str("person-" + std::to_string(qrng() % kPeople)));
        benchmark::DoNotOptimize(who);
        size_t n = 0;
        const Value age = Value::long_(static_cast<int64_t>(qrng() % 90));
        current.for_each_datom(IndexKind::AVET, KeyBound::of(IndexKind::AVET, std::nullopt, kAge, &age),
                               [&](const Datom&) {
                                 // Ends the walk at the hundredth datom. An age group holds about
                                 // 200,000 / 90, or 2,200 people, so the cap keeps a pass short.
                                 return ++n < 100;
                               });
        benchmark::DoNotOptimize(n);
        queries.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }

  size_t next = 0;
  for (auto _ : state) {
    // Reached only if the iteration count below is raised above kReports.
    if (next == reports.size()) {
      state.SkipWithError("ran out of prepared reports");
      break;
    }
    auto applied = apply_item(*shared, reports[next++]);
    if (!applied) state.SkipWithError(applied.error().message().c_str());
  }
  stop.store(true);
  // Joined before the counters are set, so the query count is final and no thread still uses the
  // locals.
  for (auto& t : readers) t.join();
  state.counters["reports_per_s"] = benchmark::Counter(static_cast<double>(next), benchmark::Counter::kIsRate);
  state.counters["reader_queries_per_s"] =
      benchmark::Counter(static_cast<double>(queries.load()), benchmark::Counter::kIsRate);
  state.counters["indexes_kept_built"] = shared->current_db().indexes_built() ? 1 : 0;
}
// Real time, because the main thread's CPU time would leave out any waiting caused by the readers.
BENCHMARK(apply_reports)->Unit(benchmark::kMicrosecond)->Iterations(10000)->UseRealTime();

// ---- Starts from a snapshot ----

struct Published {
  fs::path dir;
  testing::SnapshotObjects objects;
};

// Built on the first call and then shared by the start benchmarks. The objects stay in memory
// because cold_start_pg inserts them into its own store. The static is a plain pointer that is not
// deleted, so the exit handler can still call this function to find the directory.
Published& published() {
  static Published* p = [] {
    auto* out = new Published;
    std::string tmpl = (fs::temp_directory_path() / "peer-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so `tmpl` holds the real path only after this
    // call.
    if (!::mkdtemp(tmpl.data())) std::abort();
    out->dir = tmpl;
    testing::SnapshotSpec spec;
    spec.database = "bench";
    // Has to match the last transaction of dataset() and the basis that run_start gives to
    // PeerShared.
    spec.basis_t = kBasis;
    spec.schema = schema_spec();
    spec.datoms = dataset();
    spec.chunks_per_segment = 4096;
    out->objects = testing::build_snapshot(spec);
    testing::FilesystemStoreWriter(out->dir / "store").put(out->objects);
    std::atexit([] { fs::remove_all(published().dir); });
    return out;
  }();
  return *p;
}

// Times one load plus the building of the peer's shared state per iteration. The memory figures
// are overwritten each time, so the counters show the last iteration, while the datom rate covers
// all of them.
void run_start(benchmark::State& state, const std::shared_ptr<store::Store>& store) {
  PeerConfig config = PeerConfig::make({"http://127.0.0.1:1"}, "bench");
  config.store = store;
  size_t datoms = 0;
  double peak_mib = 0, value_mib = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const size_t before = in_use();
    PeakSampler sampler;
    auto loaded = runtime::block_on(load_snapshot(config));
    // Two separate outcomes: the load failed, or it succeeded and the store had no snapshot. On
    // the early return the sampler's destructor stops its thread.
    if (!loaded || !*loaded) {
      state.SkipWithError(loaded ? "no snapshot" : loaded.error().message().c_str());
      return;
    }
    // The value as the peer holds it after start: in its shared state.
    PeerState initial{**loaded, (*loaded)->interner(), (*loaded)->idents()};
    // Drops the loader's own value, so that the size measured below is only what the peer keeps.
    loaded->reset();
    auto shared = std::make_shared<PeerShared>(config, kBasis, std::move(initial),
                                               protocol::TransactorClient(nullptr, std::nullopt), 0);
    // Taken before the timer is paused and before the second trim, so the peak covers the load and
    // the building of the shared state.
    const size_t peak = sampler.finish();
    state.PauseTiming();
    malloc_trim(0);
    const size_t kept = in_use();
    datoms = shared->current_db().recorded().size();
    peak_mib = static_cast<double>(peak - before) / (1 << 20);
    value_mib = static_cast<double>(kept - before) / (1 << 20);
    // Freed while the timer is paused, and before the next iteration takes its baseline.
    shared.reset();
    state.ResumeTiming();
  }
  state.counters["datoms"] = static_cast<double>(datoms);
  // Total over all iterations: with 1,001,000 datoms and 3 iterations, 3,003,000 divided by the
  // elapsed time.
  state.counters["datoms_per_s"] =
      benchmark::Counter(static_cast<double>(datoms) * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peak_MiB"] = peak_mib;
  state.counters["value_MiB"] = value_mib;
  state.counters["peak_over_value"] = value_mib > 0 ? peak_mib / value_mib : 0;
}

// Cold means that no segment cache sits in front of the store; nothing here empties the operating
// system's file cache. The snapshot is published before run_start, outside the timing.
void cold_start_fs(benchmark::State& state) {
  Published& p = published();
  auto opened = store::FilesystemStore::open(p.dir / "store");
  run_start(state, std::make_shared<store::FilesystemStore>(std::move(*opened)));
}
BENCHMARK(cold_start_fs)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void warm_start_cache(benchmark::State& state) {
  Published& p = published();
  auto opened = store::FilesystemStore::open(p.dir / "store");
  store::SegmentCacheConfig cache_config{p.dir / "cache", uint64_t{1} << 30, uint64_t{512} << 20};
  auto cache = store::SegmentCache::open(cache_config);
  if (!cache) {
    state.SkipWithError("cannot open the segment cache");
    return;
  }
  auto cached = std::make_shared<store::CachedStore>(std::move(*cache),
                                                     std::make_shared<store::FilesystemStore>(std::move(*opened)));
  {
    // Fills the cache.
    PeerConfig config = PeerConfig::make({"http://127.0.0.1:1"}, "bench");
    config.store = cached;
    // Goes through the same CachedStore object that is timed below. The loaded value is released
    // at the end of this block, so it does not count in the memory baseline.
    auto first = runtime::block_on(load_snapshot(config));
    if (!first || !*first) std::abort();
  }
  run_start(state, cached);
}
BENCHMARK(warm_start_cache)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void cold_start_pg(benchmark::State& state) {
  std::string why;
  testing::PgServer* pg = testing::shared_pg_server(&why);
  if (!pg) {
    state.SkipWithError(("no PostgreSQL: " + why).c_str());
    return;
  }
  // Runs once per process and remembers its result, so a repeated run neither inserts the same
  // rows again nor retries after a failure.
  static bool loaded_pg = [&] {
    if (!pg->create_store_database("peer_bench")) return false;
    Published& p = published();
    for (const auto& [name, bytes] : p.objects.roots) {
      if (!pg->exec("peer_bench", "INSERT INTO velmor_roots (name, data) VALUES ($1, $2)",
                    {{name, false}, {bytes, true}})) {
        return false;
      }
    }
    for (const auto& [id, bytes] : p.objects.blobs) {
      if (!pg->exec("peer_bench", "INSERT INTO velmor_blobs (id, data) VALUES ($1, $2)",
                    {{id.str(), false}, {bytes, true}})) {
        return false;
      }
    }
    return true;
  }();
  if (!loaded_pg) {
    state.SkipWithError("cannot fill the PostgreSQL store");
    return;
  }
  // Connecting happens before run_start, so its cost is not part of the measured load.
  auto store = runtime::block_on(store::PostgresStore::connect(pg->conninfo("peer_bench", "sslmode=disable")));
  if (!store) {
    state.SkipWithError(store.error().message().c_str());
    return;
  }
  run_start(state, *store);
}
BENCHMARK(cold_start_pg)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
}  // namespace velmor::peer

BENCHMARK_MAIN();
