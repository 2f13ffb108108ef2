#include "query/eval.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>

#include "query/call.h"
#include "query/plan.h"
#include "query/scan.h"

namespace velmor::exec {
namespace {

// Counts one more body under evaluation for as long as it lives.
class DepthGuard {
 public:
  explicit DepthGuard(EvalContext& ctx) : ctx_(ctx) { ++ctx_.depth; }
  ~DepthGuard() { --ctx_.depth; }
  bool too_deep() const { return ctx_.depth > kMaxEvalDepth; }
  // Records the depth reached in the trace of the rule key under way, whose
  // replay is allowed only where this depth is.
  void record() const {
    if (RuleRecorder* rec = ctx_.recorder) {
      uint32_t offset = static_cast<uint32_t>(ctx_.depth - rec->base_depth);
      rec->trace->max_depth_offset = std::max(rec->trace->max_depth_offset, offset);
    }
  }

 private:
  EvalContext& ctx_;
};

// The stack of a deep-evaluation thread. Its pages are reserved, not
// committed: only the depth actually reached costs memory. Sanitizer builds
// use frames several times larger.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kDeepStackBytes = size_t{8} << 30;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr size_t kDeepStackBytes = size_t{8} << 30;
#else
constexpr size_t kDeepStackBytes = size_t{1} << 30;
#endif
#else
constexpr size_t kDeepStackBytes = size_t{1} << 30;
#endif
// Stack kept free below the deepest body: room for the clause work between
// two checks (scans, sorts, builtins).
constexpr size_t kStackReserve = 512 * 1024;
// Assumed stack of a thread whose bounds cannot be read, below the point
// where the first check found it.
constexpr size_t kAssumedStack = 1024 * 1024;

struct ThreadStack {
  uintptr_t low = 0;  // lowest usable address
  bool known = false;
  bool deep = false;  // a deep-evaluation thread
};
thread_local ThreadStack this_thread_stack;


uintptr_t frame_address() { return reinterpret_cast<uintptr_t>(__builtin_frame_address(0)); }

const ThreadStack& current_stack() {
  ThreadStack& s = this_thread_stack;
  if (s.known) return s;
  s.known = true;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0) {
      size_t guard = 0;
      pthread_attr_getguardsize(&attr, &guard);
      s.low = reinterpret_cast<uintptr_t>(addr) + guard;
    }
    pthread_attr_destroy(&attr);
  }
  uintptr_t here = frame_address();
  if (s.low == 0 || s.low >= here) s.low = here > kAssumedStack ? here - kAssumedStack : 0;
  return s;
}

struct DeepStart {
  absl::FunctionRef<void()>* fn;
  uintptr_t low;
};

void* deep_thread_main(void* arg) {
  auto* start = static_cast<DeepStart*>(arg);
  this_thread_stack = ThreadStack{start->low, true, true};
  (*start->fn)();
  return nullptr;
}

const std::vector<uint32_t>& clause_order(const EvalContext& ctx, const CBody& body, const Relation& rel) {
  // The seed: the columns bound in every row. Bodies of not and or see one
  // row at a time, so the common case of a few words is kept off the heap.
  const uint32_t width = rel.width();
  const size_t nwords = (width + 63) / 64;
  uint64_t small[4] = {};
  std::vector<uint64_t> large;
  uint64_t* words = small;
  if (nwords > 4) {
    large.assign(nwords, 0);
    words = large.data();
  }
  if (!rel.empty()) {
    // The first row's bound columns, less those a later row leaves unbound.
    auto first = rel.row(0);
    for (VarId c = 0; c < width; ++c)
      if (!first[c].is_absent()) words[c >> 6] |= uint64_t{1} << (c & 63);
    for (size_t r = 1; r < rel.size(); ++r) {
      auto row = rel.row(r);
      for (size_t w = 0; w < nwords; ++w)
        for (uint64_t left = words[w]; left != 0; left &= left - 1) {
          const int bit = std::countr_zero(left);
          if (row[w * 64 + bit].is_absent()) words[w] &= ~(uint64_t{1} << bit);
        }
    }
    // The hidden row-number column of batched not/or bodies is no variable
    // of any clause: the plan is the one its row alone would get.
    if (ctx.origin_var != kNoVar) words[ctx.origin_var >> 6] &= ~(uint64_t{1} << (ctx.origin_var & 63));
  }
  for (const auto& cached : body.orders) {
    // Compared word by word: seeds are a word or two.
    bool same = cached.seed.size() == nwords;
    for (size_t i = 0; i < nwords && same; ++i) same = cached.seed[i] == words[i];
    if (same) return cached.order;
  }
  VarSet seed(width);
  for (VarId c = 0; c < width; ++c)
    if ((words[c >> 6] >> (c & 63)) & 1) seed.insert(c);
  body.orders.push_back({seed.words(), plan::order_clauses(body.clauses, seed, ctx)});
  return body.orders.back().order;
}

