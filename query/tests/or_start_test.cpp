// An or met by rows that bind nothing yet (the first clause of a query, or
// inside a not or or body evaluated from such a row) hands on its branches'
// solutions as they are: results, errors and steps must be those of the
// reference evaluation, under fuel budgets around what each query needs too.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "query/tests/random_db.h"

namespace velmor::querytest {
namespace {

const std::vector<std::string> kQueries = {
    "[:find ?x :where (or [?x :d/n 1] [?x :d/n 2] [?x :d/s :k0])]",
    "[:find ?x ?y :where (or [?x :d/p ?y] [?x :d/q ?y])]",
    "[:find (count ?x) :where (or [?x :d/n 1] [?x :d/n 1])]",
    "[:find ?x ?y :where (or (and [?x :d/p ?y] [?y :d/n 0]) (and [?x :d/q ?y] (not [?y :d/s :k1])))]",
    "[:find ?x ?n :where (or [?x :d/n ?n] (and [?x :d/s :k2] [(ground 9) ?n])) [(< ?n 3)]]",
    "[:find ?x :where (or-join [?x] [?x :d/p ?t] [?x :d/s :k1])]",
    // The or-join carries ?x alone, so ?t is unbound in the not body.
    "[:find ?x :where (or-join [?x] [?x :d/q ?t] [?x :d/s :k1]) (not [?t :d/n 0])]",
    "[:find ?x ?n :where (or [?x :d/n ?n] (and [?x :d/q ?t] [(+ ?t 9223372036854775807) ?n]))]",
    "[:find ?x :where [?x :d/n ?n] (not (or [?x :d/s :k0] [?x :d/p 1]))]",
    "[:find ?x ?y :where (or [?x :d/q ?y] [?y :d/q ?x]) (or [?y :d/n 0] [?y :d/s :k1])]",
};

TEST(OrStart, RowsThatBindNothingMatchTheReferenceEvaluation) {
  std::mt19937_64 rng(77);
  int failures = 0;
  for (int round = 0; round < 60; ++round) {
    const Db db = random_db(rng);
    for (const std::string& q : kQueries) {
      const RunResult ref = compare_with_reference(db, q, "[]");
      if (::testing::Test::HasFailure()) return;
      if (!ref.ok) ++failures;
    }
  }
  // The overflowing branch fails whenever some entity has a :d/q.
  EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace velmor::querytest
