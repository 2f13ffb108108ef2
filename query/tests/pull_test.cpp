#include "query/pull.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>

#include "query/eval.h"
#include "query/scan.h"
#include "query/tests/fixture.h"
#include "query/tests/people.h"

namespace velmor {
namespace {

using namespace querytest;

// Collections and tags on the deepest path of v.
int nesting_of(const Edn& v) {
  int deepest = 0;
  for (const Edn& x : v.items()) deepest = std::max(deepest, nesting_of(x));
  for (const auto& [k, x] : v.pairs()) deepest = std::max({deepest, nesting_of(k), nesting_of(x)});
  if (v.is(EdnKind::Tagged)) deepest = nesting_of(v.tagged_value());
  bool container = v.is(EdnKind::List) || v.is(EdnKind::Vector) || v.is(EdnKind::Set) || v.is(EdnKind::Map) ||
                   v.is(EdnKind::Tagged);
  return deepest + (container ? 1 : 0);
}

std::string render(const QueryResult<Edn>& r) { return r ? r->to_string() : "error: " + r.error().message(); }

// 1 -> 2 -> 3 -> 1 by :a/friend (a cycle); 1 owns component 5, which owns
// 6; 2 and 3 have :a/parent 1; 7 holds 1500 values of :a/many.
class Pull : public ::testing::Test {
 protected:
  void SetUp() override {
    DbBuilder b(R"({:a/name {:type :string}
                    :a/tag {:type :keyword :many true}
                    :a/friend {:type :ref :many true}
                    :a/best {:type :ref}
                    :a/part {:type :ref :component true}
                    :a/parent {:type :ref}
                    :a/many {:type :long :many true}
                    :a/loop {:type :ref :component true}})");
    b.add(R"([[1 :a/name "one"] [1 :a/friend 2] [1 :a/best 2] [1 :a/part 5] [1 :a/tag :x]
              [2 :a/name "two"] [2 :a/friend 3] [2 :a/parent 1] [2 :a/best 3]
              [3 :a/name "three"] [3 :a/friend 1] [3 :a/parent 1] [3 :a/best 4]
              [4 :a/name "four"]
              [5 :a/name "five"] [5 :a/part 6]
              [6 :a/name "six"]
              [8 :a/loop 9] [9 :a/loop 8] [9 :a/name "nine"]])");
    for (int i = 0; i < 1500; ++i) b.add(Datom{7, b.attr("a/many"), Value::long_(i), tx_entity(1), true});
    db = b.build();
  }

  std::string pull(std::string_view pattern, EntityId e) { return render(pull::pull(db, edn(pattern), e, nullptr)); }

  struct PullCase {
    const char* pattern;
    EntityId e;
    const char* expected;
  };
  void check(std::initializer_list<PullCase> cases) {
    for (const PullCase& c : cases) EXPECT_EQ(pull(c.pattern, c.e), c.expected) << c.pattern << " on " << c.e;
  }

  size_t count_of_many(std::string_view pattern) {
    auto r = pull::pull(db, edn(pattern), 7, nullptr);
    if (!r || r->is_nil()) return 0;
    return r->pairs()[0].second.items().size();
  }

  Db db;
};


// A pattern reads an entity's attributes only as far as its last forward
// one: attributes before, after and between them, and patterns with no
// forward attribute at all (an id, a reverse name), give what the whole
// entity gives.
TEST_F(Pull, PatternsSeeTheAttributesTheyNameWhereverTheyLie) {
  check({
      {"[:a/name]", 1, "{:a/name \"one\"}"},
      {"[:a/best :a/name]", 2, "{:a/best {:db/id 3}, :a/name \"two\"}"},
      {"[:a/parent :a/tag]", 1, "{:a/tag [:x]}"},
      {"[:a/loop :a/name]", 9, "{:a/loop {:a/loop {:db/id 9}, :db/id 8}, :a/name \"nine\"}"},
      {"[{:a/friend [:db/id]}]", 1, "{:a/friend [{:db/id 2}]}"},
      {"[{:a/_parent [:a/name]}]", 1, "{:a/_parent [{:a/name \"two\"} {:a/name \"three\"}]}"},
      {"[{:a/friend [:a/_friend]}]", 1, "{:a/friend [{:a/_friend [{:db/id 1}]}]}"},
      {"[{:a/part [:a/part]} :a/name]", 1, "{:a/name \"one\", :a/part {:a/part {:a/name \"six\", :db/id 6}}}"},
  });
}

