// The steps that predicate and function clauses share: turning argument
// terms into values, calling a function by name (builtins first, then the
// run's FunctionProvider), picking the database a call reads, resolving
// attribute and entity arguments, and binding a call's result to a binding
// form. All run on the query's thread.
#pragma once

#include <optional>
#include <span>
#include <utility>

#include "absl/container/inlined_vector.h"
#include "db/db.h"
#include "query/builtins.h"
#include "query/compiled.h"
#include "query/context.h"
#include "query/error.h"
#include "query/relation.h"

namespace velmor::exec {

// A bound variable gives its value; a constant is converted with `db` (no
// database: "bad call argument {}"); `_` and unbound variables fail.
QueryResult<Value> call_arg_from_term(const CTerm& term, std::span<const Value> row, const Db* db,
                                      const VarTable& vars);

// A leading $name argument names the database (and is consumed); otherwise
// the run's default database.
QueryResult<std::pair<const Db*, std::span<const CTerm>>> resolve_call_source(const EvalContext& ctx,
                                                                               std::span<const CTerm> args);
QueryResult<uint64_t> resolve_attribute_arg(const Db& db, const CTerm& term);
QueryResult<std::optional<EntityId>> resolve_entity_arg(const Db& db, std::span<const Value> row, const CTerm& term,
                                                        const VarTable& vars);

// Calls `name` with `args`: the builtin when there is one, else the
// provider when it answers, else the builtin call's own failure.
QueryResult<CallResult> call_function(EvalContext& ctx, const CClause& clause, std::span<const Value> args);

// The arguments of a predicate or function clause that are constants,
// converted once for every row; a failed conversion stays in its place, to
// be reported at the first row in argument order.
using CallConstants = absl::InlinedVector<std::optional<QueryResult<Value>>, 3>;
CallConstants call_constants(const CClause& clause, const Db* db, const VarTable& vars);

// Whether every argument is a variable or a constant that converted: then
// each row's arguments can be read in place with direct_arg.
bool args_direct(const CClause& clause, const CallConstants& constants);
// Argument i for `row` when args_direct: the constant, or the row's value;
// nullptr when the row leaves it unbound.
inline const Value* direct_arg(const CClause& clause, const CallConstants& constants, size_t i,
                               std::span<const Value> row) {
  if (constants[i]) return &**constants[i];
  const Value& v = row[clause.terms[i].var];
  return v.is_absent() ? nullptr : &v;
}

// The clause's arguments for `row`, into `args` (one per term): the first
// failure in argument order.
using CallArgs = absl::InlinedVector<Value, 4>;
QueryResult<void> call_args(const CClause& clause, const CallConstants& constants, std::span<const Value> row,
                            const Db* db, const VarTable& vars, CallArgs& args);

// Appends a copy of `row` with `var` bound to `v` (kNoVar: `row` as it is);
// when `var` is already bound to a value not equal to `v` by values_equal,
// nothing.
void unify_one(std::span<const Value> row, VarId var, const Value& v, Relation& out);

// Adds the bindings of one result to copies of `row`, appended to `out`.
// A variable already bound must get a value equal by values_equal, else the
// copy is dropped. A result that does not fit the form fails.
QueryResult<void> bind_call_result(std::span<const Value> row, BindingForm::Kind form, std::span<const VarId> targets,
                                   const CallResult& result, Relation& out);

}  // namespace velmor::exec
