#include "query/scan.h"

#include <gtest/gtest.h>

#include <random>

#include "query/tests/people.h"
#include "query/tests/random_db.h"

namespace velmor {
namespace {

using namespace querytest;

struct StepCase {
  const char* query;
  const char* args;
  const char* expected;
  uint64_t steps;  // datoms the scans take: shows which index and prefix ran
};

void check_steps(const Db& db, std::initializer_list<StepCase> cases) {
  for (const StepCase& c : cases) {
    RunResult r = run(db, c.query, c.args);
    EXPECT_EQ(r.text, c.expected) << c.query;
    EXPECT_EQ(r.steps, c.steps) << c.query;
  }
}

TEST(ScanPattern, IndexChoiceShowsInTheStepsTaken) {
  Db db = people_db();
  const uint64_t all = db.stats_counts().total_datoms;
  ASSERT_EQ(all, 30u);  // 29 person datoms and the transaction's instant
  check_steps(db, {
      // AVET under A V for an indexed attribute: only the two matches.
      {"[:find ?e :where [?e :person/age 42]]", "[]", "[[1] [3]]", 2},
      // AEVT under A otherwise: every salary datom, compared one by one.
      {"[:find ?e :where [?e :person/salary 100]]", "[]", "[[2] [4]]", 4},
      // A unique attribute is in AVET too.
      {"[:find ?e :where [?e :person/id 3]]", "[]", "[[3]]", 1},
      // EAVT under E A for a bound entity.
      {"[:find ?n :in $ ?e :where [?e :person/name ?n]]", "[1]", "[[\"Ivan\"]]", 1},
      {"[:find ?t :in $ ?e :where [?e :person/tag ?t]]", "[#eid 1]", "[[:a] [:b]]", 2},
      // EAVT under E alone.
      {"[:find ?a :in $ ?e :where [?e ?a]]", "[2]", "[[100] [101] [103] [104] [105] [106] [108]]", 7},
      // The whole EAVT index.
      {"[:find ?e :where [?e ?a \"Oleg\"]]", "[]", "[[3]]", all},
      // VAET under V for a bound reference value.
      {"[:find ?e ?a :in $ ?v :where [?e ?a ?v]]", "[#eid 2]", "[[1 103] [3 106] [3 110]]", 3},
      // A Long for a ref attribute becomes a Ref: VAET under V A.
      {"[:find ?e :in $ ?f :where [?e :person/friend ?f]]", "[2]", "[[1]]", 1},
      // An entity bound to a text resolves nothing: AEVT under A, no match.
      {"[:find ?n :in $ ?e :where [?e :person/name ?n]]", "[\"x\"]", "[]", 4},
      // A constant that names nothing spends nothing.
      {"[:find ?v :where [:no/such-ident :person/name ?v]]", "[]", "[]", 0},
      {"[:find ?e :where [?e :person/name nil]]", "[]", "[]", 0},
      {"[:find ?e :where [?e :person/friend [1 2 3]]]", "[]", "[]", 0},
      {"[:find ?e :where [?e :person/banned _ _ 1]]", "[]", "[]", 0},
      {"[:find ?e :where [?e -5 ?v]]", "[]", "[]", 0},
      // A lookup ref in the value position names its entity.
      {"[:find ?e :where [?e :person/friend [:person/id 2]]]", "[]", "[[1]]", 1},
      // The same variable twice: bound by the entity, compared at the value.
      {"[:find ?x :where [?x :person/self ?x]]", "[]", "[[1]]", 2},
      {"[:find ?e :where [?e :person/banned _ _ true]]", "[]", "[[2]]", 1},
      {"[:find ?e :where [?e :person/banned _ _ false]]", "[]", "[]", 1},
      {"[:find ?e ?tx :where [?e :person/banned true ?tx]]", "[]", "[[2 4398046511105]]", 1},
      {"[:find ?e :where [?e :person/banned true #tx 1]]", "[]", "[[2]]", 1},
      {"[:find ?e :where [?e :person/banned true #tx 2]]", "[]", "[]", 1},
      {"[:find ?e :where [?e #eid 101 true]]", "[]", "[[2]]", 1},
      // A Double attribute takes a Long constant as a Double.
      {"[:find ?e :where [?e :person/score 1.5]]", "[]", "[[4]]", 1},
  });
}

// A rule body's pattern is scanned once per call, and calls bind different
// variables of it: each scan binds the variables its own row leaves free,
// and compares a variable named twice only where the row leaves it free.
TEST(ScanPattern, EachScanBindsWhatItsRowLeavesFree) {
  Db db = people_db();
  const std::string anc =
      "[[[(anc ?a ?b) [?a :person/parent ?b]] [(anc ?a ?b) [?a :person/parent ?c] (anc ?c ?b)]]]";
  const std::string selfish = "[[[(selfish ?x) [?x :person/self ?x]]]]";
  const std::string self_of = "[[[(self-of ?x ?y) [?x :person/self ?y]]]]";
  check_cases(db, {
      // Entity bound, then value bound, within one run.
      {"[:find ?a ?b :in $ % :where (anc 4 ?b) (anc ?a 1)]", anc.c_str(),
       "[[2 1] [2 2] [2 3] [3 1] [3 2] [3 3] [4 1] [4 2] [4 3]]"},
      {"[:find ?a :in $ % :where (anc ?a 1) (anc 4 ?a)]", anc.c_str(), "[[2] [3]]"},
      // Both free, then both bound.
      {"[:find ?a ?b :in $ % :where (anc ?a ?b) (anc 4 1)]", anc.c_str(),
       "[[2 1] [3 1] [3 2] [4 1] [4 2] [4 3]]"},
      // The repeated variable is compared when free, and fixed when bound.
      {"[:find ?x :in $ % :where (selfish ?x) (selfish 1)]", selfish.c_str(), "[[1]]"},
      {"[:find ?x :in $ % :where (selfish 3) (selfish ?x)]", selfish.c_str(), "[]"},
      {"[:find ?x ?y :in $ % :where (self-of ?x ?x) (self-of 3 ?y)]", self_of.c_str(), "[[1 2]]"},
  });
}

TEST(ScanPattern, Errors) {
  Db db = people_db();
  check_cases(db, {
      {"[:find ?v :where [?e :no/such-attr ?v]]", "[]", "error: unknown ident :no/such-attr"},
      {"[:find ?e :where [?e :person/friend [:no/attr 1]]]", "[]", "error: unknown ident :no/attr"},
      {"[:find ?e :where [$hist ?e :person/name]]", "[]", "error: unknown database source $hist"},
      // Also when no row reaches the pattern.
      {"[:find ?e :in $ [?e ...] :where [$hist ?e :person/name]]", "[[]]", "error: unknown database source $hist"},
      {"[:find ?e :in $h :where [?e :person/name]]", "[]", "error: unknown database source $"},
  });
}

TEST(ScanPattern, FuelAllowsExactlyTheStepsTaken) {
  Db db = people_db();
  // A rule fixpoint spends one unit per extra pass besides the steps; over
  // this acyclic parent graph there is one extra pass.
  struct Case {
    const char* query;
    uint64_t passes;
  } cases[] = {
      {"[:find ?e :where [?e :person/age 42]]", 0},
      {"[:find ?e ?n :where [?e :person/salary ?s] [(> ?s 100)] [?e :person/name ?n]]", 0},
      {"[:find ?e :where [?e :person/name] (not [?e :person/banned true])]", 0},
      {"[:find ?e :where (or [?e :person/role :admin] [?e :person/tag :a])]", 0},
      {"[:find ?a ?b :in $ % :where (anc ?a ?b)]", 1},
      {"[:find ?e ?a ?v :where [?e ?a ?v]]", 0},
  };
  const char* rules =
      "[[[(anc ?a ?b) [?a :person/parent ?b]] [(anc ?a ?b) [?a :person/parent ?c] (anc ?c ?b)]]]";
  for (const Case& c : cases) {
    const char* q = c.query;
    RunResult unbounded = run(db, q, rules);
    ASSERT_TRUE(unbounded.ok) << q << ": " << unbounded.text;
    ASSERT_GT(unbounded.steps, 0u) << q;
    const uint64_t fuel = unbounded.steps + c.passes;
    RunResult exact = run(db, q, rules, with_fuel(fuel));
    EXPECT_EQ(exact.text, unbounded.text) << q;
    EXPECT_EQ(exact.steps, unbounded.steps) << q;
    RunResult short_by_one = run(db, q, rules, with_fuel(fuel - 1));
    EXPECT_EQ(short_by_one.text, "error: query fuel exhausted") << q;
  }
  EXPECT_EQ(run(db, "[:find ?e :where [?e :person/name nil]]", "[]", with_fuel(0)).text, "[]");
}

TEST(ScanPattern, ValuesEqualAndCoercion) {
  using exec::values_equal;
  EXPECT_TRUE(values_equal(Value::long_(7), Value::instant(7)));
  EXPECT_TRUE(values_equal(Value::ref(7), Value::long_(7)));
  EXPECT_FALSE(values_equal(Value::long_(-1), Value::ref(~uint64_t{0})));
  EXPECT_FALSE(values_equal(Value::long_(1), Value::double_(1.0)));
  EXPECT_FALSE(values_equal(Value::instant(5), Value::ref(5)));
  EXPECT_FALSE(values_equal(Value::double_(0.0), Value::double_(-0.0)));
  EXPECT_TRUE(values_equal(Value::double_(std::nan("")), Value::double_(std::nan(""))));

  using exec::coerce_to_attribute_type;
  EXPECT_EQ(coerce_to_attribute_type(Value::long_(-3), ValueType::Ref), Value::long_(-3));
  EXPECT_EQ(coerce_to_attribute_type(Value::long_(-3), ValueType::Double), Value::double_(-3.0));
  EXPECT_EQ(coerce_to_attribute_type(Value::long_(3), ValueType::Ref), Value::ref(3));
  EXPECT_EQ(coerce_to_attribute_type(Value::long_(3), ValueType::Instant), Value::instant(3));
  EXPECT_EQ(coerce_to_attribute_type(Value::double_(3.0), ValueType::Long), Value::double_(3.0));
  EXPECT_EQ(coerce_to_attribute_type(Value::keyword(3), ValueType::Ref), Value::keyword(3));
}

// Values of a protected attribute rest sealed in the indexes, AVET
// included. A plaintext in the key prefix would match none of them, so a
// scan that opens values must compare the opened values instead, whether
// or not the attribute is indexed.
class ProtectedScan : public ::testing::Test {
 protected:
  static constexpr uint64_t kClass = 7;