TEST_F(Pull, AttributesIdsAndWildcard) {
  check({
            {"[*]", 4, "{:a/name \"four\", :db/id 4}"},
            {"[*]", 40, "{:db/id 40}"},
            {"[:a/name]", 40, "nil"},
            {"[:db/id]", 40, "{:db/id 40}"},
            {"(:a/name)", 1, "{:a/name \"one\"}"},
            {"[:a/name :a/name]", 1, "{:a/name \"one\"}"},
            {"[:a/tag]", 1, "{:a/tag [:x]}"},
            {"[:a/best]", 1, "{:a/best {:db/id 2}}"},
            // The wildcard leaves an attribute named by a forward spec to that spec.
            {"[* [:a/name :as :n]]", 4, "{:n \"four\", :db/id 4}"},
            {"[[:a/name :as :n] *]", 6, "{:n \"six\", :db/id 6}"},
            // Reverse specs are not forward specs: the wildcard still shows :a/part.
            {"[* :a/_part]", 6, "{:a/_part {:db/id 5}, :a/name \"six\", :db/id 6}"},
            // The first entry added wins among equal keys; :db/id is added first.
            {"[[:a/name :as :x] [:a/tag :as :x]]", 1, "{:x \"one\"}"},
            {"[[:a/tag :as :x] [:a/name :as :x]]", 1, "{:x [:x]}"},
            {"[:db/id [:a/name :as :db/id]]", 1, "{:db/id 1}"},
            {"[* [:a/name :as :db/id]]", 4, "{:db/id 4}"},
            {"[[:a/name :as \"n\"]]", 1, "{\"n\" \"one\"}"},
            {"[[:a/name :as [1 {:k 2}]]]", 1, "{[1 {:k 2}] \"one\"}"},
            {"[[:a/name :x/as :k]]", 1, "{:k \"one\"}"},
            {"[[:a/name :as :k :as :j]]", 1, "{:j \"one\"}"},
            {"[[:a/parent :default 0]]", 1, "{:a/parent 0}"},
            {"[[:a/parent :default {:none [nil]}]]", 1, "{:a/parent {:none [nil]}}"},
            {"[[:a/parent :default 0 :as :p]]", 2, "{:p {:db/id 1}}"},
  });
}

