#include <gtest/gtest.h>

#include <random>
#include <string>

#include "query/tests/people.h"
#include "query/tests/random_db.h"

namespace velmor {
namespace {

using namespace querytest;

constexpr const char* kAncestor =
    "[[[(anc ?a ?b) [?a :person/parent ?b]] [(anc ?a ?b) [?a :person/parent ?c] (anc ?c ?b)]]]";

TEST(Rules, TransitiveClosureAndBoundCalls) {
  Db db = people_db();  // 4 -> 3 -> 2 -> 1 by :person/parent
  check_cases(db, {
      {"[:find ?a ?b :in $ % :where (anc ?a ?b)]", kAncestor, "[[2 1] [3 1] [3 2] [4 1] [4 2] [4 3]]"},
      {"[:find ?b :in $ % ?a :where (anc ?a ?b)]", "[[[(anc ?a ?b) [?a :person/parent ?b]] "
                                                   "[(anc ?a ?b) [?a :person/parent ?c] (anc ?c ?b)]] 3]",
       "[[1] [2]]"},
      {"[:find ?a :in $ % :where (anc ?a 1)]", kAncestor, "[[2] [3] [4]]"},
      {"[:find ?a :in $ % :where (anc ?a (1 2))]", kAncestor, "error: type error: bad rule argument (1 2)"},
      {"[:find ?a :in $ % :where (anc ?a)]", kAncestor, "error: arity error: rule anc expects 2 arguments"},
      {"[:find ?a :in $ % :where (nope ?a)]", kAncestor, "error: unsupported: unknown rule nope"},
      {"[:find ?a ?b :in $ % :where (r ?a ?b)]", "[[[(r [?a] ?b) [?a :person/parent ?b]]]]",
       "error: unbound variable rule r requires its first 1 arguments bound"},
      {"[:find ?b :in $ % :where (r 4 ?b)]", "[[[(r [?a] ?b) [?a :person/parent ?b]]]]", "[[3]]"},
      {"[:find ?a :in $ % :where [?a :person/name] (r ?a ?b)]", "[[[(r ?x ?y) [?x :person/name]]]]",
       "error: unbound variable ?y"},
      // Definitions are checked as they are reached: the first runs, the
      // second's head does not fit.
      {"[:find ?a :in $ % :where [?a :person/name] (r ?a)]", "[[[(r ?x) [(ground 1) ?y]] [(r ?x ?z)]]]",
       "error: arity error: rule r expects 2 arguments"},
      {"[:find ?k :in $ % :where (kw ?k)]", "[[[(kw ?k) [(ground :admin) ?k]]]]", "[[:admin]]"},
      {"[:find ?e :in $ % :where (role ?e :owner)]", "[[[(role ?e ?r) [?e :person/role ?r]]]]", "[[3]]"},
  });
}

TEST(Rules, CyclesTerminateAndPassesCostFuel) {
  // 1 -> 2 -> 3 -> 1: a cycle of parents.
  Db db = DbBuilder("{:n/parent {:type :ref :many true}}")
              .add("[[1 :n/parent 2] [2 :n/parent 3] [3 :n/parent 1]]")
              .build();
  const char* rules =
      "[[[(anc ?a ?b) [?a :n/parent ?b]] [(anc ?a ?b) [?a :n/parent ?c] (anc ?c ?b)]]]";
  RunResult all = run(db, "[:find ?b :in $ % :where (anc 1 ?b)]", rules);
  EXPECT_EQ(all.text, "[[1] [2] [3]]");
  // Fuel covers the datoms scanned in every pass plus one unit per extra
  // pass; find the least budget that succeeds and check the one below.
  uint64_t fuel = all.steps;
  while (!run(db, "[:find ?b :in $ % :where (anc 1 ?b)]", rules, with_fuel(fuel)).ok) ++fuel;
  EXPECT_GT(fuel, all.steps);
  EXPECT_EQ(run(db, "[:find ?b :in $ % :where (anc 1 ?b)]", rules, with_fuel(fuel - 1)).text,
            "error: query fuel exhausted");
}

TEST(Rules, AcyclicFixpointCostsOnePassBesidesTheScans) {
  Db db = people_db();
  RunResult r = run(db, "[:find ?b :in $ % :where (anc 4 ?b)]", kAncestor);
  EXPECT_EQ(r.text, "[[1] [2] [3]]");
  EXPECT_TRUE(run(db, "[:find ?b :in $ % :where (anc 4 ?b)]", kAncestor, with_fuel(r.steps + 1)).ok);
  EXPECT_EQ(run(db, "[:find ?b :in $ % :where (anc 4 ?b)]", kAncestor, with_fuel(r.steps)).text,
            "error: query fuel exhausted");
}

TEST(Rules, RowsWithEqualKeysShareTheMemo) {
  Db db = people_db();
  // Rows 3 and 4 call (anc 3 ?b) and (anc 4 ?b); a second call with key
  // (anc 3 ?b) from another clause reads the memo after one pass that
  // scans again but derives nothing.
  RunResult once = run(db, "[:find ?b :in $ % :where (anc 3 ?b)]", kAncestor);
  RunResult twice = run(db, "[:find ?b :in $ % :where (anc 3 ?b) (anc 3 ?c)]", kAncestor);
  EXPECT_EQ(twice.text, "[[1] [2]]");
  EXPECT_GT(twice.steps, once.steps);
}

// A pattern in a rule body is scanned once per key, and each scan must read
// the source the pattern names, whichever source the scans before it read.
TEST(Rules, BodyPatternsReadTheSourceTheyName) {
  Db first = people_db();  // 4 -> 3 -> 2 -> 1 by :person/parent
  Db second = DbBuilder(kPeopleSchema).add("[[3 :person/parent 5] [5 :person/parent 6] [1 :person/parent 7]]").build();
  const char* rules =
      "[[(anc ?a ?b) [?a :person/parent ?b]] [(anc ?a ?b) [?a :person/parent ?c] (anc ?c ?b)]"
      " [(anc2 ?a ?b) [$2 ?a :person/parent ?b]] [(anc2 ?a ?b) [$2 ?a :person/parent ?c] (anc2 ?c ?b)]]";
  struct Case {
    const char* query;
    const char* expected;
  };
  for (const Case& c : {
           Case{"[:find ?x ?y :in $ $2 % :where (anc 4 ?x) (anc2 ?x ?y)]", "[[1 7] [3 5] [3 6]]"},
           Case{"[:find ?x ?y :in $ $2 % :where (anc2 3 ?x) [$2 ?x :person/parent ?y] (anc 2 ?z)]", "[[5 6]]"},
           Case{"[:find ?y :in $ $2 % :where (anc 4 ?x) [$2 ?x :person/parent ?y]]", "[[5] [7]]"},
       }) {
    auto q = parse::parse_query(edn(c.query));
    ASSERT_TRUE(q.has_value()) << c.query;
    std::vector<QueryInput> inputs = {QueryInput::db(first), QueryInput::db(second), QueryInput::edn(edn(rules))};
    auto r = run_query(*q, inputs, {});
    ASSERT_TRUE(r.has_value()) << c.query << ": " << r.error().message();
    EXPECT_EQ(r->value.to_string(), c.expected) << c.query;
  }
}

// Calls of rules that only scan, test and compute, made from many rows:
// results, errors, steps and fuel as the reference evaluation gives them,
// whether the keys are new, repeat across rows or were met by an earlier
// clause, derive nothing, bind every argument, or fail in their bodies.
TEST(Rules, PlainRulesCalledFromManyRows) {
  DbBuilder b("{:t/a {:type :long :index true} :t/m {:type :ref} :t/k {:type :keyword} :t/n {:type :long :many true}"
              " :t/s {:type :string}}");
  std::mt19937_64 rng(7);
  std::string text = "[";
  for (int e = 1; e <= 300; ++e) {
    const std::string id = std::to_string(e);
    text += "[" + id + " :t/a " + std::to_string(rng() % 20) + "]";
    if (rng() % 4 != 0) text += "[" + id + " :t/m " + std::to_string(1 + rng() % 300) + "]";
    if (rng() % 3 != 0) text += "[" + id + " :t/k :k" + std::to_string(rng() % 3) + "]";
    for (int k = static_cast<int>(rng() % 3); k > 0; --k) text += "[" + id + " :t/n " + std::to_string(rng() % 5) + "]";
    if (rng() % 2 == 0) text += "[" + id + " :t/s \"s" + std::to_string(rng() % 4) + "\"]";
  }
  b.add(text + "]");
  const Db db = b.build();
  const Db later = db.apply_tx(2, 0, {{Datom{5, b.attr("t/a"), Value::long_(7), tx_entity(2), true}}});
  const std::string rules =
      "[[[(boss-k ?e ?k) [?e :t/m ?m] [?m :t/k ?k]]"
      "  [(two ?e ?x) [?e :t/a ?a] [(< ?a 10)] [(+ ?a 1) ?x]]"
      "  [(two ?e ?x) [?e :t/n ?x]]"
      "  [(same ?x ?x) [?x :t/a _]]"
      "  [(has ?e ?v) [?e :t/n ?v]]"
      "  [(req [?e] ?s) [?e :t/s ?s]]"
      "  [(bad ?e ?x) [?e :t/a ?a] [(> ?a 17)] [(+ ?a \"x\") ?x]]"
      "  [(loose ?e ?z) [?e :t/k :k1]]"
      "  [(by-age ?a ?e) [?e :t/a ?a]]]]";
  for (const Db& view : {db, later.history()}) {
    for (const char* q : {
             "[:find ?e ?k :in $ % :where [?e :t/a ?a] (boss-k ?e ?k)]",
             "[:find (count ?e) (sum ?x) :in $ % :where [?e :t/a ?a] (two ?e ?x)]",
             "[:find ?e ?x ?y :in $ % :where [?e :t/k ?k] (two ?e ?x) (two ?e ?y)]",
             "[:find ?e ?f :in $ % :where [?e :t/m ?f] (same ?e ?f)]",
             "[:find ?e :in $ % :where [?e :t/a ?a] (has ?e 3)]",
             "[:find ?e ?s :in $ % :where [?e :t/k :k2] (req ?e ?s)]",
             "[:find ?e ?x :in $ % :where [?e :t/a ?a] (bad ?e ?x)]",
             "[:find ?e :in $ % :where [?e :t/a ?a] (loose ?e ?z)]",
             "[:find ?a (count ?f) :in $ % :where [?e :t/a ?a] (by-age ?a ?f)]",
             "[:find ?e ?x :in $ % :where [?e :t/a ?a] [(< ?a 3)] (two ?e ?x) (boss-k ?e :k0)]",
         }) {
      compare_with_reference(view, q, rules);
      ASSERT_FALSE(::testing::Test::HasFailure()) << q;
    }
  }
}

}  // namespace
}  // namespace velmor