QueryResult<Relation> eval_missing(EvalContext& ctx, const CClause& clause, const Relation& rel) {
  auto source = resolve_call_source(ctx, clause.terms);
  if (!source) return std::unexpected(source.error());
  auto [db, args] = *source;
  if (args.size() != 2) return std::unexpected(QueryError::arity("missing? takes a source, entity, and attribute"));
  auto attr = resolve_attribute_arg(*db, args[1]);
  if (!attr) return std::unexpected(attr.error());
  Relation out(rel.width());
  // Many rows ask the attribute's datoms grouped by entity (built once per
  // database value) instead of descending the index for each.
  const auto groups = probed_entity_groups(*db, *attr, rel.size(), /*may_build=*/true);
  for (size_t r = 0; r < rel.size(); ++r) {
    auto row = rel.row(r);
    auto entity = resolve_entity_arg(*db, row, args[0], ctx.vars);
    if (!entity) return std::unexpected(entity.error());
    bool present = false;
    if (*entity && groups) {
      present = !entity_group(*groups, **entity).empty();
    } else if (*entity) {
      // Stored values count as they are, sealed ones included; no fuel.
      db->for_each_datom(IndexKind::EAVT, KeyBound::of(IndexKind::EAVT, **entity, *attr, nullptr),
                         [&](const Datom&) {
                           present = true;
                           return false;
                         });
    }
    if (!present) out.push(row);
  }
  return out;
}

std::optional<bool> quick_compare(const CClause& clause, std::span<const Value> args) {
  if (!clause.builtin || args.size() != 2) return std::nullopt;
  return builtins::quick_test(*clause.builtin, args[0], args[1]);
}

// Tests a builtin predicate on every row of `rel` in order, calling
// `keep(r)` for each row it holds for; the first failure ends the test.
template <class Keep>
QueryResult<void> test_rows(EvalContext& ctx, const CClause& clause, const Relation& rel, Keep&& keep) {
  const Db* db = ctx.default_db();
  const CallConstants constants = call_constants(clause, db, ctx.vars);
  // A builtin of two arguments, each a variable or a constant that
  // converted, reads its arguments straight from the row; a row where an
  // argument is unbound, or a pair the shortcut does not answer, takes the
  // general path below, which reports the same errors in the same order.
  const bool direct = clause.builtin && clause.terms.size() == 2 && args_direct(clause, constants);
  CallArgs args(clause.terms.size());
  for (size_t r = 0; r < rel.size(); ++r) {
    auto row = rel.row(r);
    if (direct) {
      const Value* a = direct_arg(clause, constants, 0, row);
      const Value* b = direct_arg(clause, constants, 1, row);
      if (a && b) {
        if (auto quick = builtins::quick_test(*clause.builtin, *a, *b)) {
          if (*quick) keep(r);
          continue;
        }
      }
    }
    if (auto filled = call_args(clause, constants, row, db, ctx.vars, args); !filled)
      return std::unexpected(filled.error());
    if (auto quick = quick_compare(clause, args)) {
      if (*quick) keep(r);
      continue;
    }
    auto result = call_function(ctx, clause, args);
    if (!result) return std::unexpected(result.error());
    bool holds;
    if (result->kind == CallResult::Kind::Test) {
      holds = result->test;
    } else if (result->kind == CallResult::Kind::Scalar && result->scalar.is(ValueKind::Bool)) {
      holds = result->scalar.as_bool();
    } else {
      return std::unexpected(QueryError::type(clause.name() + " is not a predicate"));
    }
    if (holds) keep(r);
  }
  return {};
}