TEST_F(Pull, NestedRecursionAndCycles) {
  check({
            {"[{:a/best [:a/name]}]", 1, "{:a/best {:a/name \"two\"}}"},
            {"[{:a/best [:a/tag]}]", 1, "{:a/best nil}"},
            {"[{:a/friend [:a/name {:a/friend [:a/name]}]}]", 1,
             "{:a/friend [{:a/friend [{:a/name \"three\"}], :a/name \"two\"}]}"},
            // A cycle stops at the first entity met again.
            {"[:a/name {:a/friend ...}]", 1,
             "{:a/friend [{:a/friend [{:a/friend [{:db/id 1}], :a/name \"three\"}], :a/name \"two\"}], :a/name \"one\"}"},
            // A nested pattern stops at the path too.
            {"[{:a/friend [{:a/friend [{:a/friend [:a/name]}]}]}]", 1,
             "{:a/friend [{:a/friend [{:a/friend [{:db/id 1}]}]}]}"},
            // Depth 2: two levels, the third as {:db/id r}.
            {"[:a/name {:a/best 2}]", 1,
             "{:a/best {:a/best {:a/best {:db/id 4}, :a/name \"three\"}, :a/name \"two\"}, :a/name \"one\"}"},
            {"[:a/name {:a/best 1}]", 1, "{:a/best {:a/best {:db/id 3}, :a/name \"two\"}, :a/name \"one\"}"},
            {"[{:a/best 0}]", 1, "{:a/best {:db/id 2}}"},
            {"[{:a/best ...}]", 1, "{:a/best {:a/best {:a/best nil}}}"},
            // Lowering touches only specs of the same attribute.
            {"[{:a/best 1} {:a/friend 1}]", 1,
             "{:a/best {:a/best {:db/id 3}, :a/friend [{:a/best {:db/id 4}, :a/friend [{:db/id 1}]}]}, "
             ":a/friend [{:a/best {:a/best {:db/id 4}, :a/friend [{:db/id 1}]}, :a/friend [{:db/id 3}]}]}"},
            {"[{:a/friend 0}]", 1, "{:a/friend [{:db/id 2}]}"},
            // Components expand whole, their own components in turn.
            {"[:a/part]", 1, "{:a/part {:a/name \"five\", :a/part {:a/name \"six\", :db/id 6}, :db/id 5}}"},
            {"[{:a/part [:a/name]}]", 1, "{:a/part {:a/name \"five\"}}"},
            {"[:a/loop]", 8, "{:a/loop {:a/loop {:db/id 8}, :a/name \"nine\", :db/id 9}}"},
            {"[*]", 8, "{:a/loop {:a/loop {:db/id 8}, :a/name \"nine\", :db/id 9}, :db/id 8}"},
  });
}

TEST_F(Pull, ReverseAttributes) {
  check({
            {"[:a/_parent]", 1, "{:a/_parent [{:db/id 2} {:db/id 3}]}"},
            {"[{:a/_parent [:a/name]}]", 1, "{:a/_parent [{:a/name \"two\"} {:a/name \"three\"}]}"},
            {"[[:a/_parent :limit 1]]", 1, "{:a/_parent [{:db/id 2}]}"},
            {"[[:a/_parent :limit 0 :default :none]]", 1, "{:a/_parent []}"},
            {"[[:a/_parent :default :none]]", 4, "{:a/_parent :none}"},
            {"[[:a/_parent :as :kids]]", 1, "{:kids [{:db/id 2} {:db/id 3}]}"},
            {"[:a/_friend]", 1, "{:a/_friend [{:db/id 3}]}"},
            // A reverse nested pattern pulls without testing the path.
            {"[{:a/_friend [:a/name {:a/_friend [:db/id]}]}]", 1,
             "{:a/_friend [{:a/_friend [{:db/id 2}], :a/name \"three\"}]}"},
            // A component has one owner: a single value, not a vector.
            {"[:a/_part]", 5, "{:a/_part {:db/id 1}}"},
            {"[{:a/_part [:a/name]}]", 6, "{:a/_part {:a/name \"five\"}}"},
            {"[{:a/_part [:a/name {:a/_part [:a/name]}]}]", 6, "{:a/_part {:a/_part {:a/name \"one\"}, :a/name \"five\"}}"},
            {"[{:a/_loop [:a/name]}]", 8, "{:a/_loop {:a/name \"nine\"}}"},
            {"[[:a/_part :limit 0]]", 5, "nil"},
            {"[[:a/_part :limit 0 :default 0]]", 5, "{:a/_part 0}"},
            // Recursion fails only when a referencing entity is mapped.
            {"[{:a/_parent ...}]", 1, "error: query parse error: recursion is not supported on reverse refs"},
            {"[{:a/_parent 2}]", 1, "error: query parse error: recursion is not supported on reverse refs"},
            {"[{:a/_parent ...}]", 6, "nil"},
            {"[{[:a/_parent :default 0] 1}]", 6, "{:a/_parent 0}"},
            {"[{[:a/_parent :limit 0] 1}]", 1, "{:a/_parent []}"},
  });
}

