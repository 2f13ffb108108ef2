// Pulls and result rows on random small databases, run once with the
// runner's shortcuts (pull maps put together in the pattern's precomputed
// key order, rows sorted through flat keys) and once with reference
// evaluation (every map's entries sorted, rows sorted by comparing their
// values): the results and errors must agree.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "query/eval.h"
#include "query/tests/fixture.h"

namespace velmor::querytest {
namespace {

constexpr const char* kSchema =
    "{:o/name {:type :string} :o/tag {:type :keyword :many true} :o/score {:type :double}"
    " :o/n {:type :long :many true} :o/link {:type :ref :many true} :o/best {:type :ref}"
    " :o/part {:type :ref :component true :many true} :o/free {:type :long :many true}}";

// Texts that differ in their first eight bytes, only after them, or only in
// length, with a zero byte among them.
const std::vector<std::string> kNames = {
    R"("")",          R"("a")",         R"("ab")",         R"("ab\u{0}")", R"("abcdefg")",
    R"("abcdefgh")",  R"("abcdefgh0")", R"("abcdefgh1")",  R"("abcdefgh10")", R"("abcdefgi")",
    R"("\u{e9}t\u{e9}")", R"("zz")",
};
const std::vector<std::string> kScores = {"-1.5", "0.0", "2.25", "1e300", "-0.0"};

Db random_db(std::mt19937_64& rng, int min_entities = 4, int max_entities = 12) {
  DbBuilder b(kSchema);
  const int n = min_entities + static_cast<int>(rng() % (max_entities - min_entities + 1));
  std::string text = "[";
  auto datom = [&](int e, const char* a, const std::string& v) {
    text += "[" + std::to_string(e) + " " + a + " " + v + "]";
  };
  for (int e = 1; e <= n; ++e) {
    if (rng() % 5 != 0) datom(e, ":o/name", kNames[rng() % kNames.size()]);
    for (int k = static_cast<int>(rng() % 3); k > 0; --k) datom(e, ":o/tag", ":t" + std::to_string(rng() % 3));
    if (rng() % 3 == 0) datom(e, ":o/score", kScores[rng() % kScores.size()]);
    for (int k = static_cast<int>(rng() % 4); k > 0; --k) datom(e, ":o/n", std::to_string(rng() % 5));
    for (int k = static_cast<int>(rng() % 3); k > 0; --k) datom(e, ":o/link", std::to_string(1 + rng() % n));
    if (rng() % 2 == 0) datom(e, ":o/best", std::to_string(1 + rng() % n));
    // Components point forward, so no entity owns its owner.
    if (e < n && rng() % 3 == 0) datom(e, ":o/part", std::to_string(e + 1 + static_cast<int>(rng() % (n - e))));
    if (rng() % 4 == 0) datom(e, ":o/free", std::to_string(rng() % 3));
  }
  text += "]";
  b.add(text);
  return b.build();
}

// Patterns of every form: wildcard, :db/id, aliases that collide with each
// other and with :db/id, defaults, limits, nested and reverse attributes,
// recursion (bounded, lowered twice, unbounded), components.
const std::vector<std::string> kPatterns = {
    "[:o/name :o/n]",
    "[:o/name {:o/link [:o/name :o/score]}]",
    "[*]",
    "[* {:o/best [:o/name]}]",
    "[:db/id :o/name [:o/n :limit 2] [:o/tag :limit nil]]",
    "[[:o/name :as :x] [:o/score :as :x] [:o/n :as :x]]",
    "[[:o/name :as :db/id] :db/id]",
    "[[:o/name :as \"label\"] [:o/score :default 0.5] [:o/best :default :none]]",
    "[:o/name :o/name [:o/tag :as :o/name]]",
    "[{:o/link 2} :o/name]",
    "[{:o/link 1} {:o/best 1} :o/score]",
    "[{:o/link ...} :o/tag]",
    "[{:o/link 2} {:o/link 1} :o/name]",
    "[:o/_link [:o/_best :limit 1] {:o/_part [:o/name]}]",
    "[{:o/_link [:o/name {:o/link [:db/id]}]} [:o/_best :default 7]]",
    "[:o/part :o/name]",
    "[{:o/part [:o/n]} [:o/link :limit 0 :default []]]",
    "[:o/free [:o/free :as :o/aaa] [:o/n :as 3] [:o/tag :as [1 2]]]",
    "[:o/missing]",
    "[{:o/_link ...}]",
};

std::string random_query(std::mt19937_64& rng) {
  const std::string& p = kPatterns[rng() % kPatterns.size()];
  const std::string& q = kPatterns[rng() % kPatterns.size()];
  const char* where = rng() % 2 ? "[?e :o/n ?v]" : "[?e :o/name ?v]";
  switch (rng() % 6) {
    case 0:
      return "[:find (pull ?e " + p + ") :where " + where + "]";
    case 1:
      return "[:find ?v (pull ?e " + p + ") :where " + where + "]";
    case 2:
      return "[:find (pull ?e " + p + ") (pull ?e " + q + ") ?v :where " + where + "]";
    case 3:
      return "[:find [(pull ?e " + p + ") ...] :where " + where + "]";
    case 4:
      return "[:find [(pull ?e " + p + ") ?v] :where " + where + "]";
    default:
      // Plain cells of mixed kinds sort through the flat keys too.
      return std::string("[:find ?x ?v :where ") + where + " [(ground [1 2.5 \"ab\" :k true \"abcdefgh1\"]) [?x ...]]]";
  }
}

RunResult run_as(bool reference, const Db& db, const std::string& q) {
  exec::set_reference_evaluation(reference);
  RunResult r = run(db, q);
  exec::set_reference_evaluation(false);
  return r;
}

TEST(PullOutput, ShortcutsMatchTheReferenceEvaluation) {
  std::mt19937_64 rng(20261216);
  int compared = 0, failures = 0;
  for (int round = 0; round < 120; ++round) {
    const Db db = random_db(rng);
    for (int i = 0; i < 10; ++i) {
      const std::string q = random_query(rng);
      const RunResult ref = run_as(true, db, q);
      const RunResult opt = run_as(false, db, q);
      ASSERT_EQ(opt.text, ref.text) << q;
      ++compared;
      if (!ref.ok) ++failures;
    }
  }
  EXPECT_EQ(compared, 1200);
  // The reverse recursion pattern fails whenever it meets a referrer.
  EXPECT_GT(failures, 0);
}

// Hundreds of rows, many of them equal or alike for long runs of their
// values: the sort splits them in groups, and equal rows keep their order.
TEST(PullOutput, ManyRowsSortLikeTheReferenceEvaluation) {
  std::mt19937_64 rng(20261218);
  for (int round = 0; round < 4; ++round) {
    const Db db = random_db(rng, 150, 300);
    for (const std::string& p : kPatterns) {
      for (const std::string& q : {"[:find (pull ?e " + p + ") :where [?e :o/n ?v]]",
                                   "[:find (pull ?e " + p + ") ?v :where [?e :o/name ?v]]"}) {
        const RunResult ref = run_as(true, db, q);
        const RunResult opt = run_as(false, db, q);
        ASSERT_EQ(opt.text, ref.text) << q;
      }
    }
  }
}

// Rows that tie on their first eight text bytes, or differ only in length
// or a zero byte, come out in Edn order.
TEST(PullOutput, RowsOfTextsAndMixedKindsSortInEdnOrder) {
  const Db db = DbBuilder(kSchema).add("[[1 :o/name \"x\"] [1 :o/tag :t0] [1 :o/tag :t1]]").build();
  const std::string q = "[:find ?x ?y :in $ [[?x ?y]]]";
  const std::string rows =
      R"([[["abcdefgh1" 1] ["abcdefgh0" 2] ["ab" 3] [2.5 5] [1 6] [:t1 7] ["abcdefgh" 8] ["abcdefgh10" 9]
           ["abcdefgi" 10] ["abcdefg" 11] [1 0] [-3 12] [-0.5 13] [:t0 14] ["ab" 2]]])";
  RunResult r = run(db, q, rows);
  EXPECT_EQ(r.text,
            R"([[-3 12] [1 0] [1 6] [-0.5 13] [2.5 5] ["ab" 2] ["ab" 3] ["abcdefg" 11] ["abcdefgh" 8] )"
            R"(["abcdefgh0" 2] ["abcdefgh1" 1] ["abcdefgh10" 9] ["abcdefgi" 10] [:t0 14] [:t1 7]])");
  // A zero byte: "ab" before "ab\0" before "ab\0\0", as the reference has it.
  const std::string zeros = R"([[["ab\u{0}" 1] ["ab" 2] ["ab\u{0}\u{0}" 3] [1.0 4] ["ab\u{0}" 0]]])";
  RunResult fast = run(db, q, zeros);
  exec::set_reference_evaluation(true);
  RunResult ref = run(db, q, zeros);
  exec::set_reference_evaluation(false);
  ASSERT_TRUE(fast.ok) << fast.text;
  EXPECT_EQ(fast.text, ref.text);
  EXPECT_EQ(fast.text.find("[1.0 4] [\"ab\" 2]"), 1u) << fast.text;
}

}  // namespace
}  // namespace velmor::querytest
