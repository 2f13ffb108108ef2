// Test fixtures for the query engine: small databases written as EDN text
// (the shared DbBuilder) and a runner that renders a query's result (or
// error) as text, so cases can be tables of strings.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/edn_convert.h"
#include "db/db.h"
#include "db/protect.h"
#include "query/parse.h"
#include "query/query.h"
#include "tests/support/core/edn_reader.h"
#include "tests/support/db/db_builder.h"

namespace velmor::querytest {

using testing::DbBuilder;
using testing::edn;

struct RunResult {
  std::string text;  // the result as EDN text, or "error: " and the message
  uint64_t steps = 0;
  bool ok = false;
};

// The inputs of `query` in :in order: `db` for every database entry, the
// next element of `args` (an EDN vector) for every other, while they last.
inline std::vector<QueryInput> lay_out_inputs(const ParsedQuery& query, const Db& db, const Edn& args) {
  std::vector<QueryInput> inputs;
  size_t next = 0;
  for (const InBinding& b : query.inputs) {
    if (b.kind == InBinding::Kind::Db) {
      inputs.push_back(QueryInput::db(db));
    } else if (next < args.items().size()) {
      inputs.push_back(QueryInput::edn(args.items()[next++]));
    }
  }
  return inputs;
}

// Runs `query` (EDN text) with the inputs of lay_out_inputs.
inline RunResult run(const Db& db, std::string_view query, std::string_view args = "[]",
                     QueryOptions options = {}) {
  auto parsed = parse::parse_query(edn(query));
  if (!parsed) return {"error: " + parsed.error().message(), 0, false};
  auto out = run_query(*parsed, lay_out_inputs(*parsed, db, edn(args)), options);
  if (!out) return {"error: " + out.error().message(), 0, false};
  return {out->value.to_string(), out->steps, true};
}

inline QueryOptions with_fuel(uint64_t fuel) {
  QueryOptions o;
  o.fuel = fuel;
  return o;
}

}  // namespace velmor::querytest
