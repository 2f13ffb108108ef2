// The clause planner: orders the clauses of one conjunction greedily. Each
// pass scores every clause not yet chosen against the variables bound so
// far (cost class, then an estimate of datoms touched from the database's
// planner statistics), takes the cheapest (the earliest on ties) and adds
// the variables it binds. It only orders; it never fails.
#pragma once

#include <compare>
#include <cstdint>
#include <span>
#include <vector>

#include "query/compiled.h"
#include "query/context.h"

namespace velmor::plan {

struct ClauseCost {
  uint8_t klass = 0;   // 0 ready call, 1 data pattern, 2 rule call, 3 not/or/unready call
  uint64_t estimate = 0;
  friend auto operator<=>(const ClauseCost&, const ClauseCost&) = default;
};

ClauseCost clause_cost(const CClause& clause, const VarSet& bound, const EvalContext& ctx);

// A permutation of the clause indices.
std::vector<uint32_t> order_clauses(std::span<const CClause> clauses, const VarSet& bound, const EvalContext& ctx);

}  // namespace velmor::plan