  void SetUp() override {
    DbBuilder b(R"({:secret/indexed {:type :string :index true}
                    :secret/plain   {:type :string}
                    :secret/hidden  {:type :string}
                    :secret/friend  {:type :ref}})");
    ProtectionClass c;
    c.id = kClass;
    c.key_id = "k7";
    b.schema.classes[kClass] = c;
    ProtectionClass hide = c;
    hide.id = kClass + 1;
    hide.key_id = "k8";
    hide.on_missing_key = OnMissingKey::Hide;
    b.schema.classes[kClass + 1] = hide;
    for (const char* a : {"secret/indexed", "secret/plain", "secret/friend"})
      b.schema.protection[b.attr(a)] = {{1, kClass}};
    b.schema.protection[b.attr("secret/hidden")] = {{1, kClass + 1}};
    std::array<uint8_t, 32> material{};
    material.fill(9);
    keys[{kClass, 0}] = crypto::make_class_key(material);
    auto seal = [&](const char* attr, EntityId e, Value v) {
      auto s = seal_value(b.schema, keys, b.attr(attr), v, b.interner);
      ASSERT_TRUE(s.has_value());
      b.add(Datom{e, b.attr(attr), *s, tx_entity(1), true});
    };
    seal("secret/indexed", 1, Value::str("alpha"));
    seal("secret/indexed", 2, Value::str("beta"));
    seal("secret/plain", 1, Value::str("alpha"));
    seal("secret/plain", 2, Value::str("beta"));
    seal("secret/friend", 1, Value::ref(2));
    // Sealed under a class this reader holds no key for: hidden.
    b.schema.classes[kClass + 1].current_epoch = 0;
    ClassKeys other;
    std::array<uint8_t, 32> m2{};
    m2.fill(3);
    other[{kClass + 1, 0}] = crypto::make_class_key(m2);
    auto h = seal_value(b.schema, other, b.attr("secret/hidden"), Value::str("gamma"), b.interner);
    ASSERT_TRUE(h.has_value());
    b.add(Datom{3, b.attr("secret/hidden"), *h, tx_entity(1), true});
    db = b.build();
    options.unsealer = std::make_shared<Unsealer>(keys);
  }