TEST_F(Pull, ErrorsOfThePattern) {
  check({
            {"{}", 1, "error: query parse error: pull pattern must be a vector"},
            {":a/name", 1, "error: query parse error: pull pattern must be a vector"},
            {"[{:a/best :a/name}]", 1, "error: query parse error: pull pattern must be a vector"},
            {"[1]", 1, "error: query parse error: bad pull spec 1"},
            {"[nil]", 1, "error: query parse error: bad pull spec nil"},
            {"[\"a\"]", 1, "error: query parse error: bad pull spec \"a\""},
            {"[**]", 1, "error: query parse error: bad pull spec **"},
            {"[(:a/name)]", 1, "error: query parse error: bad pull spec (:a/name)"},
            {"[#{:a/name}]", 1, "error: query parse error: bad pull spec #{:a/name}"},
            {"[{:a/friend -1}]", 1, "error: query parse error: bad recursion depth"},
            {"[{\"x\" -1}]", 1, "error: query parse error: bad recursion depth"},
            {"[[]]", 1, "error: query parse error: empty attribute spec"},
            {"[{[] [:a/name]}]", 1, "error: query parse error: empty attribute spec"},
            {"[[\"a\"]]", 1, "error: query parse error: bad attribute spec [\"a\"]"},
            {"[{\"a\" [:a/name]}]", 1, "error: query parse error: bad attribute spec \"a\""},
            {"[{(:a/best) [:a/name]}]", 1, "error: query parse error: bad attribute spec (:a/best)"},
            {"[[:a/name :as]]", 1, "error: query parse error: attribute option requires a value"},
            {"[[:a/name :bogus 1]]", 1, "error: query parse error: unknown attribute option :bogus"},
            {"[[:a/name \"as\" 1]]", 1, "error: query parse error: unknown attribute option \"as\""},
            {"[[:a/name :limit -1]]", 1, "error: query parse error: bad :limit value"},
            {"[[:a/name :limit 1.5]]", 1, "error: query parse error: bad :limit value"},
            {"[:a/_nope]", 1, "error: unknown ident :a/nope"},
            {"[:a/missing]", 1, "error: unknown ident :a/missing"},
            {"[[:a/missing :default 0]]", 1, "error: unknown ident :a/missing"},
            // :db/id in a vector or as a map key is an attribute name like any other.
            {"[[:db/id :as :x]]", 1, "error: unknown ident :db/id"},
            {"[{:db/id [:a/name]}]", 1, "error: unknown ident :db/id"},
            // The whole pattern is parsed before anything is pulled.
            {"[{:a/_parent ...} 1]", 1, "error: query parse error: bad pull spec 1"},
  });
}

TEST_F(Pull, Limits) {
  EXPECT_EQ(count_of_many("[:a/many]"), 1000u);
  EXPECT_EQ(count_of_many("[[:a/many :limit nil]]"), 1500u);
  EXPECT_EQ(count_of_many("[[:a/many :limit 10]]"), 10u);
  EXPECT_EQ(count_of_many("[[:a/many :limit 3 :limit nil]]"), 1500u);
  EXPECT_EQ(count_of_many("[[:a/many :limit nil :limit 3]]"), 3u);
  auto all = pull::pull(db, edn("[*]"), 7, nullptr);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->get(Edn::keyword("a", "many"))->items().size(), 1000u);
  EXPECT_EQ(pull("[[:a/many :limit 0]]", 7), "nil");
  EXPECT_EQ(pull("[[:a/many :limit 0 :default :none]]", 7), "{:a/many :none}");
  EXPECT_EQ(pull("[[:a/many :limit 2]]", 7), "{:a/many [0 1]}");
  EXPECT_EQ(pull("[[:a/name :limit 0]]", 1), "nil");
  EXPECT_EQ(pull("[[:a/best :limit 0 :default 0]]", 1), "{:a/best 0}");
}

