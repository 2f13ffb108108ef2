// Random small databases for the tests that compare the evaluator with its
// reference evaluation: a few entities with ref, many-ref, indexed long and
// keyword attributes, drawn from the caller's generator.
#pragma once

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "query/eval.h"
#include "query/tests/fixture.h"

namespace velmor::querytest {

inline constexpr const char* kRandomDbSchema =
    "{:d/p {:type :ref :many true} :d/q {:type :ref} :d/n {:type :long :index true} :d/s {:type :keyword}}";

inline Db random_db(std::mt19937_64& rng) {
  DbBuilder b(kRandomDbSchema);
  const int n = 3 + static_cast<int>(rng() % 9);
  std::string text = "[";
  for (int e = 1; e <= n; ++e) {
    const int edges = static_cast<int>(rng() % 3);
    for (int k = 0; k < edges; ++k) text += "[" + std::to_string(e) + " :d/p " + std::to_string(1 + rng() % n) + "]";
    if (rng() % 3 != 0) text += "[" + std::to_string(e) + " :d/q " + std::to_string(1 + rng() % n) + "]";
    if (rng() % 4 != 0) text += "[" + std::to_string(e) + " :d/n " + std::to_string(rng() % 4) + "]";
    if (rng() % 2 != 0) text += "[" + std::to_string(e) + " :d/s :k" + std::to_string(rng() % 3) + "]";
  }
  text += "]";
  b.add(text);
  return b.build();
}

// Runs the query with the evaluator's shortcuts (reference = false) or with
// the reference evaluation.
inline RunResult run_as(bool reference, const Db& db, const std::string& q, const std::string& args,
                        QueryOptions o) {
  exec::set_reference_evaluation(reference);
  RunResult r = run(db, q, args, std::move(o));
  exec::set_reference_evaluation(false);
  return r;
}

// Runs the query both ways, then under fuel budgets around what it needs:
// results, errors and steps must agree each time. Returns the reference
// run; check HasFatalFailure() after the call.
inline RunResult compare_with_reference(const Db& db, const std::string& q, const std::string& args) {
  const RunResult ref = run_as(true, db, q, args, {});
  const RunResult opt = run_as(false, db, q, args, {});
  EXPECT_EQ(opt.text, ref.text) << q;
  EXPECT_EQ(opt.steps, ref.steps) << q;
  if (opt.text != ref.text || opt.steps != ref.steps) return ref;
  for (uint64_t budget : {ref.steps / 2, ref.steps, ref.steps + 1, ref.steps + 3}) {
    const RunResult rb = run_as(true, db, q, args, with_fuel(budget));
    const RunResult ob = run_as(false, db, q, args, with_fuel(budget));
    EXPECT_EQ(ob.text, rb.text) << q << " fuel " << budget;
    EXPECT_EQ(ob.steps, rb.steps) << q << " fuel " << budget;
    if (ob.text != rb.text || ob.steps != rb.steps) return ref;
  }
  return ref;
}

}  // namespace velmor::querytest