[[gnu::noinline]] QueryResult<Relation> eval_predicate(EvalContext& ctx, const CClause& clause, const Relation& rel) {
  if (clause.name() == "missing?") return eval_missing(ctx, clause, rel);
  Relation out(rel.width());
  if (rel.empty()) return out;
  out.reserve(rel.size());
  auto tested = test_rows(ctx, clause, rel, [&](size_t r) { out.push(rel.row(r)); });
  if (!tested) return std::unexpected(tested.error());
  return out;
}

// The body's input row: the row itself, or only its join variables.
void push_body_row(Relation& one, std::span<const Value> row, const std::optional<std::vector<VarId>>& join_vars) {
  if (!join_vars) {
    one.push(row);
    return;
  }
  std::span<Value> cut = one.push_empty();
  for (VarId v : *join_vars) cut[v] = row[v];
}

// --- Bodies of not and or over all rows at once ---------------------------
//
// The bodies of not and or are defined per row: each row's body runs over a
// relation of that row alone. Evaluating one body over all rows together
// gives the same solutions, fuel and steps when
//   - every row carries its own number in a hidden column, so rows of
//     different origins never merge in the normalisation between clauses
//     (within one origin, the normalisation merges what it would merge for
//     that row alone);
//   - the rows evaluated together bind the same variables, so they get the
//     plan that each would get alone;
//   - the body makes no rule call (the memo and its fixpoints would see the
//     calls in another order) and calls no function outside the builtins
//     (a provider would see its calls in another order).
// Every clause works row by row, spending fuel per row, so the total is the
// sum over the rows. Only the order of the work differs, which matters for
// which error comes first: when the batch fails, fuel and steps are set
// back and the rows are evaluated one by one, which reports the error (or
// fuel exhaustion) exactly where the per-row evaluation meets it.

std::atomic<bool> reference_evaluation{false};

bool body_batchable(const CBody& body);

bool clause_batchable(const CClause& c) {
  switch (c.kind) {
    case Clause::Kind::DataPattern:
      return true;
    case Clause::Kind::Predicate:
    case Clause::Kind::Function:
      return c.builtin.has_value() || c.name() == "missing?";
    case Clause::Kind::Not:
    case Clause::Kind::Or:
      for (const CBody& b : c.bodies)
        if (!body_batchable(b)) return false;
      return true;
    case Clause::Kind::RuleCall:
      return false;
  }
  return false;
}

bool body_batchable(const CBody& body) {
  for (const CClause& c : body.clauses)
    if (!clause_batchable(c)) return false;
  return true;
}

bool use_batch(const EvalContext& ctx, const CClause& clause, const Relation& rel) {
  if (reference_evaluation || ctx.origin_var == kNoVar || rel.size() < 2) return false;
  if (clause.batchable < 0) {
    bool ok = true;
    for (const CBody& b : clause.bodies) ok = ok && body_batchable(b);
    clause.batchable = ok ? 1 : 0;
  }
  return clause.batchable == 1;
}

// A row's bound set as bits: one word for relations of up to 64 columns,
// a word per 64 columns beyond.
void mark_bound(uint64_t& set, VarId v, bool bound) { set |= uint64_t{bound} << v; }
void mark_bound(std::vector<uint64_t>& set, VarId v, bool bound) { set[v >> 6] |= uint64_t{bound} << (v & 63); }
void unmark(uint64_t& set, VarId v) { set &= ~(uint64_t{1} << v); }
void unmark(std::vector<uint64_t>& set, VarId v) { set[v >> 6] &= ~(uint64_t{1} << (v & 63)); }

template <class BoundSet>
std::vector<std::vector<uint32_t>> groups_by(const EvalContext& ctx, const Relation& rel,
                                             const std::optional<std::vector<VarId>>& join_vars,
                                             const BoundSet& empty) {
  std::vector<std::vector<uint32_t>> groups;
  std::vector<BoundSet> sets;  // one per group
  size_t last = 0;
  for (size_t r = 0; r < rel.size(); ++r) {
    auto row = rel.row(r);
    BoundSet set = empty;
    if (join_vars) {
      for (VarId v : *join_vars) mark_bound(set, v, !row[v].is_absent());
    } else {
      for (VarId v = 0; v < rel.width(); ++v) mark_bound(set, v, !row[v].is_absent());
      if (ctx.origin_var != kNoVar) unmark(set, ctx.origin_var);
    }
    // Rows binding one set mostly come together: the last row's group first.
    size_t g = last;
    if (g >= groups.size() || !(sets[g] == set)) {
      g = static_cast<size_t>(std::find(sets.begin(), sets.end(), set) - sets.begin());
      if (g == groups.size()) {
        sets.push_back(std::move(set));
        groups.emplace_back();
        groups.back().reserve(rel.size() - r);
      }
    }
    groups[g].push_back(static_cast<uint32_t>(r));
    last = g;
  }
  return groups;
}

