/*
 * Orders clauses by a pair compared class first, so the estimate matters only between clauses of
 * one class. Costs are worked out again after each choice, since newly bound variables can make a
 * call ready or narrow a data pattern. The clauses are left untouched, and the result indexes the
 * span passed in.
 */
#include "query/plan.h"

#include <algorithm>
#include <limits>

namespace velmor::plan {
namespace {

// A blank is neither a constant nor a variable, so it counts as unbound.
bool term_bound(const CTerm& t, const VarSet& bound) {
  return t.is_constant() || (t.is_var() && bound.contains(t.var));
}

// The attribute id a constant in the attribute position names, if any.
std::optional<uint64_t> constant_attribute(const Edn& c, const Db& db) {
  if (c.is(EdnKind::Keyword)) return db.idents().id_of(c.as_keyword());
  // Negative numbers name no attribute. Without the test, the cast would turn -1 into a huge id.
  if (c.is(EdnKind::Long) && c.as_long() >= 0) return static_cast<uint64_t>(c.as_long());
  if (c.is(EdnKind::Tagged) && c.tag() == "eid" && c.tagged_value().is(EdnKind::Long) &&
      c.tagged_value().as_long() >= 0)
    return static_cast<uint64_t>(c.tagged_value().as_long());
  return std::nullopt;
}

uint64_t pattern_estimate(const CClause& c, const VarSet& bound, const EvalContext& ctx) {
  const Db* db = ctx.source(c.source());
  // An unknown source is not reported here; its pattern just sorts behind the other data patterns.
  if (!db) return std::numeric_limits<uint64_t>::max();
  const PlannerStats& stats = db->planner_stats();
  const CTerm& e = c.terms[0];
  const CTerm& a = c.terms[1];
  const CTerm& v = c.terms[2];
  bool e_bound = term_bound(e, bound);
  bool v_bound = term_bound(v, bound);
  // The attribute will be known only per row, so the average is used: 1000 datoms over 10
  // attributes give 100. The inner maximum prevents division by zero.
  if (a.is_var() && bound.contains(a.var)) {
    uint64_t n = std::max<uint64_t>(stats.per_attr.size(), 1);
    return std::max<uint64_t>(stats.total_datoms / n, 1);
  }
  std::optional<uint64_t> attr;
  if (a.is_constant()) attr = constant_attribute(*a.constant, *db);
  return PlannerStats::estimate(stats, e_bound, attr, v_bound);
}

bool call_ready(const CClause& c, const VarSet& bound) {
  for (const CTerm& t : c.terms)
    if (t.is_var() && !bound.contains(t.var)) return false;
  return true;
}

}  // namespace

ClauseCost clause_cost(const CClause& clause, const VarSet& bound, const EvalContext& ctx) {
  switch (clause.kind) {
    case Clause::Kind::Predicate:
    case Clause::Kind::Function:
      // A call with an unbound variable drops to the last class, so clauses that may bind it go
      // first.
      return ClauseCost{static_cast<uint8_t>(call_ready(clause, bound) ? 0 : 3), 0};
    case Clause::Kind::DataPattern:
      return ClauseCost{1, pattern_estimate(clause, bound, ctx)};
    case Clause::Kind::RuleCall:
      return ClauseCost{2, 0};
    case Clause::Kind::Not:
    case Clause::Kind::Or:
      return ClauseCost{3, 0};
  }
  return ClauseCost{3, 0};
}

std::vector<uint32_t> order_clauses(std::span<const CClause> clauses, const VarSet& bound, const EvalContext& ctx) {
  VarSet current = bound;
  std::vector<uint32_t> remaining(clauses.size());
  for (uint32_t i = 0; i < remaining.size(); ++i) remaining[i] = i;
  std::vector<uint32_t> order;
  order.reserve(clauses.size());
  while (!remaining.empty()) {
    size_t best = 0;
    ClauseCost best_cost = clause_cost(clauses[remaining[0]], current, ctx);
    for (size_t i = 1; i < remaining.size(); ++i) {
      ClauseCost cost = clause_cost(clauses[remaining[i]], current, ctx);
      if (cost < best_cost) {
        best = i;
        best_cost = cost;
      }
    }
    uint32_t chosen = remaining[best];
    // Erasing keeps the remaining indices ascending, which the strict comparison above needs for
    // ties to go to the earliest clause.
    remaining.erase(remaining.begin() + static_cast<ptrdiff_t>(best));
    order.push_back(chosen);
    current.insert_all(clauses[chosen].binds);
  }
  return order;
}

}  // namespace velmor::plan
