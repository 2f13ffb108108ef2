/*
 * Takes one row of a predicate or function clause from its argument terms to its output rows.
 * call_constants runs ahead of the rows and keeps each converted constant or its error. For a row,
 * call_args adds the variables, call_function gets the answer and bind_call_result spreads it over
 * copies of the row. A copy is pushed first and popped again when a bound variable disagrees, so a
 * conflict drops a row and is not an error.
 */
#include "query/call.h"

#include "query/scan.h"

namespace velmor::exec {
namespace {

// Sets `var` in `row` to `v`, or checks it against the value already there.
bool unify(std::span<Value> row, VarId var, const Value& v) {
  // An absent cell marks an unbound variable; filling it binds the variable for the rest of this
  // row.
  if (row[var].is_absent()) {
    row[var] = v;
    return true;
  }
  return values_equal(row[var], v);
}

// Appends `row` with the targets unified with `values`; nothing on a
// conflict or a length mismatch.
void unify_tuple(std::span<const Value> row, std::span<const VarId> targets, std::span<const Value> values,
                 Relation& out) {
  // Checked before the push, so a tuple of the wrong length leaves `out` untouched and needs no
  // pop.
  if (targets.size() != values.size()) return;
  std::span<Value> copy = out.push(row);
  for (size_t i = 0; i < targets.size(); ++i) {
    if (targets[i] == kNoVar) continue;
    // A target listed twice is bound by its first value and checked against its second: with x
    // unbound, targets [x, x] keep [4, 4] and drop [4, 5].
    if (!unify(copy, targets[i], values[i])) {
      out.pop();
      return;
    }
  }
}

}  // namespace

void unify_one(std::span<const Value> row, VarId var, const Value& v, Relation& out) {
  std::span<Value> copy = out.push(row);
  if (var != kNoVar && !unify(copy, var, v)) out.pop();
}

QueryResult<Value> call_arg_from_term(const CTerm& term, std::span<const Value> row, const Db* db,
                                      const VarTable& vars) {
  switch (term.kind) {
    case Term::Kind::Blank:
      return std::unexpected(QueryError::parse("call arguments cannot be _"));
    case Term::Kind::Var:
      if (row[term.var].is_absent()) return std::unexpected(QueryError::unbound_variable(vars.name(term.var)));
      return row[term.var];
    case Term::Kind::Constant:
      // Without a database, or when the conversion yields nothing, control falls through to the
      // type error below.
      if (db) {
        if (auto v = value_from_edn(*db, *term.constant)) return std::move(*v);
      }
      return std::unexpected(QueryError::type("bad call argument " + term.constant->to_string()));
  }
  return std::unexpected(QueryError::parse("call arguments cannot be _"));
}

CallConstants call_constants(const CClause& clause, const Db* db, const VarTable& vars) {
  CallConstants constants(clause.terms.size());
  // The empty row is enough because the constant case never reads it. Variables and blanks keep an
  // empty optional, which tells call_args to work the term out for each row.
  for (size_t i = 0; i < clause.terms.size(); ++i)
    if (clause.terms[i].is_constant()) constants[i] = call_arg_from_term(clause.terms[i], {}, db, vars);
  return constants;
}

bool args_direct(const CClause& clause, const CallConstants& constants) {
  for (size_t i = 0; i < clause.terms.size(); ++i) {
    const CTerm& t = clause.terms[i];
    if (!t.is_var() && !t.is_constant()) return false;
    // direct_arg dereferences a constant without checking it, so a failed conversion must answer
    // false here.
    if (constants[i] && !constants[i]->has_value()) return false;
  }
  return true;
}

QueryResult<void> call_args(const CClause& clause, const CallConstants& constants, std::span<const Value> row,
                            const Db* db, const VarTable& vars, CallArgs& args) {
  // `args` is written by index and must already have one slot per term. On failure the slots
  // before i have been overwritten.
  for (size_t i = 0; i < clause.terms.size(); ++i) {
    if (constants[i]) {
      if (!*constants[i]) return std::unexpected(constants[i]->error());
      // The first star opens the optional, the second the result. The value is copied because
      // later rows need the constant again.
      args[i] = **constants[i];
      continue;
    }
    auto v = call_arg_from_term(clause.terms[i], row, db, vars);
    if (!v) return std::unexpected(v.error());
    args[i] = std::move(*v);
  }
  return {};
}

QueryResult<std::pair<const Db*, std::span<const CTerm>>> resolve_call_source(const EvalContext& ctx,
                                                                               std::span<const CTerm> args) {
  // Only the first argument can name a source: [$old, :a, ?e] gives the database bound to $old and
  // the rest [:a, ?e]. An unknown name fails and does not fall back to the default database.
  if (!args.empty() && args[0].is_constant() && args[0].constant->is(EdnKind::Symbol) &&
      args[0].constant->text().starts_with("$")) {
    std::string_view name = args[0].constant->text();
    const Db* db = ctx.source(name);
    if (!db) return std::unexpected(QueryError::unknown_source(std::string(name)));
    return std::pair{db, args.subspan(1)};
  }
  const Db* db = ctx.default_db();
  if (!db) return std::unexpected(QueryError::unknown_source("$"));
  return std::pair{db, args};
}

QueryResult<uint64_t> resolve_attribute_arg(const Db& db, const CTerm& term) {
  if (!term.is_constant()) return std::unexpected(QueryError::type("attribute argument must be a constant"));
  const Edn& c = *term.constant;
  // The number is taken as the id as it stands; a negative one matches no branch and ends in the
  // type error at the bottom.
  if (c.is(EdnKind::Long) && c.as_long() >= 0) return static_cast<uint64_t>(c.as_long());
  if (c.is(EdnKind::Tagged) && c.tag() == "eid" && c.tagged_value().is(EdnKind::Long) &&
      c.tagged_value().as_long() >= 0)
    return static_cast<uint64_t>(c.tagged_value().as_long());
  if (c.is(EdnKind::Keyword)) {
    if (auto id = db.idents().id_of(c.as_keyword())) return *id;
    return std::unexpected(QueryError::unknown_ident(c.as_keyword()));
  }
  return std::unexpected(QueryError::type("bad attribute argument " + c.to_string()));
}

QueryResult<std::optional<EntityId>> resolve_entity_arg(const Db& db, std::span<const Value> row, const CTerm& term,
                                                        const VarTable& vars) {
  switch (term.kind) {
    case Term::Kind::Var: {
      const Value& v = row[term.var];
      if (v.is_absent()) return std::unexpected(QueryError::unbound_variable(vars.name(term.var)));
      // A negative number or a value of another kind gives an empty optional, distinct from the
      // error for an unbound variable: Long 7 gives entity 7, Long -1 gives none.
      if (v.is(ValueKind::Long))
        return v.as_long() >= 0 ? std::optional<EntityId>(static_cast<EntityId>(v.as_long())) : std::nullopt;
      if (v.is(ValueKind::Ref)) return std::optional<EntityId>(v.as_ref());
      return std::optional<EntityId>();
    }
    case Term::Kind::Blank:
      return std::unexpected(QueryError::parse("entity argument cannot be _"));
    case Term::Kind::Constant:
      return resolve_entity_constant(db, *term.constant);
  }
  return std::optional<EntityId>();
}

QueryResult<CallResult> call_function(EvalContext& ctx, const CClause& clause, std::span<const Value> args) {
  // A builtin wins over a provider function of the same name, and the recorded trace is left as it
  // was.
  if (clause.builtin) return builtins::call(*clause.builtin, args);
  if (ctx.functions) {
    // A provider's answers need not repeat, so a rule evaluation that asked
    // one is not replayed from its trace.
    if (ctx.recorder) ctx.recorder->trace->valid = false;
    if (auto answer = ctx.functions->call(clause.name(), args)) return std::move(*answer);
  }
  // compile_clause found no builtin under this name, so the lookup misses again and yields the
  // unknown-name error.
  return builtins::call(clause.name(), args);
}

QueryResult<void> bind_call_result(std::span<const Value> row, BindingForm::Kind form, std::span<const VarId> targets,
                                   const CallResult& result, Relation& out) {
  using F = BindingForm::Kind;
  using K = CallResult::Kind;
  if (form == F::Scalar && result.kind == K::Scalar) {
    unify_one(row, targets[0], result.scalar, out);
  } else if (form == F::Scalar && result.kind == K::Test) {
    // A test can be bound as a Bool: if the variable already holds true, a false answer drops the
    // row.
    unify_one(row, targets[0], Value::boolean(result.test), out);
  } else if (form == F::Tuple && result.kind == K::Coll) {
    unify_tuple(row, targets, result.coll, out);
  } else if (form == F::Coll && result.kind == K::Coll) {
    if (targets[0] == kNoVar) {
      // With `_` only the presence of an element counts: [1, 2, 3] appends one copy of the row,
      // not three equal ones.
      if (!result.coll.empty()) out.push(row);
    } else {
      // Each element gets its own copy of the row; if the variable already holds 2, [1, 2, 3]
      // leaves one row.
      for (const Value& v : result.coll) unify_one(row, targets[0], v, out);
    }
  } else if (form == F::Rel && result.kind == K::Rel) {
    // Tuples are judged one by one: a wrong length or a conflicting value skips that tuple while
    // the others still bind.
    for (const auto& tuple : result.rel) unify_tuple(row, targets, tuple, out);
  } else {
    return std::unexpected(QueryError::type("binding form does not fit result " + result.debug()));
  }
  return {};
}

}  // namespace velmor::exec
