#include "query/pull.h"

#include <gtest/gtest.h>

#include "query/tests/fixture.h"

namespace velmor {
namespace {

using namespace querytest;

class Pull : public ::testing::Test {
 protected:
  void SetUp() override {
    DbBuilder b(R"({:a/name {:type :string}
                    :a/tag {:type :keyword :many true}
                    :a/friend {:type :ref :many true}
                    :a/best {:type :ref}
                    :a/part {:type :ref :component true}
                    :a/parent {:type :ref}
                    :a/many {:type :long :many true}})");
    b.add(R"([[1 :a/name "one"] [1 :a/friend 2] [1 :a/best 2] [1 :a/part 5] [1 :a/tag :x]
              [2 :a/name "two"] [2 :a/friend 3] [2 :a/parent 1]
              [3 :a/name "three"] [3 :a/friend 1] [3 :a/parent 1]
              [5 :a/name "five"] [5 :a/part 6]
              [6 :a/name "six"]])");
    for (int i = 0; i < 1500; ++i) b.add(Datom{7, b.attr("a/many"), Value::long_(i), tx_entity(1), true});
    db = b.build();
  }

  std::string pull(std::string_view pattern, EntityId e) {
    auto r = pull::pull(db, edn(pattern), e, nullptr);
    if (!r) return "error: " + r.error().display();
    return r->to_string();
  }

  size_t count_of_many(std::string_view pattern) {
    auto r = pull::pull(db, edn(pattern), 7, nullptr);
    if (!r || r->is_nil()) return 0;
    return r->pairs()[0].second.items().size();
  }

  Db db;
};

TEST_F(Pull, Patterns) {
  struct C {
    const char* pattern;
    EntityId e;
    const char* expected;
  } cases[] = {
      {"[*]", 4, "{:db/id 4}"},
      {"[:a/name]", 4, "nil"},
      {"[:db/id]", 4, "{:db/id 4}"},
      {"(:a/name)", 1, "{:a/name \"one\"}"},
      {"[:a/name :a/name]", 1, "{:a/name \"one\"}"},
      {"[[:a/name :as :x] [:a/tag :as :x]]", 1, "{:x \"one\"}"},
      {"[:db/id [:a/name :as :db/id]]", 1, "{:db/id 1}"},
      {"[[:a/name :as \"n\"]]", 1, "{\"n\" \"one\"}"},
      {"[[:a/missing :default 0]]", 1, "error: unknown ident :a/missing"},
      {"[[:a/parent :default 0]]", 1, "{:a/parent 0}"},
      {"[:a/best]", 1, "{:a/best {:db/id 2}}"},
      {"[:a/part]", 1, "{:a/part {:a/name \"five\", :a/part {:a/name \"six\", :db/id 6}, :db/id 5}}"},
      {"[{:a/friend ...}]", 1, "{:a/friend [{:a/friend [{:a/friend [{:db/id 1}]}]}]}"},
      {"[:a/name {:a/friend 1}]", 1, "{:a/friend [{:a/friend [{:db/id 3}], :a/name \"two\"}], :a/name \"one\"}"},
      {"[:a/_parent]", 1, "{:a/_parent [{:db/id 2} {:db/id 3}]}"},
      {"[{:a/_parent [:a/name]}]", 1, "{:a/_parent [{:a/name \"two\"} {:a/name \"three\"}]}"},
      {"[:a/_part]", 5, "{:a/_part {:db/id 1}}"},
      {"[[:a/_parent :limit 0]]", 1, "{:a/_parent []}"},
      {"[{:a/_parent ...}]", 1, "error: query parse error: recursion is not supported on reverse refs"},
      {"[{:a/_parent ...}]", 6, "nil"},
      {"[[:a/name :x/as :k]]", 1, "{:k \"one\"}"},
      {"{}", 1, "error: query parse error: pull pattern must be a vector"},
      {"[1]", 1, "error: query parse error: bad pull spec 1"},
      {"[{:a/friend -1}]", 1, "error: query parse error: bad recursion depth"},
      {"[[]]", 1, "error: query parse error: empty attribute spec"},
      {"[[\"a\"]]", 1, "error: query parse error: bad attribute spec [\"a\"]"},
      {"[{\"a\" [:a/name]}]", 1, "error: query parse error: bad attribute spec \"a\""},
      {"[[:a/name :as]]", 1, "error: query parse error: attribute option requires a value"},
      {"[[:a/name :bogus 1]]", 1, "error: query parse error: unknown attribute option :bogus"},
      {"[[:a/name :limit -1]]", 1, "error: query parse error: bad :limit value"},
      {"[:a/_nope]", 1, "error: unknown ident :a/nope"},
  };
  for (const C& c : cases) EXPECT_EQ(pull(c.pattern, c.e), c.expected) << c.pattern;
}

TEST_F(Pull, Limits) {
  EXPECT_EQ(count_of_many("[:a/many]"), 1000u);
  EXPECT_EQ(count_of_many("[[:a/many :limit nil]]"), 1500u);
  EXPECT_EQ(count_of_many("[[:a/many :limit 10]]"), 10u);
  EXPECT_EQ(count_of_many("[[:a/many :limit 3 :limit nil]]"), 1500u);
  EXPECT_EQ(pull("[[:a/many :limit 0]]", 7), "nil");
  EXPECT_EQ(pull("[[:a/many :limit 0 :default :none]]", 7), "{:a/many :none}");
  EXPECT_EQ(pull("[[:a/many :limit 2]]", 7), "{:a/many [0 1]}");
}

TEST_F(Pull, LongChainsAreCutWithAnError) {
  DbBuilder b("{:c/next {:type :ref}}");
  for (int i = 1; i < 400; ++i) b.add(Datom{static_cast<EntityId>(i), b.attr("c/next"), Value::ref(i + 1), tx_entity(1), true});
  Db chain = b.build();
  auto r = pull::pull(chain, edn("[{:c/next ...}]"), 1, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "unsupported: pull nested deeper than 256 levels");
  EXPECT_TRUE(pull::pull(chain, edn("[{:c/next ...}]"), 250, nullptr).has_value());
}

}  // namespace
}  // namespace velmor
