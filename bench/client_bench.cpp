// client_bench: what the local Connection and Database interfaces add to the
// engine's own time, over the persons dataset.
//
//   client_bench --data people-20k.json --queries queries.edn [--min-time S]
//
// The dataset goes into a fake transactor on 127.0.0.1 (in transactions of
// 1000 persons, so that every streamed report stays far below the 4 MiB
// reply limit), and a local peer started against it receives it through its
// subscription, as a real connection would. Then, per line:
//   db              Connection::db (a copy of the peer's current value and
//                   a new LocalDatabase)
//   stats           Database::stats on the current view, against
//                   Db::stats_counts and basis_t on the same value
//   stats/block_on  the same stats call made from outside the runtime (one
//                   task spawned and awaited per call, as the Python layer
//                   does)
//   <query name>    Database::query against parse + run_query with the same
//                   inputs and the same unsealer
// Each figure is the median over runs repeated for --min-time seconds. The
// interface calls run inside one coroutine on the runtime, so they measure
// the operation itself, not a thread hop. Columns: name, engine us,
// interface us, added us, added %.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_data.h"
#include "client/local_client.h"
#include "peer/start.h"
#include "query/parse.h"
#include "query/query.h"
#include "runtime/async_runtime.h"
#include "tests/support/link/fake_transactor.h"

// g++ 12 warns, wrongly, that Asio's coroutine frames are freed by a delete
// that does not match their allocation; the frame's own operator new and
// delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace velmor;
using Clock = std::chrono::steady_clock;
using bench::NamedQuery;

struct Options {
  std::string data;
  std::string queries;
  double min_time = 0.5;
};

bool parse_args(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--data" && i + 1 < argc) {
      o.data = argv[++i];
    } else if (a == "--queries" && i + 1 < argc) {
      o.queries = argv[++i];
    } else if (a == "--min-time" && i + 1 < argc) {
      o.min_time = std::stod(argv[++i]);
    } else {
      return false;
    }
  }
  return !o.data.empty() && !o.queries.empty();
}

// The dataset as the fake transactor's attribute definitions and batches of
// [:db/add e a v] forms.
struct Dataset {
  std::vector<testing::link::AttributeDef> attrs;
  std::vector<Edn> batches;  // each a vector of forms
};

Dataset dataset_as_forms(const std::string& path) {
  constexpr uint64_t kPersonsPerBatch = 1000;
  nlohmann::json j = nlohmann::json::parse(bench::read_file(path));
  Dataset out;
  std::map<std::string, ValueType> types;
  for (auto& [name, desc] : j.at("schema").items()) {
    testing::link::AttributeDef a;
    a.ident = name;
    a.type = static_cast<ValueType>(value_type_from_name(desc.at("type").get<std::string>()));
    a.cardinality = desc.at("cardinality") == "many" ? Cardinality::Many : Cardinality::One;
    if (desc.contains("unique")) a.unique = desc.at("unique") == "identity" ? Unique::Identity : Unique::Value;
    a.indexed = desc.value("index", false);
    types[name] = a.type;
    out.attrs.push_back(a);
  }
  std::vector<Edn> forms;
  uint64_t batch_end = kPersonsPerBatch;
  const Edn add = Edn::keyword(Keyword::parse("db/add"));
  for (const auto& d : j.at("datoms")) {
    uint64_t e = d[0].get<uint64_t>();
    if (e > batch_end) {
      out.batches.push_back(Edn::vector(std::move(forms)));
      forms.clear();
      batch_end += kPersonsPerBatch;
    }
    std::string attr = d[1].get<std::string>();
    Edn v;
    switch (types.at(attr)) {
      case ValueType::Str:
        v = Edn::str(d[2].get<std::string>());
        break;
      case ValueType::Keyword:
        v = Edn::keyword(Keyword::parse(d[2].get<std::string>().substr(1)));
        break;
      case ValueType::Long:
      case ValueType::Ref:
        v = Edn::long_(d[2].get<int64_t>());
        break;
      default:
        throw std::runtime_error("unsupported type in dataset");
    }
    forms.push_back(Edn::vector({add, Edn::long_(static_cast<int64_t>(e)), Edn::keyword(Keyword::parse(attr)), v}));
  }
  if (!forms.empty()) out.batches.push_back(Edn::vector(std::move(forms)));
  return out;
}

// Median microseconds of one call, repeated for at least `min_time`.
template <class F>
asio::awaitable<double> median_us(double min_time, F call) {
  std::vector<double> times;
  const auto start = Clock::now();
  do {
    auto t0 = Clock::now();
    co_await call();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  } while (std::chrono::duration<double>(Clock::now() - start).count() < min_time);
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  co_return times[times.size() / 2];
}

template <class F>
double median_us_sync(double min_time, F call) {
  std::vector<double> times;
  const auto start = Clock::now();
  do {
    auto t0 = Clock::now();
    call();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  } while (std::chrono::duration<double>(Clock::now() - start).count() < min_time);
  std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
  return times[times.size() / 2];
}

