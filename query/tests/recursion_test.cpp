// Recursive rules over generated graphs: results against a closure computed
// here, exact fuel for the fixpoint passes, repeated head variables,
// negation of recursive rules, and very deep recursion.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "query/eval.h"
#include "query/tests/people.h"

namespace velmor {
namespace {

using namespace querytest;

using Edges = std::vector<std::pair<int, int>>;

constexpr const char* kGraphSchema = "{:n/next {:type :ref :many true} :n/id {:type :long}}";
constexpr const char* kReach =
    "[[[(reach ?a ?b) [?a :n/next ?b]] [(reach ?a ?b) [?a :n/next ?c] (reach ?c ?b)]]]";

Db graph_db(int nodes, const Edges& edges) {
  DbBuilder b(kGraphSchema);
  const uint64_t id = b.attr("n/id"), next = b.attr("n/next");
  for (int n = 1; n <= nodes; ++n) b.add(Datom{static_cast<EntityId>(n), id, Value::long_(n), tx_entity(1), true});
  for (auto [from, to] : edges)
    b.add(Datom{static_cast<EntityId>(from), next, Value::ref(static_cast<EntityId>(to)), tx_entity(1), true});
  return b.build();
}

// The pairs (a, b) with a path of one or more edges from a to b.
std::set<std::pair<int, int>> closure(int nodes, const Edges& edges) {
  std::set<std::pair<int, int>> out;
  for (int a = 1; a <= nodes; ++a) {
    std::vector<int> todo{a};
    std::set<int> seen;
    while (!todo.empty()) {
      int x = todo.back();
      todo.pop_back();
      for (auto [from, to] : edges)
        if (from == x && seen.insert(to).second) todo.push_back(to);
    }
    for (int b : seen) out.insert({a, b});
  }
  return out;
}

std::string pairs_text(const std::set<std::pair<int, int>>& pairs) {
  std::string s = "[";
  for (auto [a, b] : pairs) s += (s.size() > 1 ? " [" : "[") + std::to_string(a) + " " + std::to_string(b) + "]";
  return s + "]";
}

std::string column_text(const std::set<std::pair<int, int>>& pairs, int from) {
  std::string s = "[";
  for (auto [a, b] : pairs)
    if (a == from) s += (s.size() > 1 ? " [" : "[") + std::to_string(b) + "]";
  return s + "]";
}

// The least budget under which the query succeeds; the budget one below it
// must fail with the fuel error.
uint64_t least_fuel(const Db& db, const char* query, const char* args) {
  RunResult free = run(db, query, args);
  EXPECT_TRUE(free.ok) << free.text;
  uint64_t fuel = free.steps;
  while (!run(db, query, args, with_fuel(fuel)).ok) ++fuel;
  if (fuel > 0) {
    EXPECT_EQ(run(db, query, args, with_fuel(fuel - 1)).text, "error: query fuel exhausted") << query;
  }
  return fuel;
}

struct Graph {
  const char* name;
  int nodes;
  Edges edges;
};

Edges ladder(int layers) {
  // Nodes 2i+1 and 2i+2 form layer i; each connects to both of layer i+1,
  // so the number of paths doubles with every layer.
  Edges e;
  for (int i = 0; i < layers; ++i)
    for (int from : {2 * i + 1, 2 * i + 2})
      for (int to : {2 * i + 3, 2 * i + 4}) e.push_back({from, to});
  return e;
}

std::vector<Graph> small_graphs() {
  return {
      {"chain", 5, {{1, 2}, {2, 3}, {3, 4}, {4, 5}}},
      {"cycle", 4, {{1, 2}, {2, 3}, {3, 4}, {4, 1}}},
      {"self loop", 2, {{1, 1}, {1, 2}}},
      {"diamond", 4, {{1, 2}, {1, 3}, {2, 4}, {3, 4}}},
      {"double diamond", 7, {{1, 2}, {1, 3}, {2, 4}, {3, 4}, {4, 5}, {4, 6}, {5, 7}, {6, 7}}},
      {"ladder", 10, ladder(4)},
      {"cycle with tail and back edge", 6, {{1, 2}, {2, 3}, {3, 1}, {3, 4}, {4, 5}, {5, 6}, {6, 4}, {5, 2}}},
      {"two cycles joined", 6, {{1, 2}, {2, 1}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 3}, {6, 1}}},
  };
}

TEST(Recursion, ClosureMatchesThePathsOfSmallGraphs) {
  for (const Graph& g : small_graphs()) {
    SCOPED_TRACE(g.name);
    Db db = graph_db(g.nodes, g.edges);
    auto expected = closure(g.nodes, g.edges);
    EXPECT_EQ(run(db, "[:find ?a ?b :in $ % :where (reach ?a ?b)]", kReach).text, pairs_text(expected));
    for (int a = 1; a <= g.nodes; ++a) {
      std::string rule_set(kReach + 1, std::strlen(kReach) - 2);
      std::string args = "[" + rule_set + " " + std::to_string(a) + "]";
      // Bound from the input, and bound by a scan before the call.
      EXPECT_EQ(run(db, "[:find ?b :in $ % ?a :where (reach ?a ?b)]", args).text, column_text(expected, a)) << a;
      EXPECT_EQ(run(db, "[:find ?b :in $ % ?i :where [?a :n/id ?i] (reach ?a ?b)]", args).text,
                column_text(expected, a))
          << a;
    }
    // Both arguments bound, over every pair of nodes at once.
    std::set<std::pair<int, int>> both;
    for (auto p : expected) both.insert(p);
    EXPECT_EQ(run(db, "[:find ?a ?b :in $ % :where [?a :n/id] [?b :n/id] (reach ?a ?b)]", kReach).text,
              pairs_text(both));
  }
}

TEST(Recursion, FuelCoversTheScansPlusOneUnitPerExtraPass) {
  for (const Graph& g : small_graphs()) {
    SCOPED_TRACE(g.name);
    Db db = graph_db(g.nodes, g.edges);
    for (const char* q : {"[:find ?a ?b :in $ % :where (reach ?a ?b)]",
                          "[:find ?b :in $ % :where [?a :n/id 1] (reach ?a ?b)]"}) {
      RunResult free = run(db, q, kReach);
      uint64_t fuel = least_fuel(db, q, kReach);
      // Every fixpoint needs at least one pass that derives nothing; the
      // passes besides the first cost one unit each.
      EXPECT_GE(fuel, free.steps + 1) << q;
      EXPECT_LE(fuel, free.steps + 2 * static_cast<uint64_t>(g.nodes) * g.nodes) << q;
      // The steps of a run are the same under any budget that suffices.
      EXPECT_EQ(run(db, q, kReach, with_fuel(fuel)).steps, free.steps) << q;
    }
  }
  // Over an acyclic graph the first pass derives everything; the second,
  // which derives nothing, is the only extra one.
  Db chain = graph_db(5, {{1, 2}, {2, 3}, {3, 4}, {4, 5}});
  const char* q = "[:find ?b :in $ % :where [?a :n/id 1] (reach ?a ?b)]";
  EXPECT_EQ(least_fuel(chain, q, kReach), run(chain, q, kReach).steps + 1);
}

TEST(Recursion, LadderOfFortyLayersFinishes) {
  // 2^40 paths from the top: evaluating a key once per pass keeps this to
  // a few hundred evaluations.
  const int layers = 40;
  Db db = graph_db(2 * layers + 2, ladder(layers));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(db, "[:find (count ?b) :in $ % :where [?a :n/id 1] (reach ?a ?b)]", kReach).text, "[[80]]");
  auto expected = closure(2 * layers + 2, ladder(layers));
  EXPECT_EQ(run(db, "[:find ?a ?b :in $ % :where (reach ?a ?b)]", kReach).text, pairs_text(expected));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(Recursion, RepeatedHeadVariablesMustAgree) {
  Db db = graph_db(3, {{1, 2}});
  const char* same = "[[[(same ?x ?x) [?x :n/id]]]]";
  check_cases(db, {
      {"[:find ?y :in $ % :where [?y :n/id 1] (same 1 2)]", same, "[]"},
      {"[:find ?x :in $ % :where [?x :n/id] (same ?x 2)]", same, "[[2]]"},
      {"[:find ?x :in $ % :where (same 3 3) [?x :n/id 3]]", same, "[[3]]"},
      {"[:find ?x ?y :in $ % :where [?x :n/id] [?y :n/id] (same ?x ?y)]", same, "[[1 1] [2 2] [3 3]]"},
      {"[:find ?x :in $ % :where (same ?x _)]", same, "[[1] [2] [3]]"},
      // A required pair that disagrees derives nothing either.
      {"[:find ?z :in $ % :where (pair 1 2 ?z)]", "[[[(pair [?a ?a] ?z) [?z :n/id ?a]]]]", "[]"},
      {"[:find ?z :in $ % :where (pair 1 1 ?z)]", "[[[(pair [?a ?a] ?z) [?z :n/id ?a]]]]", "[[1]]"},
  });
}

TEST(Recursion, NegatedRuleCallsSeeTheirCompleteFixpoint) {
  // 1 -> 2 -> 3 -> 1 is a cycle, 4 -> 1 leads into it, 5 stands alone.
  Db db = graph_db(5, {{1, 2}, {2, 3}, {3, 1}, {4, 1}});
  // Nodes not on a cycle; the negated call leaves its second argument
  // unbound, so it derives all successors of ?a, cutting itself on the
  // way round the cycle.
  const char* rules =
      "[[(reach ?a ?b) [?a :n/next ?b]] [(reach ?a ?b) [?a :n/next ?c] (reach ?c ?b)]"
      " [(acyclic ?a) [?a :n/id] (not-join [?a] (reach ?a ?x) [(= ?x ?a)])]"
      " [(outer ?a) (acyclic ?a)]]";
  std::string args = std::string("[") + rules + "]";
  // At the top level, inside a rule, and inside a rule called from a rule.
  EXPECT_EQ(run(db, "[:find ?a :in $ % :where [?a :n/id] (not-join [?a] (reach ?a ?x) [(= ?x ?a)])]", args).text,
            "[[4] [5]]");
  EXPECT_EQ(run(db, "[:find ?a :in $ % :where (acyclic ?a)]", args).text, "[[4] [5]]");
  EXPECT_EQ(run(db, "[:find ?a :in $ % :where (outer ?a)]", args).text, "[[4] [5]]");
  // Rows visit 1, 2 and 3 in order; each one's successors must be complete
  // although the previous rows' fixpoints already evaluated those keys.
  EXPECT_EQ(run(db, "[:find ?a :in $ % :where [?a :n/id ?i] [(< ?i 4)] (acyclic ?a)]", args).text, "[]");
  uint64_t fuel = least_fuel(db, "[:find ?a :in $ % :where (outer ?a)]", args.c_str());
  EXPECT_GT(fuel, 0u);
}

TEST(Recursion, CallsOfAKeyUnderWayInsideNotKeepTheCut) {
  // (r ?a) holds when r does not hold for ?a: the call under `not` meets
  // its own key, so it is cut and reads what the memo holds. The first
  // pass reads nothing and derives ?a; the second reads ?a and derives
  // nothing new, which ends the fixpoint with ?a derived.
  Db db = graph_db(2, {});
  const char* rules = "[[[(r ?a) [?a :n/id] (not (r ?a))]]]";
  EXPECT_EQ(run(db, "[:find ?a :in $ % :where [?a :n/id 1] (r ?a)]", rules).text, "[[1]]");
  // Called with ?a unbound, the negated calls (r 1) and (r 2) are other
  // keys: each runs to its fixpoint, derives its node as above, and the
  // negation fails.
  EXPECT_EQ(run(db, "[:find ?a :in $ % :where (r ?a)]", rules).text, "[]");
}

Db chain_db(int n) {
  DbBuilder b(kGraphSchema);
  const uint64_t id = b.attr("n/id"), next = b.attr("n/next");
  for (int i = 1; i <= n; ++i) b.add(Datom{static_cast<EntityId>(i), id, Value::long_(i), tx_entity(1), true});
  for (int i = 1; i < n; ++i)
    b.add(Datom{static_cast<EntityId>(i), next, Value::ref(static_cast<EntityId>(i + 1)), tx_entity(1), true});
  return b.build();
}

// (last ?a ?z): the end of the chain from ?a, one nested call per link.
constexpr const char* kLast =
    "[[[(last ?a ?z) [?a :n/next ?b] (last ?b ?z)]"
    "  [(last ?a ?z) [?a :n/id ?i] [(missing? $ ?a :n/next)] [(identity ?a) ?z]]]]";

TEST(Recursion, ChainOfAHundredThousandCalls) {
  Db db = chain_db(100000);
  EXPECT_EQ(run(db, "[:find ?z :in $ % :where [?a :n/id 1] (last ?a ?z)]", kLast).text, "[[100000]]");
  // Two passes over a long chain, the second taking the same datoms again.
  Db shorter = chain_db(3000);
  RunResult r = run(shorter, "[:find ?z :in $ % :where [?a :n/id 1] (last ?a ?z)]", kLast);
  EXPECT_EQ(r.text, "[[3000]]");
  EXPECT_TRUE(run(shorter, "[:find ?z :in $ % :where [?a :n/id 1] (last ?a ?z)]", kLast, with_fuel(r.steps + 1)).ok);
  EXPECT_EQ(run(shorter, "[:find ?z :in $ % :where [?a :n/id 1] (last ?a ?z)]", kLast, with_fuel(r.steps)).text,
            "error: query fuel exhausted");
}

// The closure from one bound start: every key down the chain holds its
// whole suffix, which the keys share instead of each keeping a copy, so the
// memo grows with the chain, not with the square of it.
TEST(Recursion, ClosureFromABoundStartOverALongChain) {
#ifdef VELMOR_SANITIZE
  const int n = 20000;
#else
  const int n = 100000;
#endif
  Db db = chain_db(n);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(run(db, "[:find (count ?b) (min ?b) (max ?b) :in $ % :where [?a :n/id 1] (reach ?a ?b)]", kReach).text,
            "[[" + std::to_string(n - 1) + " 2 " + std::to_string(n) + "]]");
  // From a start further down, and with both ends bound.
  std::string rule_set(kReach + 1, std::strlen(kReach) - 2);
  EXPECT_EQ(run(db, "[:find (count ?b) :in $ % ?i :where [?a :n/id ?i] (reach ?a ?b)]",
                "[" + rule_set + " " + std::to_string(n - 3) + "]")
                .text,
            "[[3]]");
  EXPECT_EQ(run(db, "[:find ?b :in $ % :where [?a :n/id 1] [?b :n/id 7] (reach ?a ?b)]", kReach).text, "[[7]]");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  // Acyclic: the first pass derives everything, one extra pass settles it.
  Db shorter = chain_db(3000);
  const char* q = "[:find (count ?b) :in $ % :where [?a :n/id 1] (reach ?a ?b)]";
  RunResult r = run(shorter, q, kReach);
  EXPECT_EQ(r.text, "[[2999]]");
  EXPECT_EQ(least_fuel(shorter, q, kReach), r.steps + 1);
}

// Answers (seen ?x) with ?x and keeps every argument it was asked, in order.
class SeenProvider : public FunctionProvider {
 public:
  std::optional<QueryResult<CallResult>> call(std::string_view name, std::span<const Value> args) override {
    if (name != "seen") return std::nullopt;
    asked.push_back(args[0].as_ref());
    return CallResult::of_scalar(args[0]);
  }
  std::vector<uint64_t> asked;
};

// A provider's answers need not repeat, so a key whose bodies ask one is
// evaluated again in every pass, as the reference evaluation does: the
// provider is asked the same questions in the same order either way, and
// a pass that would ask again is not left out.
TEST(Recursion, KeysAskingAProviderAreEvaluatedInEveryPass) {
  constexpr const char* kSeen =
      "[[[(hop ?a ?b) [?a :n/next ?b] [(seen ?b) ?s]] [(hop ?a ?b) [?a :n/next ?c] (hop ?c ?b)]]]";
  const std::vector<std::pair<const char*, Graph>> cases = {
      {"[:find ?b :in $ % :where [?a :n/id 1] (hop ?a ?b)]", {"cycle", 3, {{1, 2}, {2, 3}, {3, 1}}}},
      {"[:find ?b :in $ % :where [?a :n/id 1] (hop ?a ?b)]", {"chain", 4, {{1, 2}, {2, 3}, {3, 4}}}},
      {"[:find ?a ?b :in $ % :where (hop ?a ?b)]", {"diamond", 4, {{1, 2}, {1, 3}, {2, 4}, {3, 4}}}},
  };
  for (const auto& [q, g] : cases) {
    SCOPED_TRACE(g.name);
    Db db = graph_db(g.nodes, g.edges);
    std::vector<uint64_t> asked[2];
    std::string text[2];
    for (bool reference : {false, true}) {
      auto provider = std::make_shared<SeenProvider>();
      QueryOptions options;
      options.functions = provider;
      exec::set_reference_evaluation(reference);
      RunResult r = run(db, q, kSeen, options);
      exec::set_reference_evaluation(false);
      text[reference] = r.text;
      asked[reference] = provider->asked;
    }
    EXPECT_EQ(text[0], text[1]);
    EXPECT_EQ(asked[0], asked[1]);
    // At least the pass that derives nothing asks again.
    EXPECT_GT(asked[0].size(), g.edges.size());
  }
}

// A rule set that never settles: every pass derives one more number and
// re-reads all before it. It stops with its error within seconds, whether
// or not a fuel budget is given (fuel pays one unit per pass only, and the
// function clause costs none), while the long chain above still finishes.
TEST(Recursion, DivergingRuleSetStopsWithinSeconds) {
#ifdef VELMOR_SANITIZE
  // Twenty million re-read tuples take minutes under the sanitizers; the
  // bound is about time, and the normal build checks it.
  GTEST_SKIP() << "timing bound checked in the normal build";
#endif
  Db db = chain_db(3);
  constexpr const char* kCounter = "[[[(cnt ?x) [(ground 0) ?x]] [(cnt ?y) (cnt ?x) [(inc ?x) ?y]]]]";
  for (std::optional<uint64_t> fuel : {std::optional<uint64_t>(), std::optional<uint64_t>(100000)}) {
    QueryOptions options;
    options.fuel = fuel;
    const auto start = std::chrono::steady_clock::now();
    RunResult r = run(db, "[:find (count ?x) :in $ % :where (cnt ?x)]", kCounter, options);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "error: unsupported: rule evaluation re-read more than 20000000 tuples without settling");
    EXPECT_LT(seconds, 30.0);
  }
}

}  // namespace
}  // namespace velmor