// A chain 1 -> 2 -> ... -> n by a single-valued reference: pulling it with
// {:c/next ...} nests one map per entity.
Db chain(int n) {
  DbBuilder b("{:c/next {:type :ref} :c/all {:type :ref :many true} :c/none {:type :long}}");
  for (int i = 1; i < n; ++i)
    b.add(Datom{static_cast<EntityId>(i), b.attr("c/next"), Value::ref(i + 1), tx_entity(1), true});
  b.add(Datom{static_cast<EntityId>(n), b.attr("c/all"), Value::ref(1), tx_entity(1), true});
  return b.build();
}

TEST(PullBounds, ResultsNestNoDeeperThanTheEdnLimit) {
  Db fits = chain(kMaxEdnDepth);
  auto r = pull::pull(fits, edn("[:db/id {:c/next ...}]"), 1, nullptr);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(nesting_of(*r), kMaxEdnDepth);

  Db longer = chain(kMaxEdnDepth + 1);
  for (const char* pattern : {"[{:c/next ...}]", "[{:c/next 100000}]", "[* {:c/next ...}]"}) {
    auto deep = pull::pull(longer, edn(pattern), 1, nullptr);
    ASSERT_FALSE(deep.has_value()) << pattern;
    EXPECT_EQ(deep.error().message(), "unsupported: pull result would nest deeper than 256 levels") << pattern;
  }
  // The last entity's many-valued reference needs a vector and a map more.
  auto wide = pull::pull(fits, edn("[{:c/next ...} :c/all]"), 1, nullptr);
  ASSERT_FALSE(wide.has_value());
  auto shorter = pull::pull(fits, edn("[{:c/next ...} :c/all]"), 3, nullptr);
  ASSERT_TRUE(shorter.has_value());
  EXPECT_EQ(nesting_of(*shorter), kMaxEdnDepth);

  // Defaults count their own levels. An entity is refused at a level past
  // the bound before it is read, even one that would show as nil.
  EXPECT_FALSE(pull::pull(fits, edn("[{:c/next ...} [:c/none :default [[0]]]]"), 2, nullptr).has_value());
  EXPECT_TRUE(pull::pull(fits, edn("[{:c/next ...} [:c/none :default [0]]]"), 2, nullptr).has_value());

  // A chain far longer than the bound fails the same way, without a crash.
  Db very_long = chain(100000);
  auto cut = pull::pull(very_long, edn("[{:c/next ...}]"), 1, nullptr);
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind(), QueryError::Kind::Unsupported);
}

// Two specs of one recursive attribute lower each other's depth; a depth
// that runs out stops the recursion instead of turning unbounded.
TEST(PullBounds, DepthThatRunsOutStopsRecursion) {
  Db db = chain(50);
  for (const char* pattern : {"[:db/id {:c/next 1} {:c/next 2}]", "[:db/id {:c/next 2} {:c/next 1}]",
                              "[:db/id {:c/next 0} {:c/next 3}]"}) {
    auto r = pull::pull(db, edn(pattern), 1, nullptr);
    ASSERT_TRUE(r.has_value()) << pattern << ": " << r.error().message();
    // At most four entity maps below the root (the larger depth plus the
    // {:db/id r} that ends it).
    EXPECT_LE(nesting_of(*r), 5) << pattern << ": " << r->to_string();
  }
}

TEST(PullBounds, TheRunnerLeavesRoomForItsRowAndResultVectors) {
  Db db = chain(kMaxEdnDepth);
  RunResult ok = run(db, "[:find (pull ?e [:db/id {:c/next ...}]) :in $ ?e]", "[3]");
  ASSERT_TRUE(ok.ok) << ok.text;
  auto value = testing::read_edn(ok.text);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(nesting_of(*value), kMaxEdnDepth);
  EXPECT_EQ(run(db, "[:find (pull ?e [:db/id {:c/next ...}]) :in $ ?e]", "[2]").text,
            "error: unsupported: pull result would nest deeper than 254 levels");
}

