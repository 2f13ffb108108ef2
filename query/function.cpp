// Function clauses: [(name args...) binding], with the two special forms
// get-else and ground.
#include <array>

#include "query/call.h"
#include "query/eval.h"
#include "query/scan.h"

namespace velmor::exec {
namespace {

// The binding kind sits on the clause that the compiled clause points to, so this may only be
// called for a clause of kind Function.
BindingForm::Kind binding_kind(const CClause& clause) { return clause.clause->as<Function>().binding.kind; }

QueryResult<Relation> eval_get_else(EvalContext& ctx, const CClause& clause, const Relation& rel) {
  // The source is split off the terms here, so args holds what follows it. For (get-else $ ?e :age
  // 0) that is ?e, :age and 0, which is why three arguments are required below.
  auto source = resolve_call_source(ctx, clause.terms);
  if (!source) return std::unexpected(source.error());
  auto [db, args] = *source;
  if (args.size() != 3)
    return std::unexpected(QueryError::arity("get-else takes a source, entity, attribute, and default"));
  auto attr = resolve_attribute_arg(*db, args[1]);
  if (!attr) return std::unexpected(attr.error());
  const Attribute* declared = db->schema().attribute(*attr);
  Relation out(rel.width());
  // Many rows ask the attribute's datoms grouped by entity (built once per
  // database value) instead of descending the index for each.
  const auto groups = probed_entity_groups(*db, *attr, rel.size(), /*may_build=*/true);
  for (size_t r = 0; r < rel.size(); ++r) {
    auto row = rel.row(r);
    // An entity that resolves to nothing is not an error. The row then takes the default, just as
    // an entity without the attribute does.
    auto entity = resolve_entity_arg(*db, row, args[0], ctx.vars);
    if (!entity) return std::unexpected(entity.error());
    std::optional<Value> value;
    if (*entity && groups) {
      // The first stored value in key order, as stored (nothing is opened).
      if (auto group = entity_group(*groups, **entity); !group.empty()) value = group.front().v;
    } else if (*entity) {
      // Without groups, the index is walked for this one entity and attribute. Returning false
      // ends the walk at the first datom, so both paths pick the same value when there are
      // several.
      db->for_each_datom(IndexKind::EAVT, KeyBound::of(IndexKind::EAVT, **entity, *attr, nullptr),
                         [&](const Datom& d) {
                           value = d.v;
                           return false;
                         });
    }
    // The default is looked at only for a row that found no value, so an unusable default is
    // reported only once some row needs it.
    if (!value) {
      const CTerm& fallback = args[2];
      if (fallback.is_var()) {
        if (row[fallback.var].is_absent())
          return std::unexpected(QueryError::unbound_variable(ctx.vars.name(fallback.var)));
        // A default taken from a variable is bound as it stands, while a constant default is first
        // coerced against the declared attribute.
        value = row[fallback.var];
      } else if (fallback.is_blank()) {
        return std::unexpected(QueryError::parse("get-else default cannot be _"));
      } else {
        auto v = value_from_edn(*db, *fallback.constant);
        if (!v) return std::unexpected(QueryError::type("bad get-else default " + fallback.constant->to_string()));
        value = coerce_constant(declared, std::move(*v));
      }
    }
    auto bound = bind_call_result(row, binding_kind(clause), clause.targets, CallResult::of_scalar(std::move(*value)),
                                  out);
    if (!bound) return std::unexpected(bound.error());
  }
  return out;
}

// The binding form, not the constant, decides how the constant is read. [1 2] is one value to
// convert for ?x, but two separate values for [?a ?b] or [?x ...].
QueryResult<CallResult> ground_result(const Db& db, BindingForm::Kind form, const Edn& c) {
  auto cannot = [](const Edn& e) { return std::unexpected(QueryError::type("cannot ground " + e.to_string())); };
  auto convert = [&](const Edn& e) -> QueryResult<Value> {
    if (auto v = value_from_edn(db, e)) return std::move(*v);
    return cannot(e);
  };
  auto convert_all = [&](const Edn& seq) -> QueryResult<std::vector<Value>> {
    std::vector<Value> vs;
    vs.reserve(seq.items().size());
    for (const Edn& e : seq.items()) {
      auto v = convert(e);
      if (!v) return std::unexpected(v.error());
      vs.push_back(std::move(*v));
    }
    return vs;
  };
  switch (form) {
    case BindingForm::Kind::Scalar: {
      auto v = convert(c);
      if (!v) return std::unexpected(v.error());
      return CallResult::of_scalar(std::move(*v));
    }
    // Both forms give the same flat list. bind_call_result also receives the form, and that is
    // what tells one row of several targets from one row per value.
    case BindingForm::Kind::Tuple:
    case BindingForm::Kind::Coll: {
      if (!c.is_sequential()) return cannot(c);
      auto vs = convert_all(c);
      if (!vs) return std::unexpected(vs.error());
      return CallResult::of_coll(std::move(*vs));
    }
    // [[1 2] [3 4]] becomes two rows of two values. Row lengths are not compared with the targets
    // here.
    case BindingForm::Kind::Rel: {
      if (!c.is_sequential()) return cannot(c);
      std::vector<std::vector<Value>> rows;
      for (const Edn& t : c.items()) {
        if (!t.is_sequential()) return std::unexpected(QueryError::type("ground relation requires tuples"));
        auto vs = convert_all(t);
        if (!vs) return std::unexpected(vs.error());
        rows.push_back(std::move(*vs));
      }
      return CallResult::of_rel(std::move(rows));
    }
  }
  return cannot(c);
}

QueryResult<Relation> eval_ground(EvalContext& ctx, const CClause& clause, const Relation& rel) {
  const Db* db = ctx.default_db();
  if (!db) return std::unexpected(QueryError::unknown_source("$"));
  // This check must precede the dereference of the constant below, since a variable or blank term
  // has no constant to read.
  if (clause.terms.size() != 1 || !clause.terms[0].is_constant())
    return std::unexpected(QueryError::arity("ground takes one constant"));
  // The constant does not depend on the row, so it is converted once. A bad constant is therefore
  // reported even when the relation is empty, and the loop must not move from the result because
  // each row reuses it.
  auto result = ground_result(*db, binding_kind(clause), *clause.terms[0].constant);
  if (!result) return std::unexpected(result.error());
  Relation out(rel.width());
  for (size_t r = 0; r < rel.size(); ++r) {
    auto bound = bind_call_result(rel.row(r), binding_kind(clause), clause.targets, *result, out);
    if (!bound) return std::unexpected(bound.error());
  }
  return out;
}

}  // namespace

// Evaluates one function clause for each row of rel. The two special forms are matched by name
// first, because they read their terms themselves instead of going through call_args. The first
// failing row ends the evaluation and discards the rows built so far.
QueryResult<Relation> eval_function_clause(EvalContext& ctx, const CClause& clause, const Relation& rel) {
  const std::string& name = clause.name();
  if (name == "get-else") return eval_get_else(ctx, clause, rel);
  if (name == "ground") return eval_ground(ctx, clause, rel);
  Relation out(rel.width());
  // With no rows, nothing is converted or called, so an argument or function that would fail goes
  // unreported.
  if (rel.empty()) return out;
  out.reserve(rel.size());
  const Db* db = ctx.default_db();
  // Constants are converted once for the clause, and args is one buffer refilled for each row,
  // which keeps this work out of the loop.
  const CallConstants constants = call_constants(clause, db, ctx.vars);
  CallArgs args(clause.terms.size());
  const bool scalar_form = binding_kind(clause) == BindingForm::Kind::Scalar;
  // A builtin that answers a scalar, of up to two arguments that are each a
  // variable or a constant that converted, takes its arguments straight
  // from the row; a row that leaves an argument unbound takes the general
  // path, which reports it. (The reference evaluation keeps to the general
  // path.)
  constexpr size_t kDirectArgs = 2;
  const size_t nargs = clause.terms.size();
  const bool direct = scalar_form && clause.builtin && nargs <= kDirectArgs && !reference_evaluation_on() &&
                      args_direct(clause, constants);
  std::array<Value, kDirectArgs> direct_args;
  // Copies the arguments of one row into direct_args. The nargs limit in direct keeps the index
  // inside the array. A false return may leave it partly filled, so the array is read only after
  // true.
  auto fill_direct = [&](std::span<const Value> row) {
    for (size_t i = 0; i < nargs; ++i) {
      const Value* v = direct_arg(clause, constants, i, row);
      if (!v) return false;
      direct_args[i] = *v;
    }
    return true;
  };
  for (size_t r = 0; r < rel.size(); ++r) {
    auto row = rel.row(r);
    if (direct && fill_direct(row)) {
      // The outer result tells whether the builtin answers with a scalar at all, the inner one
      // whether the call succeeded. If there is no scalar answer, control falls through to the
      // general path for the same row.
      if (auto scalar = builtins::call_scalar(*clause.builtin, std::span<const Value>(direct_args.data(), nargs))) {
        if (!*scalar) return std::unexpected(scalar->error());
        unify_one(row, clause.targets[0], **scalar, out);
        continue;
      }
    }
    // This refills args from the start, so nothing left by the direct attempt or an earlier row is
    // used.
    if (auto filled = call_args(clause, constants, row, db, ctx.vars, args); !filled)
      return std::unexpected(filled.error());
    if (scalar_form && clause.builtin) {
      // A builtin that answers a scalar binds it without a CallResult.
      if (auto scalar = builtins::call_scalar(*clause.builtin, args)) {
        if (!*scalar) return std::unexpected(scalar->error());
        unify_one(row, clause.targets[0], **scalar, out);
        continue;
      }
    }
    auto result = call_function(ctx, clause, args);
    if (!result) return std::unexpected(result.error());
    // A test used as a function binds its truth value, so [(f ?a) ?r] gives ?r true or false and
    // does not filter rows. The conversion must come before binding, which then sees an ordinary
    // scalar.
    if (result->kind == CallResult::Kind::Test) *result = CallResult::of_scalar(Value::boolean(result->test));
    auto bound = bind_call_result(row, binding_kind(clause), clause.targets, *result, out);
    if (!bound) return std::unexpected(bound.error());
  }
  return out;
}

}  // namespace velmor::exec