// The rows of `rel` grouped by the variables their body input binds (all of
// them, or the join variables): rows in one group get one plan. Groups keep
// their rows in order, so a single group is every row of `rel` in order.
std::vector<std::vector<uint32_t>> groups_by_bound_set(const EvalContext& ctx, const Relation& rel,
                                                       const std::optional<std::vector<VarId>>& join_vars) {
  if (rel.width() <= 64) return groups_by(ctx, rel, join_vars, uint64_t{0});
  return groups_by(ctx, rel, join_vars, std::vector<uint64_t>((rel.width() + 63) / 64));
}

// The body's input rows for `rows` of `rel`, each numbered in the hidden
// column by its index in `rel`.
Relation numbered_inputs(const EvalContext& ctx, const Relation& rel, const std::vector<uint32_t>& rows,
                         const std::optional<std::vector<VarId>>& join_vars) {
  const VarId origin = ctx.origin_var;
  const bool every_row = rows.size() == rel.size();  // groups keep rows in order
  if (every_row && !join_vars) {
    Relation in = rel;
    for (size_t r = 0; r < in.size(); ++r) in.row(r)[origin] = Value::long_(static_cast<int64_t>(r));
    return in;
  }
  Relation in(rel.width());
  if (join_vars) {
    in.push_empty_rows(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      auto row = rel.row(rows[i]);
      std::span<Value> cut = in.row(i);
      for (VarId v : *join_vars) cut[v] = row[v];
      cut[origin] = Value::long_(static_cast<int64_t>(rows[i]));
    }
    return in;
  }
  in.reserve(rows.size());
  for (uint32_t r : rows) in.push(rel.row(r))[origin] = Value::long_(static_cast<int64_t>(r));
  return in;
}

// Fuel and steps before a batch, to set back when it fails.
struct FuelMark {
  uint64_t fuel, steps;
  void restore(EvalContext& ctx) const {
    ctx.fuel = fuel;
    ctx.steps = steps;
  }
};

QueryResult<Relation> eval_not_rows(EvalContext& ctx, const CClause& clause, Relation rel,
                                    std::vector<RuleKey>& in_progress);

// A branch of one data pattern whose only variable is a join variable (any
// variable, for an or without join variables): a candidate for HeldTest.
bool single_pattern(const CClause& clause, const CBody& branch) {
  if (branch.clauses.size() != 1) return false;
  const CClause& c = branch.clauses[0];
  if (c.kind != Clause::Kind::DataPattern || !c.terms[0].is_var()) return false;
  if (!clause.join_vars) return true;
  const auto& join = *clause.join_vars;
  return std::find(join.begin(), join.end(), c.terms[0].var) != join.end();
}

// A branch tested on the rows where they are counts as one level deeper,
// as its body does when evaluated; false when that is too deep.
bool enter_tested_branch(EvalContext& ctx) {
  DepthGuard depth(ctx);
  if (depth.too_deep()) return false;
  depth.record();
  return true;
}

// Tests a branch through its HeldTest, marking the rows it holds for.
bool held_branch(EvalContext& ctx, const HeldTest& test, const Relation& rel, std::vector<uint8_t>& kept) {
  return enter_tested_branch(ctx) && test.mark(ctx, rel, kept).has_value();
}

