// query_bench: runs a file of named queries over the persons dataset and
// prints one line per query: name, median microseconds per run, and the
// number of result rows (1 for a tuple or scalar result).
//
//   query_bench --data people-20k.json --queries queries.edn [--min-time S | --runs N] [--print] [--only NAME]
//
// `--queries forms` runs the set built in below instead of a file: one or
// more queries of each clause form (or, or-join, not, not-join, rules,
// recursive rules, pull) over the same dataset.
//
// The dataset is loaded into a Db through the public operations (a schema,
// idents and interner, then one transaction). With --print each query runs
// once and its result is printed as EDN text instead of timed. A query that
// fails prints "name<TAB>error<TAB>message".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_data.h"
#include "db/db.h"
#include "query/parse.h"
#include "query/query.h"
#include "tests/support/core/edn_reader.h"

namespace {

using namespace velmor;
using bench::NamedQuery;
using bench::read_file;

// An empty data or queries path means the option was not given, and parse_args then rejects the
// command line. min_time is in seconds and is not consulted once runs is above zero.
struct Options {
  std::string data;
  std::string queries;
  double min_time = 0.5;
  int runs = 0;  // when set, exactly this many timed runs (for instruction counts)
  bool print = false;
  std::string only;  // run just the query of this name
};

// Fills o from the command line and returns false on a bad one. An option that needs a value but
// comes last fails its i + 1 < argc test, falls through to the final else and is rejected like an
// unknown word. When an option is repeated, the last value wins.
bool parse_args(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--data" && i + 1 < argc) {
      o.data = argv[++i];
    } else if (a == "--queries" && i + 1 < argc) {
      o.queries = argv[++i];
    } else if (a == "--min-time" && i + 1 < argc) {
      o.min_time = std::stod(argv[++i]);
    } else if (a == "--runs" && i + 1 < argc) {
      o.runs = std::stoi(argv[++i]);
    } else if (a == "--only" && i + 1 < argc) {
      o.only = argv[++i];
    } else if (a == "--print") {
      o.print = true;
    } else {
      return false;
    }
  }
  return !o.data.empty() && !o.queries.empty();
}

// Builds the database in two passes. The schema comes first because each datom names its attribute
// by text, and that attribute's type decides how the JSON value is read. Malformed input throws,
// and main turns that into exit code 1.
Db load_people(const std::string& path) {
  nlohmann::json j = nlohmann::json::parse(read_file(path));
  Schema schema;
  Idents idents;
  KeywordInterner interner;
  std::map<std::string, Attribute> attrs;
  uint64_t next_attr = 100;
  for (auto& [name, desc] : j.at("schema").items()) {
    Attribute a;
    // Ids count up in the order the JSON object yields its names, which is sorted by key: the
    // first name gets 100, the second 101.
    a.id = next_attr++;
    std::string type = desc.at("type");
    a.value_type = static_cast<ValueType>(value_type_from_name(type));
    // Text other than "many" counts as One, and a unique entry other than "identity" counts as
    // Value.
    a.cardinality = desc.at("cardinality") == "many" ? Cardinality::Many : Cardinality::One;
    if (desc.contains("unique")) a.unique = desc.at("unique") == "identity" ? Unique::Identity : Unique::Value;
    a.indexed = desc.value("index", false);
    schema.attrs[a.id] = a;
    idents.insert(Keyword::parse(name), a.id);
    // Kept under the JSON name so the datom loop can find both the id and the value type.
    attrs[name] = a;
  }
  std::vector<Datom> datoms;
  const EntityId tx = tx_entity(1);
  for (const auto& d : j.at("datoms")) {
    // at() throws for an attribute the schema did not declare, so a bad dataset stops the load
    // instead of gaining an attribute.
    const Attribute& a = attrs.at(d[1].get<std::string>());
    Value v;
    const auto& jv = d[2];
    switch (a.value_type) {
      case ValueType::Str:
        v = Value::str(jv.get<std::string>());
        break;
      case ValueType::Long:
        v = Value::long_(jv.get<int64_t>());
        break;
      case ValueType::Ref:
        v = Value::ref(jv.get<uint64_t>());
        break;
      case ValueType::Keyword: {
        std::string text = jv.get<std::string>();
        // The first character is dropped before parsing, so ":male" is parsed as "male"; schema
        // names above are parsed whole. Interning has to happen here, before the interner is moved
        // into the Db.
        v = Value::keyword(interner.insert(Keyword::parse(text.substr(1))));
        break;
      }
      default:
        // One value of another type ends the whole load, since skipping it would change the row
        // counts.
        throw std::runtime_error("unsupported type in dataset");
    }
    datoms.push_back(Datom{d[0].get<uint64_t>(), a.id, std::move(v), tx, true});
  }
  // The schema, idents and interner are moved from here, so nothing may be added to them after
  // this line.
  Db db = Db::with_idents(Db::new_(std::move(schema)), std::move(idents), std::move(interner));
  return db.apply_tx(1, 0, datoms);
}

