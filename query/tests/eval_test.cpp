#include "query/eval.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "query/scan.h"
#include "query/tests/people.h"

namespace velmor {
namespace {

using namespace querytest;

TEST(EvalConjunction, ClausesNotAndOr) {
  Db db = people_db();
  check_cases(db, {
      // A clause that yields nothing ends the evaluation: the unknown rule
      // after it raises nothing.
      {"[:find ?e :where [?e :person/age 999] (no-such-rule ?e)]", "[]", "[]"},
      {"[:find ?e :where [?e :person/age 42] (no-such-rule ?e)]", "[]", "error: unsupported: unknown rule no-such-rule"},
      // Two tags give the row twice; normalisation keeps it once.
      {"[:find ?e :where [?e :person/tag _]]", "[]", "[[1]]"},
      {"[:find ?e :where [?e :person/name] (not [?e :person/banned true])]", "[]", "[[1] [3] [4]]"},
      {"[:find ?e :where [?e :person/name] (not-join [?e] [?e :person/friend ?f] [?f :person/banned true])]", "[]",
       "[[2] [3] [4]]"},
      {"[:find ?e :where (or [?e :person/role :admin] [?e :person/role :owner])]", "[]", "[[3]]"},
      {"[:find ?e :where (or-join [?e] [?e :person/email ?m] [?e :person/score ?m])]", "[]", "[[1] [4]]"},
      {"[:find ?e ?m :where (or [?e :person/email ?m] [?e :person/salary ?m])]", "[]",
       "[[1 500] [1 \"i@x\"] [2 100] [3 700] [4 100]]"},
      {"[:find ?e ?m :where (or [?e :person/email ?m] (and [?e :person/salary ?m] [(> ?m 400)]))]", "[]",
       "[[1 500] [1 \"i@x\"] [3 700]]"},
      // An or-join variable bound outside must agree with the branch.
      {"[:find ?e :in $ ?e :where (or-join [?e] [?e :person/name \"Petr\"] [?e :person/age 17])]", "[4]", "[[4]]"},
      {"[:find ?e ?n :where [?e :person/name ?n] (or [?e :person/age 42] [?e :person/age 17])]", "[]",
       "[[1 \"Ivan\"] [3 \"Oleg\"] [4 \"Ivan\"]]"},
      {"[:find ?x :where [?e :person/age ?x] [(< ?x 40)]]", "[]", "[[17] [30]]"},
      {"[:find ?x :where [?e :person/age ?x] [(+ ?x 1)]]", "[]", "error: type error: + is not a predicate"},
      {"[:find ?x :where [?e :person/age ?x] [(identity true)]]", "[]", "[[17] [30] [42]]"},
      {"[:find ?x :where [?e :person/age ?x] [(no-such ?x)]]", "[]",
       "error: unsupported: unknown function or predicate no-such"},
      {"[:find ?x :where [?e :person/age ?x] [(< ?x :k)]]", "[]",
       "error: type error: cannot compare Long(42) with Keyword(18446744073709551615)"},
      {"[:find ?x :where [?e :person/age ?x] [(< ?x _)]]", "[]", "error: query parse error: call arguments cannot be _"},
      {"[:find ?x :where [?e :person/age ?x] [(< ?x ?y)]]", "[]", "error: unbound variable ?y"},
      {"[:find ?x :where [?e :person/age ?x] [(< ?x [1])]]", "[]", "error: type error: bad call argument [1]"},
  });
}

// Rows that leave different find variables unbound: the error names the
// variable of the first such row in row order (rows order by their bound
// variables' names, then values), not of the first row the or made.
TEST(EvalConjunction, UnboundFindVariableOfTheFirstRowInOrder) {
  Db db = people_db();
  check_cases(db, {
      // The or makes entity 3's row (no ?x) first; in row order entity 1's
      // row (no ?y) comes first.
      {"[:find ?x ?y :where (or-join [?e ?x ?y] (and [?e :person/age 17] [(ground 1) ?y]) "
       "(and [?e :person/age 42] [(ground 2) ?x]))]",
       "[]", "error: unbound variable ?y"},
  });
}

// Predicates and builtin function clauses run over a scan's rows as the
// scan leaves them (here by entity, where row order is by ?a first) and
// are put in order after; a failure is still the one of the first failing
// row in row order, here age 17 rather than entity 1's 42.
TEST(EvalConjunction, FiltersOverUnorderedRowsFailAtTheFirstRowInOrder) {
  Db db = people_db();
  check_cases(db, {
      {"[:find ?x :where [?x :person/age ?a] [(< ?a :k)]]", "[]",
       "error: type error: cannot compare Long(17) with Keyword(18446744073709551615)"},
      {"[:find ?x :where [?x :person/age ?a] [(+ ?a :k) ?b]]", "[]",
       "error: type error: + cannot be applied to [Long(17), Keyword(18446744073709551615)]"},
      // The second of two deferred clauses fails: the rows it reruns over
      // are the first one's output in order.
      {"[:find ?x :where [?x :person/age ?a] [(inc ?a) ?b] [(< ?b :k)]]", "[]",
       "error: type error: cannot compare Long(18) with Keyword(18446744073709551615)"},
      {"[:find ?x ?b :where [?x :person/age ?a] [(inc ?a) ?b] [(> ?b 20)] [?x :person/name]]", "[]",
       "[[1 43] [2 31] [3 43]]"},
  });
  // Four ages, then one name for each of the three rows kept.
  RunResult r = run(db, "[:find ?n :where [?x :person/age ?a] [(> ?a 20)] [?x :person/name ?n]]");
  EXPECT_EQ(r.steps, 7u);
}

TEST(EvalConjunction, MissingPredicate) {
  Db db = people_db();
  check_cases(db, {
      {"[:find ?e :where [?e :person/name] [(missing? $ ?e :person/email)]]", "[]", "[[2] [3] [4]]"},
      {"[:find ?e :where [?e :person/name] [(missing? ?e :person/email)]]", "[]", "[[2] [3] [4]]"},
      {"[:find ?x :in $ ?x :where [(missing? $ ?x :person/email)]]", "[\"s\"]", "[[\"s\"]]"},
      {"[:find ?x :in $ ?x :where [(missing? $ ?x :person/email)]]", "[-5]", "[[-5]]"},
      {"[:find ?x :in $ ?y :where [(missing? $ ?x :person/email)]]", "[1]", "error: unbound variable ?x"},
      {"[:find ?e :where [?e :person/name] [(missing? $ ?e :person/email 1)]]", "[]",
       "error: arity error: missing? takes a source, entity, and attribute"},
      {"[:find ?e :where [?e :person/name] [(missing? $db ?e :person/email)]]", "[]",
       "error: unknown database source $db"},
      {"[:find ?e :where [?e :person/name] [(missing? $ ?e ?a)]]", "[]",
       "error: type error: attribute argument must be a constant"},
      {"[:find ?e :where [?e :person/name] [(missing? $ ?e -1)]]", "[]", "error: type error: bad attribute argument -1"},
      {"[:find ?e :where [?e :person/name] [(missing? $ ?e :no/attr)]]", "[]", "error: unknown ident :no/attr"},
      {"[:find ?e :where [?e :person/name] [(missing? $ ?e #eid 102)]]", "[]", "[[2] [3] [4]]"},
      {"[:find ?e :where [?e :person/name] [(missing? $ _ 102)]]", "[]",
       "error: query parse error: entity argument cannot be _"},
      // Checked before any row: the first clause over no rows still fails.
      {"[:find ?e :in $ [?e ...] :where [(missing? $ ?e)]]", "[[]]",
       "error: arity error: missing? takes a source, entity, and attribute"},
  });
}

// Over many rows missing? reads the attribute grouped by entity: entities
// with ids close together (grouped by offset) and far apart (by hash), with
// and without the attribute, and rows naming no entity.
TEST(EvalConjunction, MissingPredicateOverManyRows) {
  DbBuilder b("{:g/n {:type :long} :g/m {:type :long}}");
  for (int i = 1; i <= 900; ++i) {
    const std::string near = std::to_string(i), far = std::to_string(i * 1000003);
    std::string tx = "[[" + near + " :g/n " + near + "] [" + far + " :g/n " + near + "]";
    if (i % 3 == 0) tx += " [" + near + " :g/m 1] [" + far + " :g/m 1]";
    b.add(tx + "]");
  }
  const Db db = b.build();
  check_cases(db, {
      {"[:find (count ?e) :where [?e :g/n] [(missing? $ ?e :g/m)]]", "[]", "[[1200]]"},
      {"[:find (count ?e) :where [?e :g/n ?v] [(< ?v 10)] [(missing? $ ?e :g/m)]]", "[]", "[[12]]"},
      {"[:find (count ?x) :in $ [?x ...] :where [(missing? $ ?x :g/m)]]", "[[3 4 \"s\" -5 3000009 4000012]]", "[[4]]"},
  });
  EXPECT_NE(exec::probed_entity_groups(db, b.attr("g/m"), 0, false), nullptr);
}

TEST(EvalConjunction, InputDuplicatesCollapseAfterTheFirstClause) {
  Db db = people_db();
  // Both input rows are scanned by the first pattern (2 steps); the second
  // pattern sees one row (1 step).
  RunResult r = run(db, "[:find ?n :in $ [?e ...] :where [?e :person/name ?n] [?e :person/age ?a]]", "[[1 1]]");
  EXPECT_EQ(r.text, "[[\"Ivan\"]]");
  EXPECT_EQ(r.steps, 3u);
}

TEST(EvalConjunction, NotBodyIsPlannedFromTheRowsBindings) {
  Db db = people_db();
  // Inside the body ?e is bound, so the predicate-free pattern walks EAVT
  // under E A V: one step per row that has the datom, none for the others.
  RunResult r = run(db, "[:find ?e :where [?e :person/age 42] (not [?e :person/tag :a])]", "[]");
  EXPECT_EQ(r.text, "[[3]]");
  EXPECT_EQ(r.steps, 3u);
}

TEST(Relation, RowOrderWalksNamesThenValues) {
  // Columns are variables in name order; Absent is unbound.
  auto row = [](std::initializer_list<Value> vs) { return std::vector<Value>(vs); };
  Value _;
  struct C {
    std::vector<Value> a, b;
  } less[] = {
      {row({Value::long_(1), _}), row({Value::long_(2), _})},
      // {?a 1 ?b 5} < {?a 2}: the first values decide.
      {row({Value::long_(1), Value::long_(5)}), row({Value::long_(2), _})},
      // {?a 1} < {?a 1 ?b 0}: the first row runs out of pairs.
      {row({Value::long_(1), _}), row({Value::long_(1), Value::long_(0)})},
      // {?a 1 ?b 2} < {?b 1}: name ?a sorts before ?b.
      {row({Value::long_(1), Value::long_(2)}), row({_, Value::long_(1)})},
      // {} < {?b 1}.
      {row({_, _}), row({_, Value::long_(1)})},
  };
  for (const C& c : less) {
    EXPECT_TRUE(Relation::compare_rows(c.a, c.b) < 0);
    EXPECT_TRUE(Relation::compare_rows(c.b, c.a) > 0);
  }
  Relation rel(2);
  for (const C& c : less) {
    rel.push(c.b);
    rel.push(c.a);
    rel.push(c.b);
  }
  rel.normalize();
  for (size_t i = 1; i < rel.size(); ++i) EXPECT_TRUE(Relation::compare_rows(rel.row(i - 1), rel.row(i)) < 0);
  EXPECT_EQ(rel.size(), 7u);
}

// Puts `rows` in a relation of `width` columns, normalizes it, and checks
// it against sorting the rows by the row order and dropping duplicates.
void check_normalizes(const std::vector<std::vector<Value>>& rows, uint32_t width, const std::string& what) {
  Relation rel(width);
  for (const auto& row : rows) rel.push(row);
  rel.normalize();
  auto expected = rows;
  std::sort(expected.begin(), expected.end(),
            [](const auto& a, const auto& b) { return Relation::compare_rows(a, b) < 0; });
  expected.erase(std::unique(expected.begin(), expected.end(),
                             [](const auto& a, const auto& b) { return Relation::compare_rows(a, b) == 0; }),
                 expected.end());
  ASSERT_EQ(rel.size(), expected.size()) << what;
  for (size_t i = 0; i < expected.size(); ++i)
    ASSERT_TRUE(Relation::compare_rows(rel.row(i), expected[i]) == 0) << what << ", row " << i;
}

// Rows in a few ascending runs (merged), many runs (sorted), with
// duplicates within and across runs, mixed kinds in a column and strings
// (compared by bytes, not by a precomputed key): normalize gives what
// sorting by the row order and dropping duplicates gives.
TEST(Relation, NormalizeMatchesSortingWhateverTheRuns) {
  std::mt19937_64 rng(5);
  auto value = [&](int column) {
    const uint64_t x = rng() % 6;
    if (column != 1 && rng() % 3 == 0) return Value::str(std::string(1, static_cast<char>('a' + x)));
    if (column == 1 && rng() % 4 == 0) return Value::ref(x);
    return Value::long_(static_cast<int64_t>(x));
  };
  for (int round = 0; round < 300; ++round) {
    const uint32_t width = 1 + static_cast<uint32_t>(rng() % 3);
    const size_t runs = 1 + rng() % 20;
    std::vector<std::vector<Value>> rows;
    for (size_t r = 0; r < runs; ++r) {
      std::vector<std::vector<Value>> run(rng() % 12);
      for (auto& row : run)
        for (uint32_t c = 0; c < width; ++c) row.push_back(value(static_cast<int>(c)));
      // Most runs ascending (with their duplicates kept), some left as drawn.
      if (rng() % 4 != 0)
        std::sort(run.begin(), run.end(),
                  [](const auto& a, const auto& b) { return Relation::compare_rows(a, b) < 0; });
      rows.insert(rows.end(), run.begin(), run.end());
    }
    ASSERT_NO_FATAL_FAILURE(check_normalizes(rows, width, "round " + std::to_string(round)));
  }
}

// Many unordered rows led by a column of several fixed-width kinds (longs
// and references of equal payloads, doubles, booleans, keywords, instants):
// they sort by kind, then by value, then by the columns after it.
TEST(Relation, NormalizeOrdersALeadingColumnOfSeveralKinds) {
  std::mt19937_64 rng(8);
  auto lead = [&]() {
    const uint64_t x = rng() % 5;
    switch (rng() % 6) {
      case 0:
        return Value::long_(static_cast<int64_t>(x) - 2);
      case 1:
        return Value::ref(x);
      case 2:
        return Value::double_(static_cast<double>(x) - 2.5);
      case 3:
        return Value::boolean(x % 2);
      case 4:
        return Value::keyword(x);
      default:
        return Value::instant(static_cast<int64_t>(x) - 2);
    }
  };
  for (int round = 0; round < 20; ++round) {
    const uint32_t width = 1 + static_cast<uint32_t>(rng() % 3);
    std::vector<std::vector<Value>> rows(300 + rng() % 2000);
    for (auto& row : rows) {
      row.push_back(lead());
      for (uint32_t c = 1; c < width; ++c) row.push_back(Value::long_(static_cast<int64_t>(rng() % 4)));
    }
    ASSERT_NO_FATAL_FAILURE(check_normalizes(rows, width, "round " + std::to_string(round)));
  }
}

// Cell buffers are reused through per-size caches: relations of every width
// and size, from a few values to past the largest cached size, made, grown,
// moved, narrowed and dropped in any order, keep exactly the rows put in
// them (a buffer handed out twice, or kept in too large a size class, would
// show here as rows of another relation).
// Text columns of many unordered rows sort by the ranks of their distinct
// values, or, when most values are distinct, by their first bytes and then
// by comparisons: either way the rows come out in order without duplicates.
// The pools hold texts that agree in their first 16 bytes, differ only by a
// trailing zero byte, or are empty.
TEST(Relation, NormalizeOrdersTextColumnsOfManyRows) {
  const std::string prefix(16, 'p');
  const std::vector<std::string> few = {"", "a", std::string("a\0", 2), "ab", "b", prefix, prefix + "x",
                                        prefix + "y", prefix + std::string(1, '\0'), "Ivan", "Petr"};
  const std::vector<std::string> many = [&] {
    std::vector<std::string> out;
    for (int i = 0; i < 3000; ++i) out.push_back(prefix + std::to_string(i * 7919 % 3001));
    return out;
  }();
  // Short texts, mostly distinct, some of them equal to another but for a
  // trailing zero byte and more.
  const std::vector<std::string> shorts = [&] {
    std::vector<std::string> out;
    for (int i = 0; i < 3000; ++i) {
      out.push_back(std::to_string(i * 7919 % 3001));
      if (i % 50 == 0) {
        out.push_back(out.back() + std::string(1, '\0'));
        out.push_back(out.back() + "x");
      }
    }
    return out;
  }();
  std::mt19937_64 rng(11);
  for (const std::vector<std::string>* pool : {&few, &many, &shorts}) {
    std::vector<std::vector<Value>> rows;
    for (int r = 0; r < 3000; ++r)
      rows.push_back(std::vector<Value>{Value::str((*pool)[rng() % pool->size()]),
                                        Value::long_(static_cast<int64_t>(rng() % 3))});
    ASSERT_NO_FATAL_FAILURE(check_normalizes(rows, 2, std::to_string(pool->size()) + " texts"));
  }
}

// Rows led by a small integer, then a column whose kind is mixed overall
// but one kind within most runs of the first (as the values of one
// attribute are): long runs sort by a key of that column. Texts of up to
// seven bytes have exact keys; longer ones share their first seven bytes.
TEST(Relation, NormalizeOrdersRunsOfOneKindInAMixedColumn) {
  const std::vector<std::string> texts = {"",        "a",        std::string("a\0", 2), "ab",       "abcdefg",
                                          "abcdefgh", "abcdefgi", std::string("abcdefg\0", 8), "Ivan", "Petr"};
  std::mt19937_64 rng(12);
  std::vector<std::vector<Value>> rows;
  for (int r = 0; r < 3000; ++r) {
    const int64_t lead = static_cast<int64_t>(rng() % 4);
    Value second = lead == 0 ? Value::str(texts[rng() % texts.size()])
                   : lead == 1 ? Value::long_(static_cast<int64_t>(rng() % 50) - 25)
                   : lead == 2 ? Value::keyword(rng() % 7)
                   : rng() % 2 ? Value::str(texts[rng() % texts.size()])
                               : Value::long_(static_cast<int64_t>(rng() % 5));
    rows.push_back(
        std::vector<Value>{Value::long_(lead), std::move(second), Value::long_(static_cast<int64_t>(rng() % 2))});
  }
  check_normalizes(rows, 3, "mixed column");
}

TEST(Relation, KeepsItsRowsWhileOthersComeAndGo) {
  std::mt19937_64 rng(11);
  struct Live {
    Relation rel;
    std::vector<std::vector<Value>> rows;
  };
  std::vector<Live> live;
  int64_t next = 0;
  auto random_row = [&](uint32_t width) {
    std::vector<Value> row;
    for (uint32_t c = 0; c < width; ++c) row.push_back(Value::long_(next++));
    return row;
  };
  for (int op = 0; op < 4000; ++op) {
    const size_t pick = live.empty() ? 0 : rng() % live.size();
    switch (rng() % 6) {
      case 0: {
        // A new relation of up to 9 columns, sized at once now and then.
        const uint32_t width = 1 + static_cast<uint32_t>(rng() % 9);
        live.push_back({Relation(width), {}});
        if (rng() % 2) live.back().rel.reserve(rng() % 20);
        break;
      }
      case 1:
      case 2: {
        // Rows one by one, enough for a relation to cross several sizes.
        if (live.empty()) break;
        Live& l = live[pick];
        for (size_t n = rng() % 24; n > 0; --n) {
          l.rows.push_back(random_row(l.rel.width()));
          l.rel.push(l.rows.back());
        }
        break;
      }
      case 3: {
        // The rows of one relation moved onto another of the same width.
        if (live.size() < 2) break;
        const size_t to = rng() % live.size();
        if (to == pick || live[to].rel.width() != live[pick].rel.width()) break;
        live[to].rel.append(std::move(live[pick].rel));
        live[to].rows.insert(live[to].rows.end(), live[pick].rows.begin(), live[pick].rows.end());
        live[pick].rows.clear();
        break;
      }
      case 4: {
        // Narrowed to its first column.
        if (live.empty()) break;
        Live& l = live[pick];
        const VarId first[] = {0};
        l.rel.keep_columns(first);
        for (auto& row : l.rows) row.resize(1);
        break;
      }
      default:
        if (!live.empty()) live.erase(live.begin() + static_cast<std::ptrdiff_t>(pick));
        break;
    }
    for (const Live& l : live) {
      ASSERT_EQ(l.rel.size(), l.rows.size()) << "operation " << op;
      for (size_t i = 0; i < l.rows.size(); ++i)
        ASSERT_TRUE(std::ranges::equal(l.rel.row(i), l.rows[i])) << "operation " << op << " row " << i;
    }
  }
}

TEST(EvalConjunction, NestingOfBodiesIsBounded) {
  Db db = people_db();
  // A rule that calls itself with a new key at every level nests without
  // end; the evaluation stops with an error instead of running out of stack.
  RunResult r = run(db, "[:find ?x :in $ % :where (count-up 0 ?x)]",
                    "[[[(count-up ?n ?m) [(inc ?n) ?k] (count-up ?k ?m)]]]");
  EXPECT_EQ(r.text, "error: unsupported: query bodies nested deeper than " + std::to_string(kMaxEvalDepth) + " levels");
}

}  // namespace
}  // namespace velmor