QueryResult<Relation> eval_not(EvalContext& ctx, const CClause& clause, Relation rel,
                               std::vector<RuleKey>& in_progress) {
  if (!use_batch(ctx, clause, rel)) return eval_not_rows(ctx, clause, std::move(rel), in_progress);
  const FuelMark mark{ctx.fuel, ctx.steps};
  std::vector<uint8_t> unmatched(rel.size(), 1);
  // A body of one pattern that names a value under a bound entity is
  // tested on the rows where they are (see HeldTest).
  if (single_pattern(clause, clause.bodies[0])) {
    if (auto held = HeldTest::prepare(ctx, clause.bodies[0].clauses[0], rel)) {
      std::vector<uint8_t> matched(rel.size(), 0);
      if (!held_branch(ctx, *held, rel, matched)) {
        mark.restore(ctx);
        return eval_not_rows(ctx, clause, std::move(rel), in_progress);
      }
      for (size_t r = 0; r < rel.size(); ++r) unmatched[r] = !matched[r];
      rel.keep_rows(unmatched);
      return rel;
    }
  }
  const bool outer_in_not = ctx.in_not;
  ctx.in_not = true;
  bool failed = false;
  for (const auto& rows : groups_by_bound_set(ctx, rel, clause.join_vars)) {
    auto solutions = eval_conjunction(ctx, clause.bodies[0], numbered_inputs(ctx, rel, rows, clause.join_vars),
                                      in_progress, /*normalize_last=*/false);
    if (!solutions) {
      failed = true;
      break;
    }
    for (size_t s = 0; s < solutions->size(); ++s)
      unmatched[static_cast<size_t>(solutions->row(s)[ctx.origin_var].as_long())] = 0;
  }
  ctx.in_not = outer_in_not;
  if (failed) {
    mark.restore(ctx);
    return eval_not_rows(ctx, clause, std::move(rel), in_progress);
  }
  rel.keep_rows(unmatched);
  return rel;
}

QueryResult<Relation> eval_not_rows(EvalContext& ctx, const CClause& clause, Relation rel,
                                    std::vector<RuleKey>& in_progress) {
  Relation out(rel.width());
  // Rule calls in the body run to their fixpoint before the negation
  // reads them (see rules.cpp).
  const bool outer_in_not = ctx.in_not;
  ctx.in_not = true;
  struct Restore {
    EvalContext& ctx;
    bool in_not;
    ~Restore() { ctx.in_not = in_not; }
  } restore{ctx, outer_in_not};
  for (size_t r = 0; r < rel.size(); ++r) {
    auto row = rel.row(r);
    Relation one(rel.width());
    push_body_row(one, row, clause.join_vars);
    auto solutions = eval_conjunction(ctx, clause.bodies[0], std::move(one), in_progress, /*normalize_last=*/false);
    if (!solutions) return std::unexpected(solutions.error());
    if (solutions->empty()) out.push(row);
  }
  return out;
}

// Appends row R merged with each solution of its branch: the names to
// carry (all of the solution's for or, the join variables for or-join)
// must agree with R where R binds them and are bound where it does not.
void merge_solutions(const EvalContext& ctx, const CClause& clause, std::span<const Value> row,
                     const Relation& solutions, size_t s_begin, size_t s_end, Relation& out) {
  const uint32_t width = row.size();
  for (size_t s = s_begin; s < s_end; ++s) {
    auto sol = solutions.row(s);
    std::span<Value> m = out.push(row);
    bool ok = true;
    auto carry = [&](VarId v) {
      if (sol[v].is_absent()) return;
      if (m[v].is_absent()) {
        m[v] = sol[v];
      } else if (!values_equal(m[v], sol[v])) {
        ok = false;
      }
    };
    if (clause.join_vars) {
      for (VarId v : *clause.join_vars)
        if (ok) carry(v);
    } else {
      for (VarId v = 0; v < width && ok; ++v)
        if (v != ctx.origin_var) carry(v);
    }
    if (!ok) out.pop();
  }
}

QueryResult<Relation> eval_or_rows(EvalContext& ctx, const CClause& clause, Relation rel,
                                   std::vector<RuleKey>& in_progress) {
  Relation out(rel.width());
  const uint32_t width = rel.width();
  for (size_t r = 0; r < rel.size(); ++r) {
    auto row = rel.row(r);
    // A row that binds nothing (the start of a query) merges with an or's
    // solution into that solution itself, without the hidden column.
    const bool takes_solutions =
        !reference_evaluation && !clause.join_vars && std::all_of(row.begin(), row.end(), [](const Value& v) { return v.is_absent(); });
    for (const CBody& branch : clause.bodies) {
      Relation one(width);
      push_body_row(one, row, clause.join_vars);
      // The solutions' order does not matter: each is merged on its own and
      // the clause's output is normalised.
      auto solutions = eval_conjunction(ctx, branch, std::move(one), in_progress, /*normalize_last=*/false);
      if (!solutions) return std::unexpected(solutions.error());
      if (takes_solutions) {
        // The row's own hidden column is unbound, and the body's clauses
        // keep it so; only a value set inside is cleared.
        if (ctx.origin_var != kNoVar)
          for (size_t s = 0; s < solutions->size(); ++s)
            if (Value& o = solutions->row(s)[ctx.origin_var]; !o.is_absent()) o = Value();
        out.append(std::move(*solutions));
        continue;
      }
      merge_solutions(ctx, clause, row, *solutions, 0, solutions->size(), out);
    }
  }
  return out;
}

