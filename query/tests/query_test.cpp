/*
 * Runs queries written as text against a small people database and compares the printed result, or
 * the printed error, with an expected string. The table tests give check_cases rows of three
 * texts: the query, a vector of its inputs without the database, and the expected output. One test
 * builds the input list by hand and calls run_query itself, so that it can choose where the
 * database stands. The expected strings fix row order, number printing and message wording, so a
 * change to people_db or to any of these shows up here.
 */
#include "query/query.h"

#include <gtest/gtest.h>

#include "query/tests/people.h"

namespace velmor {
namespace {

using namespace querytest;

// Covers how the :in forms (scalar, tuple, collection, relation and rule set) bind their inputs,
// and which error a misfit gives.
TEST(RunQuery, InputsAndTheirErrors) {
  Db db = people_db();
  // The database counts as an input, so `$ ?x` with no further value is "takes 2 inputs, got 1". A
  // list serves as a collection, a tuple or a relation row just as a vector does, but a set is
  // refused as a collection, and only a vector is read as a lookup ref. An empty collection gives
  // [] for the relation and collection finds, and nil for the single-tuple and scalar finds. With
  // `[nil {}]` both inputs are bad, and the error of the first is expected.
  check_cases(db, {
      {"[:find ?x :in $ ?x]", "[]", "error: arity error: query takes 2 inputs, got 1"},
      {"[:find ?x :in $ ?x]", "[5]", "[[5]]"},
      {"[:find ?x :in $ [?x ...]]", "[[]]", "[]"},
      {"[:find [?x ...] :in $ [?x ...]]", "[[]]", "[]"},
      {"[:find [?x] :in $ [?x ...]]", "[[]]", "nil"},
      {"[:find ?x . :in $ [?x ...]]", "[[]]", "nil"},
      {"[:find ?x :in $ [?x ...]]", "[(3 1)]", "[[1] [3]]"},
      {"[:find ?x ?y :in $ [?x ?y]]", "[(1 2)]", "[[1 2]]"},
      {"[:find ?x ?y :in $ [[?x ?y]]]", "[([1 2] (3 4))]", "[[1 2] [3 4]]"},
      {"[:find ?x :in $ ?x]", "[(:person/id 1)]", "error: type error: cannot convert input (:person/id 1)"},
      {"[:find ?n :in $ ?e :where [?e :person/name ?n]]", "[[:person/id 3]]", "[[\"Oleg\"]]"},
      {"[:find ?x :in $ ?x]", "[[:no/attr 1]]", "error: unknown ident :no/attr"},
      {"[:find ?x :in $ ?x]", "[[:person/id 99]]", "error: type error: lookup ref [:person/id 99] did not resolve"},
      {"[:find ?x :in $ ?x]", "[[:person/id nil]]", "error: type error: bad lookup ref value nil"},
      {"[:find ?x :in $ ?x]", "[nil]", "error: type error: cannot convert input nil"},
      {"[:find ?x :in $ [?x ?y]]", "[5]", "error: type error: tuple input requires a vector, got 5"},
      {"[:find ?x :in $ [?x ?y]]", "[[1]]", "error: arity error: tuple input arity mismatch"},
      {"[:find ?x :in $ [?x ...]]", "[#{1}]", "error: type error: collection input requires a vector, got #{1}"},
      {"[:find ?x :in $ [[?x ?y]]]", "[5]", "error: type error: relation input requires a vector, got 5"},
      {"[:find ?x :in $ [[?x ?y]]]", "[[5]]", "error: type error: relation input requires tuples"},
      {"[:find ?x :in $ [[?x ?y]]]", "[[[5]]]", "error: arity error: relation input arity mismatch"},
      {"[:find ?x :in $ % ?x]", "[{} 1]", "error: query parse error: rule set must be a vector"},
      {"[:find ?x :in $ ?x %]", "[nil {}]", "error: type error: cannot convert input nil"},
      {"[:find ?x :in $ % ?x]", "[([(r ?x) [?x :person/name]]) 1]", "[[1]]"},
      // A later binding of the same variable replaces the earlier one.
      {"[:find ?x :in $ ?x ?x]", "[1 2]", "[[2]]"},
  });
}

// Checks inputs whose count is right but whose kind is not, then the debug texts such errors are
// built from.
TEST(RunQuery, InputsOfTheWrongKind) {
  Db db = people_db();
  auto q = parse::parse_query(edn("[:find ?x :in $ ?x]"));
  ASSERT_TRUE(q.has_value());
  // Two inputs for two specifications, so the arity check passes. Both are misplaced, and the
  // message must name the first pair, `$` with the long 5.
  std::vector<QueryInput> swapped = {QueryInput::edn(Edn::long_(5)), QueryInput::db(db)};
  auto r = run_query(*q, swapped, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "type error: input does not fit :in specification Db(\"$\"): Edn(Long(5))");
  // Here the first database fits `$`, so the error has to come from the second position, where
  // `?x` wants a value.
  std::vector<QueryInput> two_dbs = {QueryInput::db(db), QueryInput::db(db)};
  r = run_query(*q, two_dbs, {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "type error: input does not fit :in specification Scalar(\"?x\"): Db(Db { basis_t: 1, view: Current, .. })");
  EXPECT_EQ(in_binding_debug(InBinding{InBinding::Kind::Tuple, {}, {"?a", "?b"}}), "Tuple([\"?a\", \"?b\"])");
  // A rule set binding carries no name or variables, so it prints as a bare word without
  // parentheses.
  EXPECT_EQ(in_binding_debug(InBinding{InBinding::Kind::Rules, {}, {}}), "Rules");
  // One nested value covers several EDN kinds at once: a map prints as a list of key and value
  // pairs, and a keyword shows its namespace as optional.
  EXPECT_EQ(edn_debug(edn("[:a/b \"x\" (s) {1 2.5}]")),
            "Vector([Keyword(Keyword { namespace: Some(\"a\"), name: \"b\" }), Str(\"x\"), List([Symbol(\"s\")]), "
            "Map([(Long(1), Double(TotalF64(2.5)))])])");
}

// Covers the step from the tuples found to the printed rows: which columns are kept, when rows
// merge, how they sort and what shape :find gives them.
TEST(RunQuery, ProjectionAndShapes) {
  Db db = people_db();
  // Rows are distinct over the :find and :with variables together, so two entities named Ivan give
  // one row, or two once `:with ?e` keeps them apart; the :with column itself is not printed. The
  // same rule drives the counts: Ivan reaches 4 because each of his two entities contributes an
  // age and a salary. An empty find tuple gives [], not nil. With no database in :in, a bound
  // value leads to the unknown source error, yet an empty collection still gives [].
  check_cases(db, {
      {"[:find ?n :where [?e :person/name ?n]]", "[]", "[[\"Ivan\"] [\"Oleg\"] [\"Petr\"]]"},
      {"[:find ?n :with ?e :where [?e :person/name ?n]]", "[]", "[[\"Ivan\"] [\"Ivan\"] [\"Oleg\"] [\"Petr\"]]"},
      {"[:find [?n ...] :where [?e :person/name ?n]]", "[]", "[\"Ivan\" \"Oleg\" \"Petr\"]"},
      {"[:find [?e ?n] :where [?e :person/name ?n]]", "[]", "[1 \"Ivan\"]"},
      {"[:find ?n . :where [?e :person/name ?n]]", "[]", "\"Ivan\""},
      {"[:find [] :where [?e :person/name ?n]]", "[]", "[]"},
      {"[:find ?t :where [1 :person/tag ?t]]", "[]", "[[:a] [:b]]"},
      // A Ref and a Long of one number are two tuples and two equal rows.
      {"[:find ?x :in $ [?x ...]]", "[[2 #eid 2]]", "[[2] [2]]"},
      // EDN order: all Longs before all Doubles.
      {"[:find ?x :in $ [?x ...]]", "[[2.5 3 1.0]]", "[[3] [1.0] [2.5]]"},
      {"[:find ?x ?y :in $ [?x ...] ?y]", "[[#inst 5 \"s\"] :a]", "[[\"s\" :a] [#inst 5 :a]]"},
      {"[:find ?y :in $ ?y]", "[:unknown]", "[[#kw -1]]"},
      {"[:find ?x :in ?x]", "[1]", "error: unknown database source $"},
      {"[:find ?x :in [?x ...]]", "[[]]", "[]"},
      {"[:find ?x :in $a [?x ...]]", "[[1]]", "[[1]]"},
      {"[:find ?x :where [(> ?x 1)]]", "[]", "error: unbound variable ?x"},
      // Find variables in and out of their storage order, with variables
      // left out whose dropping makes rows equal, and a hidden row column.
      {"[:find ?a ?n :where [?e :person/age ?a] [?e :person/name ?n]]", "[]",
       "[[17 \"Ivan\"] [30 \"Petr\"] [42 \"Ivan\"] [42 \"Oleg\"]]"},
      {"[:find ?n ?a :where [?e :person/age ?a] [?e :person/name ?n]]", "[]",
       "[[\"Ivan\" 17] [\"Ivan\" 42] [\"Oleg\" 42] [\"Petr\" 30]]"},
      // A variable named twice is read twice.
      {"[:find ?n ?a ?n :where [?e :person/age ?a] [?e :person/name ?n]]", "[]",
       "[[\"Ivan\" 17 \"Ivan\"] [\"Ivan\" 42 \"Ivan\"] [\"Oleg\" 42 \"Oleg\"] [\"Petr\" 30 \"Petr\"]]"},
      {"[:find ?n :with ?n :where [?e :person/age ?a] [?e :person/name ?n]]", "[]",
       "[[\"Ivan\"] [\"Oleg\"] [\"Petr\"]]"},
      {"[:find ?n :where [?e :person/salary 100] [?e :person/name ?n]]", "[]", "[[\"Ivan\"] [\"Petr\"]]"},
      {"[:find (count ?n) :where (or [?e :person/age 42] [?e :person/salary 100]) [?e :person/name ?n]]", "[]",
       "[[3]]"},
      {"[:find ?n (count ?e) :with ?a :where (or [?e :person/age ?a] [?e :person/salary ?a]) [?e :person/name ?n]]",
       "[]", "[[\"Ivan\" 4] [\"Oleg\" 2] [\"Petr\" 2]]"},
      {"[:find ?a :where [?e :person/name ?n] (not [?e :person/age 42]) [?e :person/age ?a]]", "[]", "[[17] [30]]"},
  });
}

// Covers grouping by the plain find variables, the aggregates themselves, and pulls on entity ids.
TEST(RunQuery, AggregatesAndPulls) {
  Db db = people_db();
  // No matching tuple means no group, so counting age 999 gives [] and not [[0]]. Aggregates work
  // on distinct tuples: salary 100 belongs to both an Ivan and Petr but enters once, so 100, 500
  // and 700 sum to 1300. `(min 2 ?a)` gives a vector even when a group has one value, as in [30],
  // while `(min ?a)` gives the bare value. Rows sort by their columns as printed, so a leading
  // count decides first. A pull accepts 0 as an entity but refuses -1 and a string; with nothing
  // stored there, `[*]` still shows :db/id and a named attribute gives nil.
  check_cases(db, {
      {"[:find (count ?e) :where [?e :person/age 999]]", "[]", "[]"},
      {"[:find (count ?e) :where [?e :person/age]]", "[]", "[[4]]"},
      {"[:find ?a (count ?e) :where [?e :person/age ?a]]", "[]", "[[17 1] [30 1] [42 2]]"},
      // One variable shown, counted and taken the most of.
      {"[:find ?n (count ?n) (max ?n) (min ?a) :where [?e :person/age ?a] [?e :person/name ?n]]", "[]",
       "[[\"Ivan\" 2 \"Ivan\" 17] [\"Oleg\" 1 \"Oleg\" 42] [\"Petr\" 1 \"Petr\" 30]]"},
      {"[:find (count ?e) ?a :where [?e :person/age ?a]]", "[]", "[[1 17] [1 30] [2 42]]"},
      // Groups keyed by a text after the aggregates.
      {"[:find (count ?e) ?n :where [?e :person/name ?n]]", "[]", "[[1 \"Oleg\"] [1 \"Petr\"] [2 \"Ivan\"]]"},
      {"[:find (count ?e) (max ?a) (min 2 ?a) ?n :where [?e :person/name ?n] [?e :person/age ?a]]", "[]",
       "[[1 30 [30] \"Petr\"] [1 42 [42] \"Oleg\"] [2 42 [17 42] \"Ivan\"]]"},
      {"[:find ?n (count ?a) :where [?e :person/name ?n] [?e :person/age ?a]]", "[]",
       "[[\"Ivan\" 2] [\"Oleg\" 1] [\"Petr\" 1]]"},
      // Distinct tuples: one 42 among Ivan's ages without :with, two with it.
      {"[:find (count ?a) :where [?e :person/age ?a]]", "[]", "[[3]]"},
      {"[:find (count ?a) :with ?e :where [?e :person/age ?a]]", "[]", "[[4]]"},
      {"[:find (distinct ?a) :where [?e :person/age ?a]]", "[]", "[[#{17 30 42}]]"},
      {"[:find (min 2 ?a) (max 2 ?a) (sample 2 ?a) :where [?e :person/age ?a]]", "[]",
       "[[[17 30] [30 42] [17 30]]]"},
      {"[:find (sum ?s) (avg ?s) (median ?s) :where [?e :person/salary ?s]]", "[]", "[[1300 433.3333333333333 500]]"},
      {"[:find (frobnicate ?s) :where [?e :person/salary ?s]]", "[]",
       "error: unsupported: unknown aggregate (frobnicate \u2026)"},
      {"[:find (pull ?e [:person/name]) :in $ ?e]", "[1]", "[[{:person/name \"Ivan\"}]]"},
      {"[:find (pull ?e [:person/name]) :in $ ?e]", "[-1]", "error: type error: pull requires an entity-valued variable"},
      {"[:find (pull ?e [*]) :in $ ?e]", "[0]", "[[{:db/id 0}]]"},
      {"[:find (pull ?e [:person/name]) :in $ ?e]", "[0]", "[[nil]]"},
      {"[:find (pull ?e [:person/name]) :in $ ?e]", "[\"x\"]", "error: type error: pull requires an entity-valued variable"},
  });
}

}  // namespace
}  // namespace velmor