  ClassKeys keys;
  Db db;
  QueryOptions options;
};

TEST_F(ProtectedScan, PlaintextMatchesSealedValuesWhetherIndexedOrNot) {
  for (const char* q : {"[:find ?e :in $ ?v :where [?e :secret/indexed ?v]]",
                        "[:find ?e :in $ ?v :where [?e :secret/plain ?v]]"}) {
    RunResult r = run(db, q, "[\"beta\"]", options);
    EXPECT_EQ(r.text, "[[2]]") << q;
    EXPECT_EQ(r.steps, 2u) << q;  // both datoms of the attribute, opened one by one
  }
  EXPECT_EQ(run(db, "[:find ?v :in $ ?e :where [?e :secret/indexed ?v]]", "[1]", options).text, "[[\"alpha\"]]");
  EXPECT_EQ(run(db, "[:find ?e :in $ ?e ?v :where [?e :secret/indexed ?v]]", "[1 \"alpha\"]", options).text,
            "[[1]]");
  // A sealed reference is not in VAET; the opened value still matches.
  EXPECT_EQ(run(db, "[:find ?e :in $ ?f :where [?e :secret/friend ?f]]", "[2]", options).text, "[[1]]");
  EXPECT_EQ(run(db, "[:find ?e ?a :in $ ?f :where [?e ?a ?f]]", "[#eid 2]", options).text, "[[1 100]]");
}

TEST_F(ProtectedScan, HiddenDatomsCostFuelAndYieldNothing) {
  RunResult r = run(db, "[:find ?e :where [?e :secret/hidden]]", "[]", options);
  EXPECT_EQ(r.text, "[]");
  EXPECT_EQ(r.steps, 1u);
}

TEST_F(ProtectedScan, RefusingPolicyAndUnauthenticBodiesFail) {
  // The hidden attribute's class refuses instead of hiding.
  DbBuilder b(R"({:secret/code {:type :string}})");
  ProtectionClass c;
  c.id = kClass;
  c.key_id = "k7";
  c.on_missing_key = OnMissingKey::Error;
  b.schema.classes[kClass] = c;
  b.schema.protection[b.attr("secret/code")] = {{1, kClass}};
  auto sealed = seal_value(b.schema, keys, b.attr("secret/code"), Value::str("x"), b.interner);
  ASSERT_TRUE(sealed.has_value());
  b.add(Datom{1, b.attr("secret/code"), *sealed, tx_entity(1), true});
  Sealed altered = sealed->as_sealed();
  std::string body(altered.body.view());
  body[0] = static_cast<char>(body[0] ^ 1);
  altered.body = SharedBytes(body);
  b.add(Datom{2, b.attr("secret/code"), Value::sealed(altered), tx_entity(1), true});
  Db refusing = b.build();

  QueryOptions no_keys;
  no_keys.unsealer = std::make_shared<Unsealer>(ClassKeys{});
  EXPECT_EQ(run(refusing, "[:find ?v :where [?e :secret/code ?v]]", "[]", no_keys).text,
            "error: protection class 7 is not readable without its key");
  EXPECT_EQ(run(refusing, "[:find ?v :where [2 :secret/code ?v]]", "[]", options).text,
            "error: type error: sealed value for class 7 epoch 0 did not authenticate");
  EXPECT_EQ(run(refusing, "[:find ?v :where [1 :secret/code ?v]]", "[]", options).text, "[[\"x\"]]");
}

// Where no value read can be sealed (a constant attribute the schema does
// not protect, or any attribute of a schema that protects none), a scan
// with an unsealer answers, and spends, exactly what it does without one.
TEST_F(ProtectedScan, UnprotectedValuesReadAsWithoutUnsealer) {
  const char* schema = R"({:p/name {:type :string} :p/age {:type :long :index true} :p/friend {:type :ref}
                           :secret/code {:type :string}})";
  const char* data = "[[1 :p/name \"a\"] [2 :p/name \"b\"] [3 :p/name \"c\"] [1 :p/age 40] [2 :p/age 30]"
                     " [3 :p/age 35] [1 :p/friend 2] [3 :p/friend 2]]";
  DbBuilder guarded(schema);
  guarded.add(data);
  guarded.schema.classes[kClass] = db.schema().classes.at(kClass);
  guarded.schema.protection[guarded.attr("secret/code")] = {{1, kClass}};
  auto sealed = seal_value(guarded.schema, keys, guarded.attr("secret/code"), Value::str("x"), guarded.interner);
  ASSERT_TRUE(sealed.has_value());
  guarded.add(Datom{1, guarded.attr("secret/code"), *sealed, tx_entity(1), true});
  const Db some_protected = guarded.build();
  const Db none_protected = DbBuilder(schema).add(data).build();

  const std::vector<std::pair<std::string, std::string>> queries = {
      {"[:find ?e ?a :where [?e :p/age ?a]]", "[]"},
      {"[:find ?a ?e :where [?e :p/age ?a]]", "[]"},
      {"[:find ?e ?n ?a :where [?e :p/name ?n] [?e :p/age ?a]]", "[]"},
      {"[:find ?e :in $ ?f :where [?e :p/friend ?f]]", "[2]"},
      {"[:find ?e :where [?e :p/age 35]]", "[]"},
  };
  for (const Db* d : {&some_protected, &none_protected}) {
    for (const auto& [q, args] : queries) {
      const RunResult plain = run(*d, q, args);
      const RunResult opened = run(*d, q, args, options);
      ASSERT_TRUE(plain.ok) << q << ": " << plain.text;
      EXPECT_EQ(opened.text, plain.text) << q;
      EXPECT_EQ(opened.steps, plain.steps) << q;
    }
  }
  // A schema that protects nothing: any attribute reads as stored.
  const char* any = "[:find ?e ?a ?v :where [?e ?a ?v] [(= ?v 30)]]";
  EXPECT_EQ(run(none_protected, any, "[]", options).text, run(none_protected, any).text);
  // An attribute left open still opens what the schema protects.
  EXPECT_EQ(run(some_protected, "[:find ?v :where [1 ?a ?v] [(= ?v \"x\")]]", "[]", options).text, "[[\"x\"]]");
}