// What merging a branch's solution into the row it came from gives: the
// row itself (every name the solution carries the row binds, to an equal
// value), no row (a carried name the row binds differently), or a new row
// (the solution binds a name the row leaves unbound).
enum class Merge { Same, None, New };

Merge merge_kind(const EvalContext& ctx, const CClause& clause, std::span<const Value> row,
                 std::span<const Value> sol) {
  Merge kind = Merge::Same;
  auto carry = [&](VarId v) {
    if (sol[v].is_absent()) return;
    if (row[v].is_absent()) {
      kind = Merge::New;
    } else if (!values_equal(row[v], sol[v])) {
      kind = Merge::None;
    }
  };
  if (clause.join_vars) {
    for (VarId v : *clause.join_vars)
      if (kind != Merge::None) carry(v);
  } else {
    for (VarId v = 0; v < row.size() && kind != Merge::None; ++v)
      if (v != ctx.origin_var) carry(v);
  }
  return kind;
}

// A branch that is one builtin predicate over names its input binds: it
// keeps or drops whole rows. (An or-join branch sees only the join
// variables, so a predicate naming any other is left to the evaluation,
// which reports it unbound.)
bool single_test(const CClause& clause, const CBody& branch) {
  if (branch.clauses.size() != 1) return false;
  const CClause& c = branch.clauses[0];
  if (c.kind != Clause::Kind::Predicate || !c.builtin) return false;
  if (!clause.join_vars) return true;
  const auto& join = *clause.join_vars;
  return std::all_of(c.terms.begin(), c.terms.end(), [&](const CTerm& t) {
    return !t.is_var() || std::find(join.begin(), join.end(), t.var) != join.end();
  });
}

// Tests one single-test branch on every row of `rel`, marking the rows it
// holds for. Its body counts as one level deeper, as when evaluated.
bool test_branch(EvalContext& ctx, const CBody& branch, const Relation& rel, std::vector<uint8_t>& kept) {
  return enter_tested_branch(ctx) &&
         test_rows(ctx, branch.clauses[0], rel, [&](size_t r) { kept[r] = 1; }).has_value();
}

// The union of the branches' merges, as the rows of `rel` that some branch
// solution merges into unchanged, in their order, followed by the merges
// that bind more. An or whose branches only test the row (predicates,
// patterns over bound names) so keeps `rel`'s order and needs no sort.
QueryResult<Relation> eval_or(EvalContext& ctx, const CClause& clause, Relation rel,
                              std::vector<RuleKey>& in_progress) {
  if (!use_batch(ctx, clause, rel)) return eval_or_rows(ctx, clause, std::move(rel), in_progress);
  const FuelMark mark{ctx.fuel, ctx.steps};
  auto per_row = [&] {
    mark.restore(ctx);
    return eval_or_rows(ctx, clause, std::move(rel), in_progress);
  };
  std::vector<uint8_t> kept(rel.size(), 0);
  Relation merged(rel.width());
  // A branch of one predicate tests the rows where they are, and so does a
  // branch of one pattern naming a value under a bound entity whose holders
  // can be read at once (HeldTest); every other branch reads the same
  // numbered inputs, built once and copied for all but the last such branch.
  std::vector<std::unique_ptr<HeldTest>> held(clause.bodies.size());
  size_t last_general = clause.bodies.size();
  for (size_t b = 0; b < clause.bodies.size(); ++b) {
    const CBody& branch = clause.bodies[b];
    if (single_test(clause, branch)) continue;
    if (single_pattern(clause, branch)) held[b] = HeldTest::prepare(ctx, branch.clauses[0], rel);
    if (!held[b]) last_general = b;
  }
  std::vector<Relation> inputs;
  if (last_general < clause.bodies.size())
    for (const auto& rows : groups_by_bound_set(ctx, rel, clause.join_vars))
      inputs.push_back(numbered_inputs(ctx, rel, rows, clause.join_vars));
  for (size_t b = 0; b < clause.bodies.size(); ++b) {
    const CBody& branch = clause.bodies[b];
    if (single_test(clause, branch)) {
      if (!test_branch(ctx, branch, rel, kept)) return per_row();
      continue;
    }
    if (held[b]) {
      if (!held_branch(ctx, *held[b], rel, kept)) return per_row();
      continue;
    }
    for (Relation& group_inputs : inputs) {
      Relation branch_inputs = b == last_general ? std::move(group_inputs) : Relation(group_inputs);
      auto solutions = eval_conjunction(ctx, branch, std::move(branch_inputs), in_progress, /*normalize_last=*/false);
      if (!solutions) return per_row();
      for (size_t s = 0; s < solutions->size(); ++s) {
        const size_t r = static_cast<size_t>(solutions->row(s)[ctx.origin_var].as_long());
        switch (merge_kind(ctx, clause, rel.row(r), solutions->row(s))) {
          case Merge::Same:
            kept[r] = 1;
            break;
          case Merge::New:
            merge_solutions(ctx, clause, rel.row(r), *solutions, s, s + 1, merged);
            break;
          case Merge::None:
            break;
        }
      }
    }
  }
  rel.keep_rows(kept);
  rel.append(std::move(merged));
  return rel;
}

