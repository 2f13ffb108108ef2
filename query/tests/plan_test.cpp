#include "query/plan.h"

#include <gtest/gtest.h>

#include "query/tests/people.h"

namespace velmor {
namespace {

using namespace querytest;

// Orders the :where clauses of `query` with `bound` bound at the start.
std::vector<uint32_t> order_of(const Db& db, std::string_view query, std::vector<std::string> bound = {}) {
  auto q = parse::parse_query(edn(query));
  EXPECT_TRUE(q.has_value()) << query;
  EvalContext ctx = EvalContext::make({{"$", db}}, {});
  ctx.vars.collect(*q);
  ctx.vars.seal();
  CBody body = compile_body(q->clauses, ctx.vars);
  VarSet seed(ctx.vars.size());
  for (const auto& b : bound) seed.insert(ctx.vars.id(b));
  return plan::order_clauses(body.clauses, seed, ctx);
}

TEST(Planner, OrdersByClassThenEstimate) {
  Db db = people_db();
  using V = std::vector<uint32_t>;
  // A ready predicate runs first; one that needs a pattern's variable runs
  // right after that pattern.
  EXPECT_EQ(order_of(db, "[:find ?e :in $ ?x :where [?e :person/salary ?s] [(> ?s 1)] [(> ?x 1)]]", {"?x"}),
            (V{2, 0, 1}));
  // Patterns before rule calls, rule calls before not/or, whatever the
  // estimates and sources.
  EXPECT_EQ(order_of(db, "[:find ?e :where (not [?e :person/age 1]) (r ?e) [$nope ?e :a] [?e :person/name]]"),
            (V{3, 2, 1, 0}));
  // Equal estimates keep the written order; a smaller estimate goes first.
  EXPECT_EQ(order_of(db, "[:find ?e :where [?e :person/salary] [?e :person/name] [?e :person/id 1]]"),
            (V{2, 0, 1}));
  // not/or keep their order among predicates that never become ready.
  EXPECT_EQ(order_of(db, "[:find ?e :where (or [?e :person/age 1]) [(> ?q 1)] (not [?e :person/age 2]) [?e :person/name]]"),
            (V{3, 0, 1, 2}));
  EXPECT_TRUE(order_of(db, "[:find ?e :in $ ?e]").empty());
}

TEST(Planner, PatternEstimates) {
  Db db = people_db();
  auto q = parse::parse_query(edn(
      "[:find ?e :in $ ?a :where [?e :person/age 42] [?e ?a ?v] [?e -1 ?v] [?e \"x\" ?v] [1 :person/tag ?t] "
      "[?e :no/attr ?v] [$x ?e :person/age]]"));
  ASSERT_TRUE(q.has_value());
  EvalContext ctx = EvalContext::make({{"$", db}}, {});
  ctx.vars.collect(*q);
  ctx.vars.seal();
  CBody body = compile_body(q->clauses, ctx.vars);
  VarSet bound(ctx.vars.size());
  bound.insert(ctx.vars.id("?a"));
  auto estimate = [&](size_t i) { return plan::clause_cost(body.clauses[i], bound, ctx).estimate; };
  const PlannerStats& stats = db.planner_stats();
  uint64_t total = stats.total_datoms;
  EXPECT_EQ(estimate(0), 4u / 3u);                        // count / distinct values
  EXPECT_EQ(estimate(1), total / stats.per_attr.size());  // attribute bound
  EXPECT_EQ(estimate(2), total);                          // unresolved attribute
  EXPECT_EQ(estimate(3), total);
  EXPECT_EQ(estimate(4), 2u);                             // entity bound: count / distinct entities
  EXPECT_EQ(estimate(5), total);                          // not an ident: unresolved
  EXPECT_EQ(estimate(6), ~uint64_t{0});                   // unknown source
}

TEST(QueryError, DisplayTexts) {
  EXPECT_EQ(QueryError::fuel_exhausted().message(), "query fuel exhausted");
  EXPECT_EQ(QueryError::fuel_exhausted().variant(), 8);
  EXPECT_EQ(QueryError::unknown_ident(Keyword::parse("person/email")).message(), "unknown ident :person/email");
  EXPECT_EQ(QueryError::unknown_ident(Keyword::parse("email")).message(), "unknown ident :email");
  EXPECT_EQ(QueryError::protected_unreadable(7).message(), "protection class 7 is not readable without its key");
  EXPECT_EQ(QueryError::edn_parse(12, "bad").message(), "EDN parse error at offset 12: bad");
  EXPECT_EQ(QueryError::unbound_variable("rule r requires its first 1 arguments bound").message(),
            "unbound variable rule r requires its first 1 arguments bound");
  EXPECT_EQ(QueryError::unknown_source("$h").variant(), 3);
  EXPECT_EQ(QueryError::protected_unreadable(1).variant(), 9);
}

}  // namespace
}  // namespace velmor
