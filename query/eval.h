// The clause evaluator: evaluates a conjunction of clauses over a relation
// and returns the relation of all solutions. It asks the planner for the
// order, runs each clause over the whole current relation, and keeps the
// relation sorted and free of duplicates between clauses. Data patterns,
// predicates (with `missing?`), function clauses (with `get-else` and
// `ground`), not/not-join, or/or-join and rule calls each have their own
// step; the bodies of not, or and rules are evaluated by eval_conjunction
// itself: rule bodies once per key, not and or bodies over all rows at once
// where that provably changes nothing observable (see eval.cpp), else once
// per row.
//
// Evaluation is synchronous and single-threaded: one query run owns its
// EvalContext and changes it in place.
#pragma once

#include <optional>
#include <vector>

#include "absl/functional/function_ref.h"
#include "query/compiled.h"
#include "query/context.h"
#include "query/error.h"
#include "query/relation.h"

namespace velmor::exec {

// `in_progress` lists the rule keys under evaluation, outermost first; it
// is empty at the top level. With `normalize_last` false the relation of
// the last clause comes back as that clause made it (unsorted, possibly
// with duplicates), for callers that only collect it into a set or test it
// for emptiness.
//
// A rule evaluation may pass a `sink` for its body's solutions: when the
// body's last clause is a rule call, its rows go straight into the sink and
// the relation comes back empty.
struct SolutionSink;
QueryResult<Relation> eval_conjunction(EvalContext& ctx, const CBody& body, Relation rel,
                                       std::vector<RuleKey>& in_progress, bool normalize_last = true,
                                       SolutionSink* sink = nullptr);

// A function clause [(name args...) binding] over every row.
QueryResult<Relation> eval_function_clause(EvalContext& ctx, const CClause& clause, const Relation& rel);

// A rule call clause (name args...) over every row.
QueryResult<Relation> eval_rule_call_clause(EvalContext& ctx, const CClause& clause, Relation rel,
                                            std::vector<RuleKey>& in_progress, SolutionSink* sink = nullptr);
// Evaluates every definition of the key's rule once and adds what they
// derive to the memo.
QueryResult<void> eval_rule_call(EvalContext& ctx, const RuleKey& key, std::vector<RuleKey>& in_progress);

// Deep evaluation. Rule calls nest one level of bodies per call, so a long
// chain of calls needs more stack than the caller's thread may have. When
// little stack is left, evaluation continues on a thread of its own whose
// stack holds kMaxEvalDepth levels, and the caller waits for it; the
// context is used by one thread at a time throughout.
//
// True when the current thread's stack is nearly used up.
bool deep_stack_needed();
// Runs `fn` on a thread with a deep stack and waits for it. Fails when
// already on such a thread (nesting beyond what it holds) or when no such
// thread can be made.
QueryResult<void> run_on_deep_stack(absl::FunctionRef<void()> fn);
template <typename T, typename F>
QueryResult<T> on_deep_stack(F&& fn) {
  std::optional<QueryResult<T>> result;
  auto ran = run_on_deep_stack([&] { result.emplace(fn()); });
  if (!ran) return std::unexpected(std::move(ran.error()));
  return std::move(*result);
}
// The error of nesting beyond kMaxEvalDepth.
QueryError too_deep_error();

// With reference evaluation on (process-wide), every shortcut that
// leaves results, errors, fuel and steps unchanged is switched off: bodies
// of not and or run row by row, rule fixpoints re-evaluate every key in
// every pass, pull reads without its compiled lookups. Tests compare the
// two.
void set_reference_evaluation(bool on);
bool reference_evaluation_on();

}  // namespace velmor::exec