// An or whose every branch is a single test, or a not whose body is one,
// filters rows: the output is the rows some branch holds for (for the not,
// the rows its body does not hold for), in their order, and `rel` stays as
// it was, so the clause is order-free like the predicates it is made of.
bool filtering(const CClause& c) {
  if (c.kind == Clause::Kind::Not) return c.bodies.size() == 1 && single_test(c, c.bodies[0]);
  if (c.kind != Clause::Kind::Or || c.bodies.empty()) return false;
  return std::all_of(c.bodies.begin(), c.bodies.end(), [&](const CBody& b) { return single_test(c, b); });
}

[[gnu::noinline]] QueryResult<Relation> eval_filtering(EvalContext& ctx, const CClause& clause, const Relation& rel,
                                                       std::vector<RuleKey>& in_progress) {
  const bool negated = clause.kind == Clause::Kind::Not;
  std::vector<uint8_t> held(rel.size(), 0);
  for (const CBody& branch : clause.bodies) {
    if (test_branch(ctx, branch, rel, held)) continue;
    // A failure is reported where the evaluation row by row meets it.
    return negated ? eval_not_rows(ctx, clause, Relation(rel), in_progress)
                   : eval_or_rows(ctx, clause, Relation(rel), in_progress);
  }
  const uint8_t keep = negated ? 0 : 1;
  Relation out(rel.width());
  out.reserve(static_cast<size_t>(std::count(held.begin(), held.end(), keep)));
  for (size_t r = 0; r < rel.size(); ++r)
    if (held[r] == keep) out.push(rel.row(r));
  return out;
}

}  // namespace

void set_reference_evaluation(bool on) { reference_evaluation = on; }
bool reference_evaluation_on() { return reference_evaluation; }

QueryError too_deep_error() {
  return QueryError::unsupported("query bodies nested deeper than " + std::to_string(kMaxEvalDepth) + " levels");
}

bool deep_stack_needed() {
  const ThreadStack& s = current_stack();
  return frame_address() < s.low + kStackReserve;
}

QueryResult<void> run_on_deep_stack(absl::FunctionRef<void()> fn) {
  if (current_stack().deep) return std::unexpected(too_deep_error());
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  void* mem = mmap(nullptr, kDeepStackBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (mem == MAP_FAILED) return std::unexpected(QueryError::unsupported("no address space for deep rule evaluation"));
  // The lowest page stays inaccessible, so an overflow faults at once.
  mprotect(mem, page, PROT_NONE);
  DeepStart start{&fn, reinterpret_cast<uintptr_t>(mem) + page};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, mem, kDeepStackBytes);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, deep_thread_main, &start);
  pthread_attr_destroy(&attr);
  if (rc == 0) pthread_join(thread, nullptr);
  munmap(mem, kDeepStackBytes);
  if (rc != 0) return std::unexpected(QueryError::unsupported("cannot start a thread for deep rule evaluation"));
  return {};
}

