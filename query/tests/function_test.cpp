/*
 * Runs tables of queries whose :where holds call clauses and compares the rendered result or error
 * message with an expected string. Each table row gives the query, its EDN argument vector and the
 * expected text, and goes through check_cases with the people_db database. The last two tests call
 * the result binder directly and pass a function provider in the options.
 */
#include <gtest/gtest.h>

#include "query/call.h"
#include "query/tests/people.h"

namespace velmor {
namespace {

using namespace querytest;

// A result bound to a variable that already has a value filters: (+ ?a 1) into ?a keeps no row. An
// unknown name or a bad argument fails once a row reaches the call, so no-such-fn gives an empty
// result for [[]] and an error for [1].
TEST(FunctionClauses, GenericCallsBindTheirResults) {
  Db db = people_db();
  check_cases(db, {
      {"[:find ?a ?b :where [?e :person/age ?a] [(+ ?a 1) ?b]]", "[]", "[[17 18] [30 31] [42 43]]"},
      {"[:find ?a ?b :where [?e :person/age ?a] [(> ?a 20) ?b]]", "[]", "[[17 false] [30 true] [42 true]]"},
      {"[:find ?a :where [?e :person/age ?a] [(> ?a 20) [?b ...]]]", "[]",
       "error: type error: binding form does not fit result Scalar(Bool(false))"},
      {"[:find ?a :where [?e :person/age ?a] [(+ ?a 1) ?a]]", "[]", "[]"},
      {"[:find ?s :in ?a ?b :where [(str ?a ?b) ?s]]", "[\"x\" 2]", "error: unknown database source $"},
      {"[:find ?s :in ?a ?b :where [(str ?a 1 ?b) ?s]]", "[\"x\" 2]", "error: type error: bad call argument 1"},
      // Over no rows a generic call never runs.
      {"[:find ?y :in $ [?x ...] :where [(no-such-fn ?x) ?y]]", "[[]]", "[]"},
      {"[:find ?y :in $ [?x ...] :where [(+ :a 1) ?y]]", "[[]]", "[]"},
      {"[:find ?y :in $ ?x :where [(no-such-fn ?x) ?y]]", "[1]",
       "error: unsupported: unknown function or predicate no-such-fn"},
      {"[:find ?m :in $ ?e :where [(missing? ?e :person/email) ?m]]", "[1]",
       "error: unsupported: unknown function or predicate missing?"},
      // A leading source is an argument like any other outside the special forms.
      {"[:find ?m :in $ ?e :where [(missing? $ ?e :person/email) ?m]]", "[1]", "error: type error: bad call argument $"},
      {"[:find ?e :where [?e :person/age] [(get-else ?e :person/email 0)]]", "[]",
       "error: unsupported: unknown function or predicate get-else"},
  });
}

// The default matters just where the attribute is missing: _ passes for :person/salary, since the
// pattern before it keeps entities that have one, and fails for :person/score, which entities 1 to
// 3 lack. The constant 0 comes back as 0.0, like the stored 1.5, while 0 passed through ?d stays
// 0.
TEST(FunctionClauses, GetElse) {
  Db db = people_db();
  check_cases(db, {
      {"[:find ?e ?m :where [?e :person/age] [(get-else $ ?e :person/email \"none\") ?m]]", "[]",
       "[[1 \"i@x\"] [2 \"none\"] [3 \"none\"] [4 \"none\"]]"},
      {"[:find ?e ?s :where [?e :person/age] [(get-else $ ?e :person/score 0) ?s]]", "[]",
       "[[1 0.0] [2 0.0] [3 0.0] [4 1.5]]"},
      {"[:find ?e ?s :in $ ?d :where [?e :person/age] [(get-else ?e :person/score ?d) ?s]]", "[0]",
       "[[1 0] [2 0] [3 0] [4 1.5]]"},
      {"[:find ?e ?s :where [?e :person/salary] [(get-else $ ?e :person/salary _) ?s]]", "[]",
       "[[1 500] [2 100] [3 700] [4 100]]"},
      {"[:find ?e ?s :where [?e :person/age] [(get-else $ ?e :person/score _) ?s]]", "[]",
       "error: query parse error: get-else default cannot be _"},
      {"[:find ?e ?s :where [?e :person/age] [(get-else $ ?e :person/score nil) ?s]]", "[]",
       "error: type error: bad get-else default nil"},
      {"[:find ?e ?s :where [?e :person/age] [(get-else $ ?e :person/score) ?s]]", "[]",
       "error: arity error: get-else takes a source, entity, attribute, and default"},
      {"[:find ?e ?s :where [?e :person/age] [(get-else $x ?e :person/score 0) ?s]]", "[]",
       "error: unknown database source $x"},
  });
}

// Repeated values collapse, [?x ?x] accepts [3 3] but not [1 2], and three values for two targets
// give no rows instead of an error. An empty collection removes the row even when its target is _.
// Unlike a generic call, (ground ?x) is rejected even over no rows.
TEST(FunctionClauses, Ground) {
  Db db = people_db();
  check_cases(db, {
      {"[:find ?x :where [(ground [1 2 3]) [?x ...]]]", "[]", "[[1] [2] [3]]"},
      {"[:find ?a ?b :where [(ground [1 2]) [?a ?b]]]", "[]", "[[1 2]]"},
      {"[:find ?n ?k :where [(ground [[1 :a] [2 :b]]) [[?n ?k]]]]", "[]", "[[1 :a] [2 :b]]"},
      {"[:find ?a :where [(ground [1 2]) [[?a ?b]]]]", "[]", "error: type error: ground relation requires tuples"},
      {"[:find ?x :where [(ground 5) [?x ...]]]", "[]", "error: type error: cannot ground 5"},
      {"[:find ?x :where [(ground nil) ?x]]", "[]", "error: type error: cannot ground nil"},
      {"[:find ?x :where [(ground [1 nil]) [?x ...]]]", "[]", "error: type error: cannot ground nil"},
      {"[:find ?k :where [(ground :admin) ?k]]", "[]", "[[:admin]]"},
      {"[:find ?k :where [(ground :not-interned) ?k]]", "[]", "[[#kw -1]]"},
      {"[:find ?y :in $ [?x ...] :where [(ground ?x) ?y]]", "[[]]", "error: arity error: ground takes one constant"},
      {"[:find ?y :in ?z :where [(ground 1) ?y]]", "[0]", "error: unknown database source $"},
      {"[:find ?x :where [(ground [1 1 2]) [?x ...]]]", "[]", "[[1] [2]]"},
      {"[:find ?x :where [(ground [1 2]) [?x ?x]]]", "[]", "[]"},
      {"[:find ?x :where [(ground [3 3]) [?x ?x]]]", "[]", "[[3]]"},
      {"[:find ?a :where [(ground [1 2 3]) [?a ?b]]]", "[]", "[]"},
      {"[:find ?a :where [(ground [1 2]) [_ ...]] [(ground 7) ?a]]", "[]", "[[7]]"},
      {"[:find ?a :where [(ground []) [_ ...]] [(ground 7) ?a]]", "[]", "[]"},
      {"[:find ?a :where [(ground 5) [[?a ?b]]]]", "[]", "error: type error: cannot ground 5"},
  });
}

TEST(FunctionClauses, ResultThatDoesNotFitTheForm) {
  Relation out(1);
  std::vector<Value> row(1);
  // The row has one slot, index 0, so the second target must be kNoVar and not another index.
  std::vector<VarId> targets = {0, kNoVar};
  auto r = exec::bind_call_result(row, BindingForm::Kind::Rel, targets, CallResult::of_scalar(Value::long_(5)), out);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "type error: binding form does not fit result Scalar(Long(5))");
  // The mismatch message above embeds this debug text, so a format change shows up in query errors
  // too.
  EXPECT_EQ(CallResult::of_rel({{Value::long_(1), Value::long_(2)}}).debug(), "Rel([[Long(1), Long(2)]])");
  EXPECT_EQ(CallResult::of_scalar(Value::ref(7)).debug(), "Scalar(Ref(EntityId(7)))");
}

class RecordingProvider : public FunctionProvider {
 public:
  std::optional<QueryResult<CallResult>> call(std::string_view name, std::span<const Value> args) override {
    // An empty optional says the name is not handled here, which differs from a QueryResult
    // holding an error. Calls to twice must pass a long first.
    if (name != "twice") return std::nullopt;
    return CallResult::of_scalar(Value::long_(args[0].as_long() * 2));
  }
};

TEST(FunctionClauses, ProviderAnswersNamesThatAreNotBuiltins) {
  Db db = people_db();
  QueryOptions options;
  options.functions = std::make_shared<RecordingProvider>();
  EXPECT_EQ(run(db, "[:find ?b :in $ ?a :where [(twice ?a) ?b]]", "[21]", options).text, "[[42]]");
  // The provider declines thrice, and the query reports the same error as an unknown name without
  // a provider.
  EXPECT_EQ(run(db, "[:find ?b :in $ ?a :where [(thrice ?a) ?b]]", "[21]", options).text,
            "error: unsupported: unknown function or predicate thrice");
}

}  // namespace
}  // namespace velmor
