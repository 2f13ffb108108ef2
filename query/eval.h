// The clause evaluator: evaluates a conjunction of clauses over a relation
// and returns the relation of all solutions. It asks the planner for the
// order, runs each clause over the whole current relation, and keeps the
// relation sorted and free of duplicates between clauses. Data patterns,
// predicates (with `missing?`), function clauses (with `get-else` and
// `ground`), not/not-join, or/or-join and rule calls each have their own
// step; the bodies of not, or and rules are evaluated by eval_conjunction
// itself, once per row.
//
// Evaluation is synchronous and single-threaded: one query run owns its
// EvalContext and changes it in place.
#pragma once

#include <vector>

#include "query/compiled.h"
#include "query/context.h"
#include "query/error.h"
#include "query/relation.h"

namespace velmor::exec {

// `in_progress` lists the rule keys under evaluation, outermost first; it
// is empty at the top level.
QueryResult<Relation> eval_conjunction(EvalContext& ctx, const CBody& body, Relation rel,
                                       std::vector<RuleKey>& in_progress);

// A function clause [(name args...) binding] over every row.
QueryResult<Relation> eval_function_clause(EvalContext& ctx, const CClause& clause, Relation rel);

// A rule call clause (name args...) over every row.
QueryResult<Relation> eval_rule_call_clause(EvalContext& ctx, const CClause& clause, Relation rel,
                                            std::vector<RuleKey>& in_progress);
// Evaluates every definition of the key's rule once and adds what they
// derive to the memo.
QueryResult<void> eval_rule_call(EvalContext& ctx, const RuleKey& key, std::vector<RuleKey>& in_progress);

}  // namespace velmor::exec