void print_row(const std::string& name, double engine, double iface) {
  double added = iface - engine;
  std::printf("%-16s %10.2f %10.2f %10.2f %7.1f%%\n", name.c_str(), engine, iface, added,
              engine > 0 ? 100.0 * added / engine : 0.0);
  std::fflush(stdout);
}

asio::awaitable<std::expected<std::shared_ptr<client::LocalClient>, peer::PeerError>> start_client(
    peer::PeerConfig config) {
  auto started = co_await peer::start(std::move(config));
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return client::LocalClient::make(std::move(*started));
}

asio::awaitable<int> run(Options opts, std::shared_ptr<client::LocalClient> conn, std::vector<NamedQuery> queries) {
  const double t = opts.min_time;
  auto handle = co_await conn->db();
  if (!handle) co_return 1;
  client::Database& database = *handle->database;
  Db db = conn->peer().current_db();
  db.indexes();
  db.planner_stats();
  auto loaded = co_await conn->load_unsealer();
  if (!loaded) co_return 1;
  std::shared_ptr<const Unsealer> unsealer = *loaded;

  std::printf("%-16s %10s %10s %10s %8s\n", "name", "engine_us", "iface_us", "added_us", "added");
  double copy = median_us_sync(t, [&] { Db copy = conn->peer().current_db(); });
  double via_db = co_await median_us(t, [&]() -> asio::awaitable<void> { auto h = co_await conn->db(); });
  print_row("db", copy, via_db);

  double stats_engine = median_us_sync(t, [&] {
    StatsCounts c = db.stats_counts();
    client::DbStats s{db.basis_t(), c.total_datoms, c.entity_count, c.attribute_count};
    asm volatile("" : : "r"(&s) : "memory");
  });
  double stats_iface =
      co_await median_us(t, [&]() -> asio::awaitable<void> { auto s = co_await database.stats({}); });
  print_row("stats", stats_engine, stats_iface);

  for (const NamedQuery& nq : queries) {
    auto engine_once = [&]() -> bool {
      auto parsed = parse::parse_query(nq.query);
      if (!parsed) return false;
      std::vector<QueryInput> inputs;
      size_t next = 0;
      for (const InBinding& b : parsed->inputs) {
        if (b.kind == InBinding::Kind::Db) {
          inputs.push_back(QueryInput::db(db));
        } else if (next < nq.args.size()) {
          inputs.push_back(QueryInput::edn(nq.args[next++]));
        }
      }
      QueryOptions options;
      options.unsealer = unsealer;
      return run_query(*parsed, inputs, options).has_value();
    };
    if (!engine_once()) {
      std::printf("%-16s error\n", nq.name.c_str());
      continue;
    }
    double engine = median_us_sync(t, engine_once);
    double iface = co_await median_us(t, [&]() -> asio::awaitable<void> {
      auto op = database.query({}, nq.query, nq.args, std::nullopt);
      auto r = co_await std::move(op);
    });
    print_row(nq.name, engine, iface);
  }
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (!parse_args(argc, argv, opts)) {
    std::fprintf(stderr, "usage: client_bench --data FILE --queries FILE [--min-time S]\n");
    return 2;
  }
  try {
    Dataset data = dataset_as_forms(opts.data);
    testing::link::FakeTransactorOptions fo;
    fo.schema = data.attrs;
    auto fake = testing::link::FakeTransactor::start(std::move(fo));
    if (!fake) throw std::runtime_error("fake transactor: " + fake.error());
    peer::PeerConfig config = peer::PeerConfig::make({(*fake)->endpoint()}, "people");
    auto conn = runtime::block_on(start_client(std::move(config)));
    if (!conn) throw std::runtime_error("peer start: " + conn.error().message());
    auto t0 = Clock::now();
    for (const Edn& batch : data.batches) {
      auto committed = (*fake)->transact(batch);
      if (!committed) throw std::runtime_error("transact: " + committed.error());
    }
    auto synced = runtime::block_on((*conn)->sync());
    if (!synced) throw std::runtime_error("sync: " + synced.error().message());
    std::fprintf(stderr, "loaded %zu transactions through the peer in %.2f s\n", data.batches.size(),
                 std::chrono::duration<double>(Clock::now() - t0).count());

    // The same stats call from outside the runtime, one task per call.
    auto handle = runtime::block_on((*conn)->db());
    client::Database& database = *handle->database;
    double outside = median_us_sync(opts.min_time, [&] { auto s = runtime::block_on(database.stats({})); });

    int rc = runtime::block_on(run(opts, *conn, bench::parse_named_queries(bench::read_file(opts.queries))));
    std::printf("%-16s %10s %10.2f\n", "stats/block_on", "-", outside);
    return rc;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "client_bench: %s\n", e.what());
    return 1;
  }
}