// Queries of every clause form over the persons dataset.
constexpr const char* kClauseForms = R"edn([
 {:name "or"
  :query [:find ?e :where [?e :person/age 42] (or [?e :person/sex :male] [?e :person/name "Ivan"])]}
 {:name "or-pred"
  :query [:find (count ?e) :where [?e :person/age ?a] (or [(< ?a 20)] [(> ?a 60)])]}
 {:name "or-scan"
  :query [:find (count ?e) :where (or [?e :person/name "Ivan"] [?e :person/name "Petr"])]}
 {:name "or-and"
  :query [:find ?e ?a :where [?e :person/name "Ivan"] (or (and [?e :person/sex :male] [?e :person/age ?a] [(< ?a 30)])
                                               (and [?e :person/age ?a] [(= ?a 42)]))]}
 {:name "or-join"
  :query [:find ?e :where [?e :person/age 42]
          (or-join [?e] (and [?e :person/follows ?f] [?f :person/name "Ivan"]) [?e :person/salary 5])]}
 {:name "or-join-rows"
  :query [:find (count ?e) :where [?e :person/age ?a]
          (or-join [?e] [?e :person/name "Ivan"] [?e :person/name "Petr"])]}
 {:name "not"
  :query [:find (count ?e) :where [?e :person/name "Ivan"] (not [?e :person/sex :male])]}
 {:name "not-join"
  :query [:find (count ?e) :where [?e :person/age 42]
          (not-join [?e] [?e :person/follows ?f] [?f :person/age ?a] [(< ?a 50)])]}
 {:name "join-text"
  :query [:find (count ?f) :where [?e :person/name "Ivan"] [?e :person/follows ?f] [?f :person/name "Ivan"]]}
 {:name "get-else"
  :query [:find (count ?m) :where [?e :person/age ?a] [(get-else $ ?e :person/manager -1) ?m]]}
 {:name "rule"
  :query [:find ?e ?f :in $ % :where [?e :person/age 42] (follows-ivan ?e ?f)]
  :args [[[(follows-ivan ?e ?f) [?e :person/follows ?f] [?f :person/name "Ivan"]]]]}
 {:name "rule-2defs"
  :query [:find (count ?e) :in $ % :where (young-or-rich ?e)]
  :args [[[(young-or-rich ?e) [?e :person/age ?a] [(< ?a 10)]]
          [(young-or-rich ?e) [?e :person/salary ?s] [(> ?s 95000)]]]]}
 {:name "rule-rec-many"
  :query [:find (count ?m) :in $ % :where [?e :person/age 42] (boss ?e ?m)]
  :args [[[(boss ?a ?b) [?a :person/manager ?b]]
          [(boss ?a ?b) [?a :person/manager ?c] (boss ?c ?b)]]]}
 {:name "rule-rec-down"
  :query [:find (count ?s) :in $ % ?id :where [?p :person/id ?id] (sub ?p ?s)]
  :args [[[(sub ?a ?b) [?b :person/manager ?a]]
          [(sub ?a ?b) [?b :person/manager ?c] (sub ?a ?c)]]
         3]}
 {:name "pull-rev"
  :query [:find (pull ?e [:person/name {:person/_manager [:person/name]}]) :where [?e :person/age 42]]}
 {:name "pull-rec"
  :query [:find (pull ?e [:person/name {:person/manager 3}]) :where [?e :person/age 42]]}
 {:name "pull-star"
  :query [:find (pull ?e [*]) :where [?e :person/age 42]]}
])edn";

