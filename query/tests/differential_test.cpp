// Random queries of every clause form on random small databases, run once
// with the evaluator's shortcuts and once with reference evaluation (the
// definitions followed literally: bodies row by row, every key re-evaluated
// in every fixpoint pass, no pass left out): results, errors and steps must
// agree, and so must the outcome under fuel budgets around what the query
// needs.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "query/tests/random_db.h"

namespace velmor::querytest {
namespace {

// Clauses over ?x (bound by the first clause) and ?n; each keeps the
// query valid for the parser.
const std::vector<std::string> kClauses = {
    "[?x :d/p ?y]",
    "[?x :d/q ?y]",
    "[(< ?n 2)]",
    // Binds only a value, walking it over every entity: values repeat.
    "[_ :d/n ?m]",
    "(or [?x :d/s :k1] [?x :d/n 2])",
    "(or (and [?x :d/p ?y] [?y :d/s :k2]) [?x :d/q ?y])",
    "(or [?x :d/s :k0] (and [?x :d/p ?t] [?t :d/n 1]))",
    "(or-join [?x] (and [?x :d/p ?t] [?t :d/s :k1]) [?x :d/n 1])",
    "(or-join [?x ?n] (and [?x :d/q ?t] [?t :d/n ?n]) [?x :d/n ?n])",
    "(not [?x :d/s :k0])",
    "(not [?x :d/p ?t] [?t :d/n 3])",
    "(not-join [?x] [?x :d/p ?t] [?t :d/n 0])",
    "(not-join [?x] [?x :d/q ?t] (not [?t :d/s :k2]))",
    // Bodies that only test the row, one failing where ?n is 3, one naming
    // a variable its not-join does not pass.
    "(not [(< ?n 1)])",
    "(not [(< 2 ?n :k)])",
    "(not-join [?n] [(> ?n 2)])",
    "(not-join [?x] [(< ?n 2)])",
    "(or (and [?x :d/p ?t] [(+ ?n 9223372036854775806) ?big]) [?x :d/s :k2])",
    "(not [?x :d/q ?t] [(* ?n 4611686018427387904) ?big])",
    "(or [(ground 1) ?g] [(ground 2) ?g])",
    // Branches that only test the row. In the second the first branch
    // fails where ?n is 3 and the second where it is 1 or more, naming ?n:
    // the row met first decides the message. The fifth names a variable its
    // or-join does not pass.
    "(or [(< ?n 1)] [(> ?n 2)])",
    "(or [(< 2 ?n :k)] [(< 0 ?n :k)])",
    "(or [(> ?n 1)] [?x :d/s :k1])",
    "(or-join [?x] [(< ?n 2)] [?x :d/s :k0])",
    "(or-join [?n] [(< ?n 1)] [(> ?n 2)])",
    // Fails for some rows, naming the row's value: the first failing row
    // in row order must be the one reported.
    "[(- 1 ?n) ?m] [(subs \"ab\" ?m) ?q]",
    "(reach ?x ?r)",
    "(reach ?x 3)",
    "(near ?x ?r)",
    "(up ?x ?r)",
    "(odd-path ?x ?r)",
    "(reach ?r ?x)",
    "(reach ?x ?x)",
    "(reach _ ?x)",
    "(swap ?x ?r)",
    "(hop3 ?x ?r ?t)",
    "(lone ?x)",
    "(ev ?x ?r)",
};

const char* kRules =
    "[[(reach ?a ?b) [?a :d/p ?b]]"
    " [(reach ?a ?b) [?a :d/p ?c] (reach ?c ?b)]"
    " [(near ?a ?b) (or [?a :d/p ?b] [?a :d/q ?b])]"
    " [(near ?a ?b) [?a :d/q ?c] (not [?c :d/s :k1]) [?c :d/p ?b]]"
    " [(up [?a] ?b) [?a :d/q ?b]]"
    " [(up [?a] ?b) [?a :d/q ?c] (up ?c ?b) (not-join [?b] [?b :d/n 0])]"
    " [(odd-path ?a ?b) [?a :d/p ?b]]"
    " [(odd-path ?a ?b) [?a :d/p ?c] [?c :d/p ?d] (odd-path ?d ?b)]"
    // The last call's tuples pass to the head unchanged, through columns
    // in another order than the arguments'.
    " [(swap ?a ?b) [?a :d/p ?b]]"
    " [(swap ?a ?b) [?a :d/q ?c] (swap ?b ?c)]"
    " [(hop3 ?a ?b ?c) [?a :d/p ?b] [?b :d/q ?c]]"
    " [(hop3 ?a ?b ?c) [?a :d/q ?d] (hop3 ?d ?b ?c)]"
    // A fixpoint of its own inside a rule body's negation.
    " [(lone ?a) [?a :d/p ?b] (not (reach ?b ?a))]"
    // Two rules calling each other: keys under way are read before they
    // are complete.
    " [(ev ?a ?b) [?a :d/q ?b]]"
    " [(ev ?a ?b) [?a :d/p ?c] (od ?c ?b)]"
    " [(od ?a ?b) [?a :d/p ?c] (ev ?c ?b)]]";

std::string random_query(std::mt19937_64& rng, bool* uses_rules) {
  std::string where = rng() % 2 ? "[?x :d/n ?n]" : "[?x :d/s ?s] [(get-else $ ?x :d/n 0) ?n]";
  const int k = 1 + static_cast<int>(rng() % 3);
  *uses_rules = false;
  for (int i = 0; i < k; ++i) {
    const std::string& c = kClauses[rng() % kClauses.size()];
    for (const char* rule : {"(reach ", "(near ", "(up ", "(odd-path ", "(swap ", "(hop3 ", "(lone ", "(ev "})
      if (c.rfind(rule, 0) == 0) *uses_rules = true;
    where += " " + c;
  }
  std::string find = rng() % 4 == 0 ? "(pull ?x [:d/n {:d/p 2} {:d/_q [:d/s]}]) ?n" : "?x ?n";
  return std::string("[:find ") + find + (*uses_rules ? " :in $ %" : "") + " :where " + where + "]";
}

TEST(Differential, ShortcutsMatchTheReferenceEvaluation) {
  std::mt19937_64 rng(20260101);
  int compared = 0, failures = 0;
  for (int round = 0; round < 150; ++round) {
    const Db db = random_db(rng);
    for (int i = 0; i < 12; ++i) {
      bool uses_rules = false;
      const std::string q = random_query(rng, &uses_rules);
      const std::string args = uses_rules ? std::string("[") + kRules + "]" : "[]";
      const RunResult ref = compare_with_reference(db, q, args);
      if (::testing::Test::HasFailure()) return;
      ++compared;
      if (!ref.ok) ++failures;
    }
  }
  EXPECT_EQ(compared, 1800);
  // Errors are part of what is compared: some queries must meet them.
  EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace velmor::querytest