// Clauses whose output for a set of rows is the union of their outputs for
// each row, however the rows are ordered or repeated: predicates and
// function clauses that call builtins (or read the database without
// spending fuel), and ors and nots made of such predicates. A function
// provider is left out: it would see its calls in another order and more
// often. Only which row fails first depends on the order of the rows.
bool order_free(const CClause& c) {
  if (c.kind == Clause::Kind::Or || c.kind == Clause::Kind::Not) return filtering(c);
  if (c.kind != Clause::Kind::Predicate && c.kind != Clause::Kind::Function) return false;
  if (c.builtin) return true;
  const std::string& name = c.name();
  return name == "missing?" || name == "get-else" || name == "ground";
}

QueryResult<Relation> eval_conjunction(EvalContext& ctx, const CBody& body, Relation rel,
                                       std::vector<RuleKey>& in_progress, bool normalize_last, SolutionSink* sink) {
  if (body.clauses.empty()) return rel;
  if (deep_stack_needed()) {
    return on_deep_stack<Relation>(
        [&] { return eval_conjunction(ctx, body, std::move(rel), in_progress, normalize_last, sink); });
  }
  DepthGuard depth(ctx);
  if (depth.too_deep()) return std::unexpected(too_deep_error());
  depth.record();
  const std::vector<uint32_t>& order = clause_order(ctx, body, rel);
  const std::vector<VarId>* result_order = std::exchange(ctx.result_order, nullptr);
  // Clauses from this step on work row by row and leave their rows unsorted
  // (see below), so a scan just before them gives the rows their order at
  // the end.
  size_t free_from = order.size();
  if (result_order)
    while (free_from > 0 && !reference_evaluation && order_free(body.clauses[order[free_from - 1]])) --free_from;
  // Whether the relation is in the form the next clause would see without
  // skipped normalizations (see below).
  bool as_specified = true;
  for (size_t step = 0; step < order.size(); ++step) {
    const uint32_t index = order[step];
    const CClause& clause = body.clauses[index];
    auto eval_clause = [&]() __attribute__((always_inline)) -> QueryResult<Relation> {
      switch (clause.kind) {
        case Clause::Kind::DataPattern:
          return scan_pattern(ctx, clause, std::move(rel));
        case Clause::Kind::Predicate:
          return eval_predicate(ctx, clause, rel);
        case Clause::Kind::Function:
          return eval_function_clause(ctx, clause, rel);
        case Clause::Kind::Not:
          if (!reference_evaluation && filtering(clause)) return eval_filtering(ctx, clause, rel, in_progress);
          return eval_not(ctx, clause, std::move(rel), in_progress);
        case Clause::Kind::Or:
          if (!reference_evaluation && filtering(clause)) return eval_filtering(ctx, clause, rel, in_progress);
          return eval_or(ctx, clause, std::move(rel), in_progress);
        case Clause::Kind::RuleCall:
          return eval_rule_call_clause(ctx, clause, std::move(rel), in_progress,
                                       step + 1 == order.size() ? sink : nullptr);
      }
      return Relation();
    };
    // Only a scan whose rows keep their order to the end, where the caller
    // sorts them, sees the caller's order.
    if (result_order && !normalize_last && step + 1 >= free_from && clause.kind == Clause::Kind::DataPattern)
      ctx.result_order = result_order;
    // Made in place from the clause's result: a default-made result would
    // be cleared first and then assigned, for every clause of every call.
    QueryResult<Relation> next = eval_clause();
    ctx.result_order = nullptr;
    if (!next && !as_specified) {
      // The clause met a failure reading rows out of order. Run again over
      // the rows in order, which fails at the row the specified order
      // meets first. (Only predicates, function clauses and filtering ors
      // read rows out of order, and they leave `rel` as it was.)
      rel.normalize();
      next = eval_clause();
    }
    if (!next) return std::unexpected(std::move(next.error()));
    rel = std::move(*next);
    if (rel.empty()) return rel;
    as_specified = true;
    const bool more = step + 1 < order.size();
    if (rel.size() >= 2 && (normalize_last || more)) {
      // A clause that works row by row on its own is left the rows as they
      // are, and the normalization after it puts its output in order
      // instead: it yields the same rows, duplicates for duplicates, and a
      // filter then sorts only what it kept.
      if (more && !reference_evaluation && order_free(body.clauses[order[step + 1]]))
        as_specified = false;
      else
        rel.normalize();
    }
  }
  return rel;
}

}  // namespace velmor::exec
