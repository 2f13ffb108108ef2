// A small persons database shared by the evaluator and runner tests.
#pragma once

#include "query/tests/fixture.h"

namespace velmor::querytest {

// Builds a four-entity database from EDN text and checks tables of queries against it. Each
// people_db() call builds a new Db from the schema and datoms; check_cases then runs each case and
// compares printed text, so expected strings must match the rendering exactly.
inline constexpr const char* kPeopleSchema = R"({
  :person/name   {:type :string :index true}
  :person/age    {:type :long :index true}
  :person/salary {:type :long}
  :person/id     {:type :long :unique :identity}
  :person/tag    {:type :keyword :many true}
  :person/role   {:type :keyword :many true}
  :person/friend {:type :ref :many true}
  :person/parent {:type :ref :many true}
  :person/self   {:type :ref}
  :person/email  {:type :string}
  :person/banned {:type :boolean}
  :person/score  {:type :double}
})";

// Counts and repeats here feed expectations elsewhere: four ages with three distinct values give
// the planner test its estimate of 4 / 3 = 1. Parents form the chain 4, 3, 2, 1.
inline constexpr const char* kPeopleDatoms = R"([
  [1 :person/name "Ivan"] [1 :person/age 42] [1 :person/id 1] [1 :person/salary 500]
  [1 :person/tag :a] [1 :person/tag :b] [1 :person/friend 2] [1 :person/self 1] [1 :person/email "i@x"]
  [2 :person/name "Petr"] [2 :person/age 30] [2 :person/id 2] [2 :person/salary 100]
  [2 :person/banned true] [2 :person/friend 3] [2 :person/parent 1]
  [3 :person/name "Oleg"] [3 :person/age 42] [3 :person/id 3] [3 :person/salary 700]
  [3 :person/role :admin] [3 :person/role :owner] [3 :person/self 2] [3 :person/parent 2]
  [4 :person/name "Ivan"] [4 :person/age 17] [4 :person/salary 100] [4 :person/score 1.5] [4 :person/parent 3]
])";

inline Db people_db() { return DbBuilder(kPeopleSchema).add(kPeopleDatoms).build(); }

// The args text is an EDN vector of the inputs after $: "[40]" binds ?e in ":in $ ?e", "[]" passes
// none.
struct QueryCase {
  const char* query;
  const char* args;
  const char* expected;  // EDN text of the result, or "error: " and the message
};

// Runs every case against `db` and compares the rendered results.
inline void check_cases(const Db& db, std::initializer_list<QueryCase> cases) {
  for (const QueryCase& c : cases) {
    RunResult r = run(db, c.query, c.args);
    // A mismatch is recorded without ending the loop, so later cases still run.
    EXPECT_EQ(r.text, c.expected) << c.query << " with " << c.args;
  }
}

}  // namespace velmor::querytest
