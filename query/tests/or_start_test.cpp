// An or met by rows that bind nothing yet (the first clause of a query, or
// inside a not or or body evaluated from such a row) hands on its branches'
// solutions as they are: results, errors and steps must be those of the
// reference evaluation, under fuel budgets around what each query needs too.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "query/eval.h"
#include "query/tests/fixture.h"

namespace velmor::querytest {
namespace {

constexpr const char* kSchema =
    "{:d/p {:type :ref :many true} :d/q {:type :ref} :d/n {:type :long :index true} :d/s {:type :keyword}}";

Db random_db(std::mt19937_64& rng) {
  DbBuilder b(kSchema);
  const int n = 3 + static_cast<int>(rng() % 9);
  std::string text = "[";
  for (int e = 1; e <= n; ++e) {
    for (int k = static_cast<int>(rng() % 3); k > 0; --k)
      text += "[" + std::to_string(e) + " :d/p " + std::to_string(1 + rng() % n) + "]";
    if (rng() % 3 != 0) text += "[" + std::to_string(e) + " :d/q " + std::to_string(1 + rng() % n) + "]";
    if (rng() % 4 != 0) text += "[" + std::to_string(e) + " :d/n " + std::to_string(rng() % 4) + "]";
    if (rng() % 2 != 0) text += "[" + std::to_string(e) + " :d/s :k" + std::to_string(rng() % 3) + "]";
  }
  text += "]";
  b.add(text);
  return b.build();
}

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

RunResult run_as(bool reference, const Db& db, const std::string& q, QueryOptions o) {
  exec::set_reference_evaluation(reference);
  RunResult r = run(db, q, "[]", std::move(o));
  exec::set_reference_evaluation(false);
  return r;
}

TEST(OrStart, RowsThatBindNothingMatchTheReferenceEvaluation) {
  std::mt19937_64 rng(77);
  int failures = 0;
  for (int round = 0; round < 60; ++round) {
    const Db db = random_db(rng);
    for (const std::string& q : kQueries) {
      const RunResult ref = run_as(true, db, q, {});
      const RunResult opt = run_as(false, db, q, {});
      ASSERT_EQ(opt.text, ref.text) << q;
      ASSERT_EQ(opt.steps, ref.steps) << q;
      if (!ref.ok) ++failures;
      for (uint64_t budget : {ref.steps / 2, ref.steps, ref.steps + 1}) {
        const RunResult rb = run_as(true, db, q, with_fuel(budget));
        const RunResult ob = run_as(false, db, q, with_fuel(budget));
        ASSERT_EQ(ob.text, rb.text) << q << " fuel " << budget;
        ASSERT_EQ(ob.steps, rb.steps) << q << " fuel " << budget;
      }
    }
  }
  // The overflowing branch fails whenever some entity has a :d/q.
  EXPECT_GT(failures, 0);
}

}  // namespace
}  // namespace velmor::querytest
