// run_query: the entry point of the query engine. It binds one input per
// :in entry into the starting relation, evaluates the :where clauses,
// projects the solutions onto the :find elements (variables, aggregates,
// pulls), converts the result to EDN and shapes it by the find kind.
//
// A run is synchronous and entirely in memory on the caller's thread; it
// takes no lock of its own. The database values and the unsealer it is
// given are shared with the caller and only read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "core/edn.h"
#include "db/db.h"
#include "query/ast.h"
#include "query/context.h"
#include "query/error.h"

namespace velmor {

// One input: an EDN value or a database value.
struct QueryInput {
  std::variant<Edn, Db> value;

  static QueryInput edn(Edn e) { return QueryInput{std::move(e)}; }
  static QueryInput db(Db d) { return QueryInput{std::move(d)}; }
  bool is_db() const { return value.index() == 1; }
  const Edn& as_edn() const { return std::get<0>(value); }
  const Db& as_db() const { return std::get<1>(value); }
  // "Edn(Long(5))", "Db(Db { basis_t: 3, view: Current, .. })".
  std::string debug() const;
};

struct QueryOptions {
  std::optional<uint64_t> fuel;  // absent: unbounded
  std::shared_ptr<FunctionProvider> functions;
  std::shared_ptr<const Unsealer> unsealer;
};

struct QueryOutput {
  Edn value;
  uint64_t steps = 0;  // datoms taken by scans
};

QueryResult<QueryOutput> run_query(const ParsedQuery& query, std::span<const QueryInput> inputs,
                                   const QueryOptions& options);

// One EDN input element as a value: a native value, else (with a database)
// a lookup ref [attribute value] resolved to its entity.
QueryResult<Value> input_to_value(const Db* default_db, const Edn& input);

// "Db(\"$\")", "Rules", "Scalar(\"?x\")", "Tuple([\"?a\", \"?b\"])", ...
std::string in_binding_debug(const InBinding& binding);
// The structural notation of an EDN value: "Long(5)", "Vector([Long(1)])".
std::string edn_debug(const Edn& e);

}  // namespace velmor