std::vector<NamedQuery> load_queries(const std::string& path) {
  // The word forms is matched exactly, so a file of that name has to be given as ./forms.
  return bench::parse_named_queries(path == "forms" ? std::string(kClauseForms) : read_file(path));
}

// The inputs in :in order: the database for each source, the next argument
// for every other entry.
std::optional<std::vector<QueryInput>> lay_out_inputs(const ParsedQuery& q, const NamedQuery& nq, const Db& db) {
  std::vector<QueryInput> inputs;
  // Index of the next unused argument; database entries do not advance it. For rule-rec-down, with
  // :in $ % ?id, the source takes db, % takes args[0] (the rules) and ?id takes args[1], which is
  // 3.
  size_t next = 0;
  for (const InBinding& b : q.inputs) {
    if (b.kind == InBinding::Kind::Db) {
      inputs.push_back(QueryInput::db(db));
    } else {
      // Too few arguments gives nullopt, which main reports for that query; surplus ones are
      // ignored.
      if (next >= nq.args.size()) return std::nullopt;
      inputs.push_back(QueryInput::edn(nq.args[next++]));
    }
  }
  return inputs;
}

size_t result_rows(const ParsedQuery& q, const Edn& v) {
  if (q.find.kind == FindSpec::Kind::Rel || q.find.kind == FindSpec::Kind::Coll) return v.items().size();
  // A tuple or scalar query that found nothing yields nil and counts as 0 rows.
  return v.is_nil() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options opts;
  if (!parse_args(argc, argv, opts)) {
    std::fprintf(stderr, "usage: query_bench --data FILE --queries FILE [--min-time S | --runs N] [--print] [--only NAME]\n");
    return 2;
  }
  try {
    Db db = load_people(opts.data);
    // Both results are dropped. The calls come before the query loop so that work they do here
    // stays out of the timings.
    db.indexes();
    db.planner_stats();
    for (const NamedQuery& nq : load_queries(opts.queries)) {
      if (!opts.only.empty() && nq.name != opts.only) continue;
      // Parsing and input layout happen once per query, so the samples cover run_query alone.
      auto parsed = parse::parse_query(nq.query);
      if (!parsed) {
        std::printf("%s\terror\t%s\n", nq.name.c_str(), parsed.error().message().c_str());
        continue;
      }
      auto inputs = lay_out_inputs(*parsed, nq, db);
      if (!inputs) {
        std::printf("%s\terror\tnot enough :args for the query's :in\n", nq.name.c_str());
        continue;
      }
      auto run = [&] { return run_query(*parsed, *inputs, QueryOptions{}); };
      // This untimed run shows whether the query fails, and supplies the value for --print and the
      // row count, so the timed loop need not inspect its results.
      auto first = run();
      if (!first) {
        std::printf("%s\terror\t%s\n", nq.name.c_str(), first.error().message().c_str());
        continue;
      }
      if (opts.print) {
        std::printf("%s\t%s\n", nq.name.c_str(), first->value.to_string().c_str());
        continue;
      }
      std::vector<double> times;
      auto start = std::chrono::steady_clock::now();
      // The body runs before the test, so there is at least one sample even with a min_time of 0.
      // With --runs 5 it stops at five samples; otherwise it stops once the total time since start
      // reaches min_time.
      do {
        auto t0 = std::chrono::steady_clock::now();
        // r lives until the end of the iteration, after t1 is taken, so freeing the result is not
        // part of the sample.
        auto r = run();
        auto t1 = std::chrono::steady_clock::now();
        times.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      } while (opts.runs > 0 ? static_cast<int>(times.size()) < opts.runs
                             : std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() <
                                   opts.min_time);
      // Only the middle element needs to be in place, so a full sort is avoided. With an even
      // count this picks the upper middle: of 4 samples, index 2, the third smallest.
      std::nth_element(times.begin(), times.begin() + times.size() / 2, times.end());
      std::printf("%s\t%.1f\t%zu\n", nq.name.c_str(), times[times.size() / 2], result_rows(*parsed, first->value));
      // Flushed per query so that finished lines show up during a long run even when the output is
      // piped.
      std::fflush(stdout);
    }
  } catch (const std::exception& e) {
    // Exceptions from loading or running end the program with 1, while a query that merely returns
    // an error prints its line and leaves the exit code at 0.
    std::fprintf(stderr, "query_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