TEST(PullBounds, AWideGraphStopsAtTheValueBound) {
  // Forty layers of two entities, each pointing at both of the next layer:
  // 2^40 paths, no cycle.
  DbBuilder b("{:g/next {:type :ref :many true}}");
  constexpr int kLayers = 40;
  for (int layer = 0; layer + 1 < kLayers; ++layer)
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j)
        b.add(Datom{static_cast<EntityId>(10 + 2 * layer + i), b.attr("g/next"),
                    Value::ref(10 + 2 * (layer + 1) + j), tx_entity(1), true});
  Db db = b.build();
  auto start = std::chrono::steady_clock::now();
  auto r = pull::pull(db, edn("[{:g/next ...}]"), 10, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "unsupported: pull result would hold more than 1000000 values");
  // Without the bound this would walk 2^40 paths; with it, it stops after a
  // million values (slow only under the sanitizers' instrumentation).
#ifdef VELMOR_SANITIZE
  constexpr auto kLimit = std::chrono::seconds(300);
#else
  constexpr auto kLimit = std::chrono::seconds(20);
#endif
  EXPECT_LT(std::chrono::steady_clock::now() - start, kLimit);
  // A few layers stay well within the bound.
  auto small = pull::pull(db, edn("[{:g/next 3}]"), 10, nullptr);
  ASSERT_TRUE(small.has_value()) << small.error().message();
}

// Values of :s/code and :s/friend are sealed under class 7, whose key the
// reader holds; :s/hidden under class 8 (hide without the key); :s/refused
// under class 9 (refuse without the key).
class ProtectedPull : public ::testing::Test {
 protected:
  void SetUp() override {
    DbBuilder b(R"({:s/name {:type :string}
                    :s/code {:type :string}
                    :s/friend {:type :ref}
                    :s/hidden {:type :string}
                    :s/refused {:type :string}})");
    auto add_class = [&](uint64_t id, OnMissingKey policy) {
      ProtectionClass c;
      c.id = id;
      c.key_id = "k" + std::to_string(id);
      c.on_missing_key = policy;
      b.schema.classes[id] = c;
    };
    add_class(7, OnMissingKey::Redact);
    add_class(8, OnMissingKey::Hide);
    add_class(9, OnMissingKey::Error);
    b.schema.protection[b.attr("s/code")] = {{1, 7}};
    b.schema.protection[b.attr("s/friend")] = {{1, 7}};
    b.schema.protection[b.attr("s/hidden")] = {{1, 8}};
    b.schema.protection[b.attr("s/refused")] = {{1, 9}};
    auto key = [](uint8_t fill) {
      std::array<uint8_t, 32> material{};
      material.fill(fill);
      return crypto::make_class_key(material);
    };
    keys[{7, 0}] = key(1);
    ClassKeys all = keys;
    all[{8, 0}] = key(2);
    all[{9, 0}] = key(3);
    auto seal = [&](EntityId e, const char* attr, Value v) {
      auto s = seal_value(b.schema, all, b.attr(attr), v, b.interner);
      ASSERT_TRUE(s.has_value());
      b.add(Datom{e, b.attr(attr), *s, tx_entity(1), true});
    };
    b.add(R"([[1 :s/name "one"] [2 :s/name "two"] [3 :s/name "three"]])");
    seal(1, "s/code", Value::str("c1"));
    sealed_code = b.datoms.back().v;
    seal(1, "s/friend", Value::ref(2));
    seal(1, "s/hidden", Value::str("h1"));
    seal(3, "s/refused", Value::str("r3"));
    seal(4, "s/code", Value::str("c4"));
    // Entity 4's value does not authenticate.
    Sealed bad = b.datoms.back().v.as_sealed();
    std::string bad_body(bad.body.view());
    bad_body[0] = static_cast<char>(bad_body[0] ^ 1);
    bad.body = SharedBytes(bad_body);
    b.datoms.back().v = Value::sealed(bad);
    db = b.build();
  }

  std::string pull_with(std::string_view pattern, EntityId e, const Unsealer* u) {
    return render(pull::pull(db, edn(pattern), e, u));
  }

  ClassKeys keys;
  Value sealed_code;  // entity 1's :s/code
  Db db;
};