TEST_F(ProtectedScan, WithoutUnsealerValuesAreMatchedAsStored) {
  RunResult r = run(db, "[:find ?e :in $ ?v :where [?e :secret/indexed ?v]]", "[\"beta\"]");
  EXPECT_EQ(r.text, "[]");
  EXPECT_EQ(run(db, "[:find ?v :where [1 :secret/plain ?v]]", "[]").text,
            "[[#velmor/redacted {:class 7, :type :db.type/string}]]");
}

}  // namespace
}  // namespace velmor

namespace velmor {
namespace {

using namespace querytest;

// Many probes of one attribute read its datoms grouped by entity or by
// value; the datoms taken, and so the steps, are those of the prefix walks.
TEST(ScanPattern, GroupedProbesTakeTheSameDatoms) {
  Db db = DbBuilder("{:g/n {:type :string} :g/v {:type :long :many true :index true}}")
              .add("[[1 :g/n \"a\"] [5 :g/n \"b\"] [1099511627776 :g/n \"c\"] [7 :g/n \"d\"]"
                   " [1 :g/v 1] [1 :g/v 2] [5 :g/v 2] [1099511627776 :g/v 3]]")
              .build();
  RunResult by_entity = run(db, "[:find ?e ?v :where [?e :g/n] [?e :g/v ?v]]");
  EXPECT_EQ(by_entity.text, "[[1 1] [1 2] [5 2] [1099511627776 3]]");
  EXPECT_EQ(by_entity.steps, 4u + 4u);
  RunResult by_entity_value = run(db, "[:find ?e :where [?e :g/n] [?e :g/v 2]]");
  EXPECT_EQ(by_entity_value.text, "[[1] [5]]");
  EXPECT_EQ(by_entity_value.steps, 2u + 2u);  // the AVET pattern runs first
  // Inside the body the entity and value are bound: E A V per row.
  RunResult not_value = run(db, "[:find ?e :where [?e :g/n] (not [?e :g/v 2])]");
  EXPECT_EQ(not_value.text, "[[7] [1099511627776]]");
  EXPECT_EQ(not_value.steps, 4u + 2u);
  RunResult by_value = run(db, "[:find ?e :in $ [?v ...] :where [?e :g/v ?v]]", "[[2 3 4]]");
  EXPECT_EQ(by_value.text, "[[1] [5] [1099511627776]]");
  EXPECT_EQ(by_value.steps, 3u);
}

// A query that probes an attribute at a few rows per run is not worth
// grouping the attribute for on its own; run again and again on one value,
// its probes add up until the attribute is grouped (by entity, and by value
// for probes by value). Every run, before and after, takes the same datoms.
TEST(ScanPattern, ProbesOfRepeatedRunsAddUpToGroups) {
  // :g/up refers to ids in a dense range (read by offset once grouped),
  // :g/far to ids spread far apart (read by hash).
  DbBuilder b("{:g/n {:type :string} :g/v {:type :long :index true} :g/up {:type :ref} :g/far {:type :ref}}");
  constexpr int kEntities = 2000;
  for (int e = 1; e <= kEntities; ++e) {
    const std::string id = std::to_string(e);
    b.add("[[" + id + " :g/n \"n" + std::to_string(e % 7) + "\"] [" + id + " :g/v " + std::to_string(e % 500) +
          "] [" + id + " :g/up " + std::to_string(e / 2 + 5) + "] [" + id + " :g/far " +
          std::to_string(e % 300 * 1000003) + "]]");
  }
  const Db db = b.build();
  struct Case {
    const char* query;
    const char* args;
    bool by_value;
    EntityId attr;
  };
  const Case cases[] = {
      {"[:find ?e ?n :in $ [?e ...] :where [?e :g/n ?n]]", "[[3 14 15 92 65 35 89 79 323 846 264 338 327 950]]",
       false, b.attr("g/n")},
      {"[:find ?e :in $ [?v ...] :where [?e :g/v ?v]]", "[[2 7 18 28 182 845 90 45 235 360]]", true,
       b.attr("g/v")},
      // Below, at and above the ends of the range, and inside it.
      {"[:find ?e :in $ [?v ...] :where [?e :g/up ?v]]", "[[0 4 5 6 7 500 1004 1005 1006 99999]]", true,
       b.attr("g/up")},
      {"[:find ?e :in $ [?v ...] :where [?e :g/far ?v]]", "[[0 1 1000003 2000006 299000897 5]]", true,
       b.attr("g/far")},
  };
  for (const Case& c : cases) {
    const RunResult first = run(db, c.query, c.args);
    ASSERT_TRUE(first.ok) << first.text;
    int runs = 1;
    auto grouped = [&] {
      return c.by_value ? exec::probed_value_groups(db, c.attr, 0, false) != nullptr
                        : exec::probed_entity_groups(db, c.attr, 0, false) != nullptr;
    };
    EXPECT_FALSE(grouped()) << c.query;
    for (; runs < 1000 && !grouped(); ++runs) {
      const RunResult again = run(db, c.query, c.args);
      ASSERT_EQ(again.text, first.text) << c.query << " run " << runs;
      ASSERT_EQ(again.steps, first.steps) << c.query << " run " << runs;
    }
    EXPECT_TRUE(grouped()) << c.query;
    EXPECT_GT(runs, 2) << c.query;
    const RunResult from_groups = run(db, c.query, c.args);
    EXPECT_EQ(from_groups.text, first.text) << c.query;
    EXPECT_EQ(from_groups.steps, first.steps) << c.query;
  }
}

// Thousands of rows sorted by a value (?a names before ?e) probe a second
// attribute, too large to stay in cache, in entity order: the rows, the
// datoms taken, and where the fuel runs out are those of probing row by
// row. Entities carry 1-4 values of :t/w (several matches per row), and
// the highest ids none at all (past the end of its groups).
TEST(ScanPattern, ManyProbesOutOfEntityOrderMatchProbingRowByRow) {
  DbBuilder b("{:t/a {:type :long :index true} :t/w {:type :long :many true}}");
  std::mt19937_64 rng(11);
  constexpr int kEntities = 30000;
  std::string text = "[";
  for (int e = 1; e <= kEntities; ++e) {
    const std::string id = std::to_string(e);
    text += "[" + id + " :t/a " + std::to_string(rng() % 700) + "]";
    if (e > kEntities - 300) continue;
    const int values = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < values; ++k) text += "[" + id + " :t/w " + std::to_string(3 * k + rng() % 3) + "]";
  }
  const Db db = b.add(text + "]").build();
  for (const char* q : {"[:find ?a ?e ?w :where [?e :t/a ?a] [?e :t/w ?w]]",
                        "[:find ?a ?e :where [?e :t/a ?a] [?e :t/w 4]]",
                        "[:find (count ?e) :where [?e :t/a ?a] [?e :t/w _]]"}) {
    const RunResult ref = compare_with_reference(db, q, "[]");
    ASSERT_FALSE(::testing::Test::HasFailure()) << q;
    EXPECT_TRUE(ref.ok) << q << ": " << ref.text;
  }
}

// Many rows probing a value under their entities: outside history a row
// matches once when its entity holds the value, found without a look at
// its datoms. Results, steps and fuel stay those of probing row by row:
// for texts read from AVET (holders dense or spread out, more holders than
// the probes are worth, no AVET), for keywords, longs and a long taken to
// a double read from the attribute's groups, and in history, where a
// retracted and asserted again value has several datoms. An or keeps the
// rows whose entity holds a branch's value the same way, beside branches
// that test or bind otherwise.
TEST(ScanPattern, ManyProbesForAValueMatchProbingRowByRow) {
  const char* schema =
      "{:t/a {:type :long :index true} :t/name {:type :string :index true :many true}"
      " :t/tag {:type :string :many true} :t/k {:type :keyword} :t/n {:type :long :many true}"
      " :t/d {:type :double}}";
  const std::vector<std::string> names = {R"("ab")", R"("ab")", R"("ab\u{0}")", R"("abcdefghij")", R"("zz")"};
  for (const uint64_t stride : {uint64_t{1}, uint64_t{1000}}) {
    DbBuilder b(schema);
    std::mt19937_64 rng(12 + stride);
    std::string text = "[";
    for (uint64_t i = 1; i <= 3000; ++i) {
      const std::string id = std::to_string(i * stride + rng() % stride);
      text += "[" + id + " :t/a " + std::to_string(rng() % 50) + "]";
      for (int k = static_cast<int>(rng() % 3); k > 0; --k)
        text += "[" + id + " :t/name " + names[rng() % names.size()] + "]";
      if (rng() % 2 == 0) text += "[" + id + " :t/tag " + names[rng() % names.size()] + "]";
      if (rng() % 3 != 0) text += "[" + id + " :t/k :k" + std::to_string(rng() % 3) + "]";
      for (int k = static_cast<int>(rng() % 3); k > 0; --k) text += "[" + id + " :t/n " + std::to_string(rng() % 5) + "]";
      if (rng() % 2 == 0) text += "[" + id + " :t/d " + std::to_string(rng() % 3) + ".0]";
    }
    b.add(text + "]");
    const Db db = b.build();
    // Transaction 2 retracts some of the texts and asserts others.
    std::vector<Datom> tx;
    for (const Datom& d : b.datoms) {
      if (d.a != b.attr("t/name") || rng() % 4 != 0) continue;
      tx.push_back(Datom{d.e, d.a, d.v, tx_entity(2), false});
      tx.push_back(Datom{d.e, d.a, b.value("t/name", edn(R"("zz")")), tx_entity(2), true});
    }
    const Db later = db.apply_tx(2, 0, tx);
    for (const Db& view : {db, later, later.history()}) {
      // The branches and bodies below probe with every row's entity bound.
      for (const char* q :
           {R"([:find ?a ?e :where [?e :t/a ?a] (or-join [?e] [?e :t/name "ab"] [?e :t/name "zz"])])",
            R"([:find (count ?e) :where [?e :t/a ?a] (not [?e :t/name "zz"])])",
            R"([:find ?e :where [?e :t/a ?a] (or-join [?e] [?e :t/name "missing"] [?e :t/tag "ab"])])",
            R"([:find ?e :where [?e :t/a ?a] [(< ?a 3)] (not-join [?e] [?e :t/name "ab"])])",
            R"([:find ?a ?e :where [?e :t/a ?a] (not [?e :t/tag "zz"])])",
            R"([:find (count ?e) :where [?e :t/a ?a] (not [?e :t/k :k1])])",
            R"([:find ?e :where [?e :t/a ?a] (or-join [?e] [?e :t/n 3] [?e :t/d 2])])",
            R"([:find ?a ?e :where [?e :t/a ?a] (or [?e :t/name "ab"] [?e :t/k :k1] [(< ?a 2)])])",
            R"([:find (count ?e) :where [?e :t/a ?a] (or-join [?a] [?a :t/k :k2] [(< ?a 2)])])"}) {
        compare_with_reference(view, q, "[]");
        ASSERT_FALSE(::testing::Test::HasFailure()) << q << " stride " << stride;
      }
    }
  }
}

}  // namespace
}  // namespace velmor
