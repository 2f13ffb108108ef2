// Edge cases of rule definitions, function and predicate clauses, call
// arguments and aggregates, written as tables of EDN text.
#include <gtest/gtest.h>

#include "query/aggregate.h"
#include "query/builtins.h"
#include "query/call.h"
#include "query/parse.h"
#include "query/tests/people.h"

namespace velmor {
namespace {

using namespace querytest;

// The separator goes in only once out holds text, so there is no leading space, and an empty list
// gives "", which render_rule shows as [].
std::string join(const std::vector<std::string>& xs) {
  std::string out;
  for (const std::string& x : xs) out += (out.empty() ? "" : " ") + x;
  return out;
}

// name | required | vars | number of body clauses, or the error.
std::string render_rule(std::string_view text) {
  auto r = parse::parse_rule(testing::edn(text));
  if (!r) return "error: " + r.error().message();
  // The body is shown only as a count of its top-level clauses, so an (or ...) with two branches
  // adds 1, not 2.
  return r->name + " [" + join(r->required) + "] [" + join(r->vars) + "] " + std::to_string(r->body.size());
}

// Variables inside a vector at the start of the head are the required ones and the rest are plain
// vars: (r [?x] ?y) renders as "r [?x] [?y]". A head with no variables, an empty body and the name
// "or" are all accepted. The failing rows pin which check speaks for each malformed shape, down to
// the element named in the message.
TEST(AuditRuleDefinitions, ParseRule) {
  struct C {
    const char* text;
    const char* expected;
  } cases[] = {
      {"[(ancestor ?a ?b) [?a :parent ?b]]", "ancestor [] [?a ?b] 1"},
      {"[(ancestor ?a ?b) [?a :parent ?c] (ancestor ?c ?b)]", "ancestor [] [?a ?b] 2"},
      {"[(r [?x] ?y) [?x :a ?y]]", "r [?x] [?y] 1"},
      {"[(r [?x ?y])]", "r [?x ?y] [] 0"},
      {"((r ?x) [?x :a 1])", "r [] [?x] 1"},
      {"[(r)]", "r [] [] 0"},
      {"[(r ?x)]", "r [] [?x] 0"},
      {"[(or ?x) [?x :a 1]]", "or [] [?x] 1"},
      {"[(r ?x) (or [?x :a 1] [?y :b 2])]", "r [] [?x] 1"},
      {"[(r (?x) ?y)]", "error: query parse error: expected variable, got (?x)"},
      {"[(r [?x 1])]", "error: query parse error: expected variable, got 1"},
      {"[(r ?x _)]", "error: query parse error: expected variable, got _"},
      {"[(r ?x) [?x :a 1] 5]", "error: query parse error: bad clause 5"},
      // A list is a definition too, so a bare head fails on its first element.
      {"(r ?x)", "error: query parse error: rule head must be a list"},
      {"{}", "error: query parse error: rule definition must be a vector"},
      {"[]", "error: query parse error: rule definition requires a head"},
      {"[[r ?x]]", "error: query parse error: rule head must be a list"},
      {"[()]", "error: query parse error: rule head requires a name"},
      {"[(\"r\" ?x)]", "error: query parse error: rule name must be a symbol"},
  };
  for (const C& c : cases) EXPECT_EQ(render_rule(c.text), c.expected) << c.text;
}

// The nesting of the input text decides which error appears. The outermost vector lists the
// inputs, the next is the rule set and the next one definition. The first case is one level short,
// so (r ?x) is itself taken as a definition and its first element r fails as a head. Two
// definitions of one name add up: banned gives 2, score gives 4, and both are returned.
TEST(AuditRuleDefinitions, RuleSetInputs) {
  Db db = people_db();
  // Each case is a query, the vector of its inputs and the expected text. The database source $
  // takes no entry in that vector, while % and the variables take one each, in :in order.
  check_cases(db, {
      {"[:find ?x :in $ % :where (r ?x)]", "[[(r ?x) [?x :person/banned true]]]",
       "error: query parse error: rule head must be a list"},
      {"[:find ?x :in $ % :where (r ?x)]", "[[5]]", "error: query parse error: rule definition must be a vector"},
      {"[:find ?x :in $ % :where (r ?x)]", "[{}]", "error: query parse error: rule set must be a vector"},
      {"[:find ?x :in $ % :where (r ?x)]", "[[[]]]", "error: query parse error: rule definition requires a head"},
      {"[:find ?x :in $ % :where (r ?x)]", "[[[(r ?x) [?x :person/banned true]] [(r ?x) [?x :person/score]]]]",
       "[[2] [4]]"},
      // Body branches binding different variables are not checked in rules.
      {"[:find ?x :in $ % :where (r ?x)]", "[[[(r ?x) (or [?x :person/banned true] [?x :person/score ?s])]]]",
       "[[2] [4]]"},
      // The last rule set wins.
      {"[:find ?x :in $ % % :where (r ?x)]",
       "[[[(r ?x) [?x :person/banned true]]] [[(r ?x) [?x :person/score]]]]", "[[4]]"},
  });
}

// A source named in the call must be declared in :in. A call without one uses $ or, failing that,
// the first source declared, so $hist alone serves, and with no source at all the call fails. An
// entity argument that names nothing counts as lacking the attribute, so its row stays with the
// value unchanged, as -5 does. The last two cases use a constant entity, so the test keeps or
// drops every row alike: the entity with id 1 has an email and empties the result, the one with id
// 2 does not.
TEST(AuditCallArguments, SourcesAndAttributesOfMissing) {
  Db db = people_db();
  check_cases(db, {
      {"[:find ?e :where [?e :person/age] [(missing? $db ?e :person/email)]]", "[]",
       "error: unknown database source $db"},
      {"[:find ?e :in $db :where [$db ?e :person/age] [(missing? $db ?e :person/email)]]", "[]", "[[2] [3] [4]]"},
      {"[:find ?e :in $hist ?e :where [(missing? ?e :person/email)]]", "[2]", "[[2]]"},
      {"[:find ?e :in $hist ?e :where [(missing? ?e :person/email)]]", "[1]", "[]"},
      {"[:find ?e :in ?e :where [(missing? ?e :person/email)]]", "[1]", "error: unknown database source $"},
      // Attribute arguments: ids, #eid ids, idents; variables and other
      // constants fail.
      {"[:find ?e :in $ ?e :where [(missing? $ ?e 110)]]", "[1]", "[]"},
      {"[:find ?e :in $ ?e :where [(missing? $ ?e #eid 110)]]", "[2]", "[[2]]"},
      {"[:find ?e :in $ ?e :where [(missing? $ ?e -1)]]", "[1]", "error: type error: bad attribute argument -1"},
      {"[:find ?e :in $ ?e :where [(missing? $ ?e \"a\")]]", "[1]", "error: type error: bad attribute argument \"a\""},
      {"[:find ?e :in $ ?e ?a :where [(missing? $ ?e ?a)]]", "[1 110]",
       "error: type error: attribute argument must be a constant"},
      {"[:find ?e :in $ ?e :where [(missing? $ ?e :no/attr)]]", "[1]", "error: unknown ident :no/attr"},
      // Entity arguments that name no entity are no error.
      {"[:find ?e :in $ ?e :where [(missing? $ ?e :person/email)]]", "[-5]", "[[-5]]"},
      {"[:find ?e :in $ ?e :where [(missing? $ ?e :person/email)]]", "[\"x\"]", "[[\"x\"]]"},
      {"[:find ?e :in $ ?e :where [(missing? $ _ :person/email)]]", "[1]",
       "error: query parse error: entity argument cannot be _"},
      {"[:find ?e :in $ ?e :where [(missing? $ ?f :person/email)]]", "[1]", "error: unbound variable ?f"},
      {"[:find ?e :where [(missing? $ [:person/id 1] :person/email)] [?e :person/banned]]", "[]", "[]"},
      {"[:find ?e :where [(missing? $ [:person/id 2] :person/email)] [?e :person/banned]]", "[]", "[[2]]"},
  });
}

// For entities 1, 4 and 9, get-else gives the stored ages 42 and 17, then the default 0, as 9 has
// no age. ground takes exactly one constant, and a collection needs a collection binding such as
// [?x ...]. Its inner rows may be vectors or lists, and a row too short for the form is skipped
// without an error: of [1 2] and [3], only the first binds ?n and ?m. Grounding [3 3] answers
// [[3]] because the find result drops repeats.
TEST(AuditFunctionClauses, GetElseAndGround) {
  Db db = people_db();
  check_cases(db, {
      {"[:find ?e ?a :in $ [?e ...] :where [(get-else $ ?e :person/age 0) ?a]]", "[[1 4 9]]",
       "[[1 42] [4 17] [9 0]]"},
      // The default fallback reads the first source when "$" is not bound.
      {"[:find ?a :in $hist ?e :where [(get-else ?e :person/age 0) ?a]]", "[2]", "[[30]]"},
      {"[:find ?a :in $b $a ?e :where [(get-else ?e :person/age 0) ?a]]", "[2]", "[[30]]"},
      {"[:find ?a :in ?e :where [(get-else ?e :person/age 0) ?a]]", "[2]", "error: unknown database source $"},
      {"[:find ?a :in $ ?e :where [(get-else $ ?e ?x 0) ?a]]", "[2]",
       "error: type error: attribute argument must be a constant"},
      {"[:find ?a :in $ ?e :where [(get-else $ _ :person/age 0) ?a]]", "[2]",
       "error: query parse error: entity argument cannot be _"},
      {"[:find ?a :in $ ?e :where [(get-else $ ?e :person/email ?d) ?a]]", "[2]", "error: unbound variable ?d"},
      // A default that is never needed is never examined.
      {"[:find ?a :in $ ?e :where [(get-else $ ?e :person/age nil) ?a]]", "[2]", "[[30]]"},
      // get-else binds only where the stored value agrees with an earlier binding.
      {"[:find ?e :in $ [?e ...] :where [?e :person/age ?a] [(get-else $ ?e :person/age 0) ?a]]", "[[1 2]]",
       "[[1] [2]]"},
      {"[:find ?x :where [(ground [3 3]) [?x ...]]]", "[]", "[[3]]"},
      {"[:find ?x :where [(ground (1 2)) [?x ...]]]", "[]", "[[1] [2]]"},
      {"[:find ?x :where [(ground [1 sym]) [?x ...]]]", "[]", "error: type error: cannot ground sym"},
      {"[:find ?x :where [(ground #{1}) [?x ...]]]", "[]", "error: type error: cannot ground #{1}"},
      {"[:find ?x :where [(ground [1]) ?x]]", "[]", "error: type error: cannot ground [1]"},
      {"[:find ?x :where [(ground 1 2) ?x]]", "[]", "error: arity error: ground takes one constant"},
      {"[:find ?x :where [(ground _) ?x]]", "[]", "error: arity error: ground takes one constant"},
      {"[:find ?x :where [(ground) ?x]]", "[]", "error: arity error: ground takes one constant"},
      {"[:find ?n ?k :where [(ground ([1 :a] (2 :b))) [[?n _]]] [(ground 0) ?k]]", "[]", "[[1 0] [2 0]]"},
      {"[:find ?n :where [(ground [[1 2] [3]]) [[?n ?m]]]]", "[]", "[[1]]"},
  });
}

// Over many rows get-else reads the attribute's datoms grouped by entity:
// each entity's first value in key order (the least of a many attribute),
// or the default.
TEST(AuditFunctionClauses, GetElseOverManyRows) {
  // :t/a gives every entity a row to start from, and :t/m is the many-valued attribute that
  // get-else reads.
  DbBuilder b("{:t/a {:type :long} :t/m {:type :long :many true}}");
  std::string text = "[";
  // The expected text is built beside the data, in ascending entity order, so both come from one
  // loop and cannot drift apart.
  std::string expected = "[";
  for (int e = 1; e <= 2000; ++e) {
    const std::string id = std::to_string(e);
    text += "[" + id + " :t/a 1]";
    // Entity e holds e % 7 values of :t/m, the least of them 3 * e.
    for (int k = e % 7; k > 0; --k) text += "[" + id + " :t/m " + std::to_string(3 * e + k - 1) + "]";
    // Entity 5 is given 19, 18, 17, 16 and 15 in that order, so the expected 15 is the least value
    // and not the first one added. Entity 7 has 7 % 7 = 0 values and expects -1, which no stored
    // value can equal, since the smallest is 3.
    expected += (e > 1 ? " [" : "[") + id + " " + (e % 7 ? std::to_string(3 * e) : "-1") + "]";
  }
  b.add(text + "]");
  const Db db = b.build();
  // The first clause matches all 2000 entities, so get-else is asked about the whole set in one
  // run.
  const RunResult r = run(db, "[:find ?e ?v :where [?e :t/a 1] [(get-else $ ?e :t/m -1) ?v]]");
  EXPECT_EQ(r.text, expected + "]");
}

// get-else hands a sealed stored value on as stored; missing? counts it as
// present; count counts it.
TEST(AuditFunctionClauses, SealedStoredValues) {
  DbBuilder b(kPeopleSchema);
  b.add(kPeopleDatoms);
  // Nothing in this test supplies a key for class 9. Operations that only pass the value along or
  // count it must therefore work, while max, which has to compare it, must fail.
  Value sealed = Value::sealed(Sealed{9, 0, ValueType::Str, SharedBytes(std::string_view("body"))});
  // Added as a ready Datom beside the EDN data, with the attribute id looked up by name through
  // the builder, because the value is built in code.
  b.add(Datom{5, b.attr("person/email"), sealed, tx_entity(1), true});
  Db db = b.build();
  RunResult r = run(db, "[:find ?m :in $ ?e :where [(get-else $ ?e :person/email \"none\") ?m]]", "[5]");
  // Checked first because the next comparison sets two result texts side by side, and two runs
  // failing with the same message would otherwise look like agreement.
  ASSERT_TRUE(r.ok) << r.text;
  // A plain pattern over the same datom gives the reference text, so the test does not depend on
  // how a sealed value is printed.
  EXPECT_EQ(r.text, run(db, "[:find ?m :in $ ?e :where [?e :person/email ?m]]", "[5]").text);
  // Rules out the fallback: the entity holds a value, even if an unreadable one, so the default
  // must not be used.
  EXPECT_NE(r.text, "[[\"none\"]]");
  check_cases(db, {
      {"[:find ?e :in $ ?e :where [(missing? $ ?e :person/email)]]", "[5]", "[]"},
      {"[:find (count ?m) . :where [_ :person/email ?m]]", "[]", "2"},
      {"[:find (max ?m) . :where [_ :person/email ?m]]", "[]",
       "error: protection class 9 is not readable without its key"},
  });
}

// Arguments of an ordinary call may be bound variables or scalar constants; a blank, nil or a
// vector is refused. The str case joins "x", 1 and 2.5 into "x12.5". In the last case a predicate
// has a binding form, so its false result is bound to ?b and the row is kept, where a bare
// predicate clause would have dropped it.
TEST(AuditFunctionClauses, GenericCallArguments) {
  Db db = people_db();
  check_cases(db, {
      {"[:find ?s :in $ ?a :where [(str ?a _) ?s]]", "[\"x\"]",
       "error: query parse error: call arguments cannot be _"},
      {"[:find ?s :in $ ?a :where [(str ?a ?b) ?s]]", "[\"x\"]", "error: unbound variable ?b"},
      {"[:find ?s :in $ ?a :where [(str ?a nil) ?s]]", "[\"x\"]", "error: type error: bad call argument nil"},
      {"[:find ?s :in $ ?a :where [(str ?a [1]) ?s]]", "[\"x\"]", "error: type error: bad call argument [1]"},
      {"[:find ?s :in $ ?a :where [(str ?a 1 2.5) ?s]]", "[\"x\"]", "[[\"x12.5\"]]"},
      // A call reads the first source when "$" is not bound.
      {"[:find ?s :in $z ?a :where [(str ?a 1) ?s]]", "[\"x\"]", "[[\"x1\"]]"},
      {"[:find ?b :in $ ?x :where [(> ?x 1) ?b]]", "[0]", "[[false]]"},
  });
}

// Calls bind_call_result directly, without a query, to pin how many rows each binding form
// appends. Repeats are kept at this level: the collection 1 2 2 gives three rows.
TEST(AuditCallArguments, BindCallResult) {
  using F = BindingForm::Kind;
  auto l = [](int64_t n) { return Value::long_(n); };
  struct C {
    F form;
    // Each target is a column of the row, or kNoVar for a blank. A column named twice must receive
    // equal values: {0, 0} accepts 3 3 and gives no row for 1 2.
    std::vector<VarId> targets;
    CallResult result;
    // An empty {} stands for a column left unset, as a default Value.
    std::vector<std::vector<Value>> rows;  // the rows appended, width 2
  };
  // A blank collection target only asks whether there is an element, so 1 2 gives one unchanged
  // row and an empty collection gives none. A result of the wrong length is no match and no error:
  // three values for two tuple targets append nothing, and the relation row holding only 3 is
  // passed over while its neighbours are kept.
  std::vector<C> cases = {
      {F::Coll, {0}, CallResult::of_coll({l(1), l(2), l(2)}), {{l(1), {}}, {l(2), {}}, {l(2), {}}}},
      {F::Coll, {kNoVar}, CallResult::of_coll({l(1), l(2)}), {{{}, {}}}},
      {F::Coll, {kNoVar}, CallResult::of_coll({}), {}},
      {F::Tuple, {0, 0}, CallResult::of_coll({l(1), l(2)}), {}},
      {F::Tuple, {0, 0}, CallResult::of_coll({l(3), l(3)}), {{l(3), {}}}},
      {F::Tuple, {0, 1}, CallResult::of_coll({l(1), l(2), l(3)}), {}},
      {F::Tuple, {kNoVar, 1}, CallResult::of_coll({l(1), l(2)}), {{{}, l(2)}}},
      {F::Scalar, {1}, CallResult::of_test(false), {{{}, Value::boolean(false)}}},
      {F::Rel, {0, 1}, CallResult::of_rel({{l(1), l(2)}, {l(3)}, {l(4), l(5)}}), {{l(1), l(2)}, {l(4), l(5)}}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const C& c = cases[i];
    Relation out(2);
    // A new row with both columns unset for each case, so a binding from one case cannot constrain
    // the next.
    std::vector<Value> row(2);
    auto r = exec::bind_call_result(row, c.form, c.targets, c.result, out);
    ASSERT_TRUE(r.has_value()) << i;
    // Must stop the test on a mismatch, since the loops below index both row lists by the same k.
    ASSERT_EQ(out.size(), c.rows.size()) << i;
    for (size_t k = 0; k < out.size(); ++k)
      for (size_t j = 0; j < 2; ++j) EXPECT_TRUE(out.row(k)[j] == c.rows[k][j]) << i << " row " << k << " col " << j;
  }
  // Here the kind of result does not suit the form at all, which is an error, unlike a wrong
  // length. The message carries the debug text of the whole result, nested lists included.
  struct Bad {
    F form;
    CallResult result;
    const char* message;
  } bad[] = {
      {F::Rel, CallResult::of_scalar(l(5)), "type error: binding form does not fit result Scalar(Long(5))"},
      {F::Coll, CallResult::of_test(true), "type error: binding form does not fit result Test(true)"},
      {F::Tuple, CallResult::of_rel({{l(1)}}), "type error: binding form does not fit result Rel([[Long(1)]])"},
      {F::Scalar, CallResult::of_coll({l(1), l(2)}),
       "type error: binding form does not fit result Coll([Long(1), Long(2)])"},
  };
  for (const Bad& b : bad) {
    Relation out(2);
    std::vector<Value> row(2);
    // The same two targets serve every case, because the mismatch lies between form and result
    // kind and not in the targets.
    std::vector<VarId> targets = {0, 1};
    auto r = exec::bind_call_result(row, b.form, targets, b.result, out);
    ASSERT_FALSE(r.has_value()) << b.message;
    EXPECT_EQ(r.error().message(), b.message);
    // A failed bind must leave the output relation as it was, with no row appended.
    EXPECT_EQ(out.size(), 0u);
  }
}

// Takes finished Values instead of EDN text, so cases can state exactly which kind they pass, such
// as a Ref, a boolean or -0.0.
std::string apply_values(std::string_view name, std::optional<int64_t> n, std::vector<Value> vs) {
  auto r = aggregate::apply(name, n, vs);
  if (!r) return "error: " + r.error().message();
  // Position follows the numeric kind: 0 single, 1 vector, 2 set.
  static const char* kinds[] = {"single", "vector", "set"};
  std::string out = kinds[static_cast<int>(r->kind)];
  for (const Value& v : r->values) out += " " + value_debug(v);
  return out;
}

// The sign of zero separates two results: sum of -0.0 is 0.0, as adding it to positive zero gives,
// while avg keeps -0.0. For the median, 2 1.0 1 sorts to 1.0 1 2 with Long 1 in the middle, and 2
// 1 1.0 sorts to 1 1.0 2 with Double 1.0 there, so the sort has to be stable.
TEST(AuditAggregates, EdgeCases) {
  auto d = [](double x) { return Value::double_(x); };
  auto l = [](int64_t n) { return Value::long_(n); };
  // One value shared by several cases. Passed twice to count-distinct beside a Long it counts
  // once, giving 2, so equality works on it without a key even though min refuses it.
  Value sealed = Value::sealed(Sealed{9, 0, ValueType::Long, SharedBytes(std::string_view("x"))});
  // Several rows pin which error wins. avg with an n and a sealed value reports the protection
  // class, and only with a readable value does it report the unknown form. count with an n and
  // sample without one report the unknown form even for a sealed value. A negative n fails sample
  // even when there are no values.
  struct C {
    const char* name;
    std::optional<int64_t> n;
    std::vector<Value> values;
    const char* expected;
  } cases[] = {
      // Distinctness is value equality: 0.0 and -0.0 differ, 1 and 1.0 differ.
      {"count-distinct", {}, {d(0.0), d(-0.0), d(0.0)}, "single Long(2)"},
      {"distinct", {}, {l(1), d(1.0)}, "set Long(1) Double(TotalF64(1.0))"},
      {"distinct", {}, {d(1.0), l(1)}, "set Double(TotalF64(1.0)) Long(1)"},
      {"count", {}, {}, "single Long(0)"},
      {"count-distinct", {}, {sealed, sealed, l(1)}, "single Long(2)"},
      {"max", {}, {l(1), d(1.0)}, "single Long(1)"},
      {"max", {}, {}, "error: type error: max of no values"},
      {"variance", {}, {}, "error: type error: variance of no values"},
      {"variance", {}, {l(1), Value::boolean(true)}, "error: type error: aggregate requires numbers"},
      {"variance", {}, {l(5)}, "single Double(TotalF64(0.0))"},
      {"sum", {}, {d(-0.0)}, "single Double(TotalF64(0.0))"},
      {"sum", {}, {l(-9223372036854775807LL - 1), l(-1)}, "error: type error: sum overflowed"},
      {"sum", {}, {l(1), Value::ref(5)}, "error: type error: sum requires numbers"},
      {"avg", {}, {d(-0.0)}, "single Double(TotalF64(-0.0))"},
      // Equal values keep their given order.
      {"median", {}, {l(2), d(1.0), l(1)}, "single Long(1)"},
      {"median", {}, {l(2), l(1), d(1.0)}, "single Double(TotalF64(1.0))"},
      {"median", {}, {l(1), Value::str("a")}, "error: type error: cannot compare Long(1) with Str(\"a\")"},
      {"max", 0, {l(1)}, "vector"},
      {"max", -1, {l(1)}, "error: arity error: (max n ?x) requires a positive count"},
      {"sample", -3, {}, "error: arity error: (sample n ?x) requires a positive count"},
      {"min", 2, {l(3), l(3), l(1), l(2)}, "vector Long(1) Long(2)"},
      {"min", 2, {sealed}, "error: protection class 9 is not readable without its key"},
      {"avg", 3, {sealed}, "error: protection class 9 is not readable without its key"},
      {"avg", 3, {l(1)}, "error: unsupported: unknown aggregate (avg \u2026)"},
      {"Count", {}, {l(1)}, "error: unsupported: unknown aggregate (Count \u2026)"},
      {"sample", {}, {sealed}, "error: unsupported: unknown aggregate (sample \u2026)"},
      {"count", 1, {sealed}, "error: unsupported: unknown aggregate (count \u2026)"},
  };
  // A mismatch prints only the aggregate's name beside the two texts, so rows sharing a name are
  // told apart by their expected text.
  for (const C& c : cases) EXPECT_EQ(apply_values(c.name, c.n, c.values), c.expected) << c.name;
}

}  // namespace
}  // namespace velmor