TEST_F(ProtectedPull, ValuesAreOpenedHiddenOrRefusedByTheUnsealer) {
  Unsealer unsealer(keys);
  const struct {
    const char* pattern;
    EntityId e;
    const char* expected;
  } cases[] = {
      {"[*]", 1, "{:db/id 1, :s/code \"c1\", :s/friend {:db/id 2}, :s/name \"one\"}"},
      {"[{:s/friend [:s/name]}]", 1, "{:s/friend {:s/name \"two\"}}"},
      {"[[:s/hidden :default :gone]]", 1, "{:s/hidden :gone}"},
      // A refused datom fails the pull even when the pattern does not name it.
      {"[:s/name]", 3, "error: protection class 9 is not readable without its key"},
      {"[:s/name]", 4, "error: type error: sealed value for class 7 epoch 0 did not authenticate"},
  };
  for (const auto& c : cases) EXPECT_EQ(pull_with(c.pattern, c.e, &unsealer), c.expected) << c.pattern;
}

TEST_F(ProtectedPull, WithoutUnsealerSealedValuesShowRedacted) {
  EXPECT_EQ(pull_with("[:s/code :s/friend :s/name]", 1, nullptr),
            "{:s/code #velmor/redacted {:class 7, :type :db.type/string}, "
            ":s/friend #velmor/redacted {:class 7, :type :db.type/ref}, :s/name \"one\"}");
  EXPECT_EQ(pull_with("[:s/name]", 3, nullptr), "{:s/name \"three\"}");
  QueryOptions with_keys;
  with_keys.unsealer = std::make_shared<Unsealer>(keys);
  // The runner pulls without a key context even when the scans have one.
  EXPECT_EQ(run(db, "[:find (pull ?e [:s/code]) :where [?e :s/name \"one\"]]", "[]", with_keys).text,
            "[[{:s/code #velmor/redacted {:class 7, :type :db.type/string}}]]");
}

// A schema that protects nothing gives the unsealer nothing to open: the
// pull shows what it shows without one, a stray sealed value included.
TEST_F(ProtectedPull, SchemaWithoutProtectionPullsAsWithoutUnsealer) {
  DbBuilder b(R"({:s/name {:type :string} :s/code {:type :string} :s/friend {:type :ref}})");
  b.add(R"([[1 :s/name "one"] [2 :s/name "two"] [1 :s/friend 2]])");
  b.add(Datom{1, b.attr("s/code"), sealed_code, tx_entity(1), true});
  db = b.build();
  Unsealer unsealer(keys);
  for (const char* pattern : {"[*]", "[:s/code :s/name]", "[{:s/friend [:s/name]}]", "[:s/none]"})
    EXPECT_EQ(pull_with(pattern, 1, &unsealer), pull_with(pattern, 1, nullptr)) << pattern;
  EXPECT_EQ(pull_with("[:s/code]", 1, &unsealer), "{:s/code #velmor/redacted {:class 7, :type :db.type/string}}");
}

// Pulls over many entities read an attribute from its entity groups once
// the probes made on the indexes have paid for them: rows pulled with
// attributes grouped, ungrouped and both in one pattern show what reading
// the tree alone shows.
TEST(PullRunner, GroupedAttributeReadsMatchTheTree) {
  DbBuilder b(R"({:g/name {:type :string} :g/age {:type :long} :g/tag {:type :keyword :many true}
                  :g/friend {:type :ref :many true} :g/big {:type :long :many true}})");
  constexpr int kEntities = 300;
  for (int e = 1; e <= kEntities; ++e) {
    std::string text = "[[" + std::to_string(e) + " :g/name \"n" + std::to_string(e % 37) + "\"]";
    if (e % 5 != 0) text += "[" + std::to_string(e) + " :g/age " + std::to_string(e % 9) + "]";
    if (e % 3 == 0) text += "[" + std::to_string(e) + " :g/tag :t" + std::to_string(e % 4) + "]";
    for (int k : {7, 13})
      if ((e + k) % 4 != 0) text += "[" + std::to_string(e) + " :g/friend " + std::to_string(1 + (e * k) % kEntities) + "]";
    b.add(text + "]");
    // Many values: this attribute stays read from the tree for a while.
    for (int i = 0; i < 100; ++i) b.add(Datom{static_cast<EntityId>(e), b.attr("g/big"), Value::long_(i * e), tx_entity(1), true});
  }
  const Db db = b.build();
  const char* kPatterns[] = {
      "[:g/name :g/age {:g/friend [:g/name :g/tag]}]",
      "[:g/age [:g/big :limit 2] :g/name {:g/friend [:db/id :g/tag]}]",
      "[:g/name {:g/friend 2} [:g/tag :default :none]]",
      "[[:g/name :as \"n\"] :g/name {:g/_friend [:g/age]}]",
      "[:g/age [:g/_friend :limit 1] {[:g/_friend :as :f2 :limit 2] [:g/name]}]",
  };
  for (int round = 0; round < 4; ++round) {
    for (const char* pattern : kPatterns) {
      const std::string q = std::string("[:find (pull ?e ") + pattern + ") :where [?e :g/name _]]";
      exec::set_reference_evaluation(true);
      const RunResult tree = run(db, q);
      exec::set_reference_evaluation(false);
      const RunResult grouped = run(db, q);
      ASSERT_TRUE(tree.ok) << tree.text;
      ASSERT_EQ(grouped.text, tree.text) << pattern << " round " << round;
    }
  }
  // Both kinds of read were met: the few-valued attributes are grouped by
  // now (the reverse one by value too), the many-valued one is not.
  EXPECT_NE(exec::probed_entity_groups(db, b.attr("g/name"), 0, false), nullptr);
  EXPECT_NE(exec::probed_entity_groups(db, b.attr("g/age"), 0, false), nullptr);
  EXPECT_NE(exec::probed_value_groups(db, b.attr("g/friend"), 0, false), nullptr);
  EXPECT_EQ(exec::probed_entity_groups(db, b.attr("g/big"), 0, false), nullptr);

  // All the patterns in one query: one session pulls each row with every
  // pattern (and their nested ones) in turn, each read as its own.
  std::string all = "[:find";
  for (const char* pattern : kPatterns) all += std::string(" (pull ?e ") + pattern + ")";
  all += " :where [?e :g/name _]]";
  exec::set_reference_evaluation(true);
  const RunResult tree = run(db, all);
  exec::set_reference_evaluation(false);
  const RunResult grouped = run(db, all);
  ASSERT_TRUE(tree.ok) << tree.text;
  EXPECT_EQ(grouped.text, tree.text);
}

TEST(PullRunner, PullCells) {
  Db db = people_db();
  check_cases(db, {
                      {"[:find (pull ?e [:person/name {:person/friend [:person/name]}]) :where [?e :person/age 42]]",
                       "[]",
                       "[[{:person/friend [{:person/name \"Petr\"}], :person/name \"Ivan\"}] [{:person/name \"Oleg\"}]]"},
                      {"[:find (pull ?e [:person/name]) :in $ ?e]", "[-1]",
                       "error: type error: pull requires an entity-valued variable"},
                      {"[:find (pull ?e [:db/id]) :in $ ?e]", "[0]", "[[{:db/id 0}]]"},
                      {"[:find (pull ?e [:person/name]) :in $ ?e]", "[40]", "[[nil]]"},
                      {"[:find (pull ?e [1]) :in $ ?e]", "[1]", "error: query parse error: bad pull spec 1"},
                  });
}

}  // namespace
}  // namespace velmor
