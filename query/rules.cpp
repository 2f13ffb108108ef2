// Rule calls: top-down evaluation with a memo of the tuples derived per
// (rule, bound arguments) key, a cut for keys already under evaluation, and
// a fixpoint at the outermost call that repeats whole passes until one
// derives nothing new.
//
// Within one pass every key is evaluated at most once: a later call in the
// same pass reads what the memo holds. The fixpoint still repeats passes
// until one adds nothing anywhere, and in that pass the memo stays constant
// while every key reached is evaluated against it, so the memo is closed
// under the rules for every key reached: the result is the one that
// re-evaluating every call would give, without its exponential cost on
// graphs with many paths.
//
// A key whose calls all read the same tuples as in its previous evaluation
// is not evaluated again: its trace is replayed (see RuleTrace), which makes
// the same calls in the same order and spends the same fuel.
#include <algorithm>

#include "query/eval.h"
#include "query/scan.h"

namespace velmor::exec {
namespace {

// Orderly limits for rule sets whose derivations never end under an
// unbounded fuel budget (for example counting upward with inc).
constexpr uint64_t kMaxFixpointPasses = 100000;
constexpr size_t kMaxMemoTuples = 4'000'000;
// Work of rule evaluation that fuel does not see: tuples read by rule
// calls beyond those that became new memo tuples. A rule set that keeps
// deriving re-reads a growing memo in every pass for one new tuple, so this
// waste grows with the square of the passes; the bound stops it within
// seconds, while finite recursions (each read mostly deriving a new tuple,
// as down a long chain) stay far below it.
constexpr uint64_t kMaxRuleWork = 20'000'000;

QueryError work_limit_error() {
  return QueryError::unsupported("rule evaluation re-read more than " + std::to_string(kMaxRuleWork) +
                                 " tuples without settling");
}

QueryResult<void> eval_entry(EvalContext& ctx, RuleEntry& entry, std::vector<RuleKey>& in_progress);

// Repeats passes over `entry` until one adds no tuple anywhere; every pass
// after the first costs one unit of fuel. Run by the outermost call and by
// calls inside `not` bodies, whose negation needs the complete result.
QueryResult<void> run_fixpoint(EvalContext& ctx, RuleEntry& entry, std::vector<RuleKey>& in_progress) {
  const uint64_t outer_floor = ctx.pass_floor;
  const bool outer_changed = ctx.memo.changed;
  bool any = false;
  for (uint64_t pass = 1;; ++pass) {
    ctx.pass_floor = ++ctx.pass_counter;
    ctx.memo.changed = false;
    auto done = eval_entry(ctx, entry, in_progress);
    if (!done) return done;
    if (!ctx.memo.changed) break;
    any = true;
    if (ctx.fuel == 0) return std::unexpected(QueryError::fuel_exhausted());
    --ctx.fuel;
    if (pass >= kMaxFixpointPasses)
      return std::unexpected(QueryError::unsupported("rule evaluation did not settle within " +
                                                     std::to_string(kMaxFixpointPasses) + " passes"));
  }
  // Keys evaluated in the outer pass before this fixpoint stay evaluated:
  // what they read may have grown since, but then `changed` is set and the
  // outer fixpoint runs another pass.
  ctx.pass_floor = outer_floor;
  ctx.memo.changed = outer_changed || any;
  return {};
}

}  // namespace

// Takes the solutions of one definition's body into the key's entry: each
// becomes the tuple of its head variables' values. Their order matters to
// nobody but the error for a solution that leaves a head variable unbound,
// which names the variable missing from the first such solution in row
// order; those solutions are kept aside for it.
struct SolutionSink {
  EvalContext& ctx;
  RuleEntry& entry;
  const CRule& rule;
  Relation incomplete;
  std::vector<Value> tuple;

  SolutionSink(EvalContext& c, RuleEntry& e, const CRule& r)
      : ctx(c), entry(e), rule(r), incomplete(c.vars.size()), tuple(r.head.size()) {}

  QueryResult<void> take(std::span<const Value> solution) {
    for (size_t i = 0; i < rule.head.size(); ++i) {
      const Value& v = solution[rule.head[i]];
      if (v.is_absent()) {
        incomplete.push(solution);
        return {};
      }
      tuple[i] = v;
    }
    return take_tuple();
  }

  // Takes `tuple`, filled by the caller with a complete solution's head.
  QueryResult<void> take_tuple() {
    if (entry.tuples.insert(tuple)) {
      ctx.memo.changed = true;
      if (++ctx.memo_size > kMaxMemoTuples)
        return std::unexpected(QueryError::unsupported("rules derived more than " + std::to_string(kMaxMemoTuples) +
                                                       " tuples"));
    }
    return {};
  }

  // Kept out of line: it would otherwise sit in every frame of the recursion.
  [[gnu::noinline]] QueryResult<void> take_all(const Relation& solutions) {
    for (size_t s = 0; s < solutions.size(); ++s) {
      auto taken = take(solutions.row(s));
      if (!taken) return taken;
    }
    return {};
  }

  QueryResult<void> finish() {
    if (incomplete.empty()) return {};
    incomplete.normalize();
    for (VarId v : rule.head)
      if (incomplete.row(0)[v].is_absent()) return std::unexpected(QueryError::unbound_variable(ctx.vars.name(v)));
    return {};
  }
};

namespace {

// Evaluates every definition of the key, recording its calls.
QueryResult<void> evaluate_bodies(EvalContext& ctx, RuleEntry& entry, const std::vector<CRule>& rules,
                                  std::vector<RuleKey>& in_progress, std::vector<RuleCallEvent> resume) {
  const RuleKey& key = *entry.key;
  // The entry's trace is written afresh (its storage reused); `resume`
  // already holds what a replay took from it.
  RuleTrace& trace = entry.trace;
  trace.valid = false;
  trace.events.clear();
  trace.tail_steps = 0;
  trace.max_depth_offset = 0;
  RuleRecorder recorder{&trace, ctx.depth, ctx.steps, std::move(resume), 0};
  RuleRecorder* outer_recorder = ctx.recorder;
  const bool outer_in_not = ctx.in_not;
  ctx.recorder = &recorder;
  ctx.in_not = false;
  struct Restore {
    EvalContext& ctx;
    RuleRecorder* recorder;
    bool in_not;
    ~Restore() {
      ctx.recorder = recorder;
      ctx.in_not = in_not;
    }
  } restore{ctx, outer_recorder, outer_in_not};

  const uint32_t width = ctx.vars.size();
  for (const CRule& rule : rules) {
    if (key.args.size() != rule.head.size())
      return std::unexpected(QueryError::arity("rule " + key.name + " expects " + std::to_string(rule.head.size()) +
                                               " arguments"));
    for (size_t i = 0; i < rule.required; ++i)
      if (key.args[i].is_absent())
        return std::unexpected(QueryError::unbound_variable("rule " + key.name + " requires its first " +
                                                            std::to_string(rule.required) + " arguments bound"));
    Relation input(width);
    std::span<Value> row = input.push_empty();
    // A head that names a variable twice derives nothing for arguments
    // that disagree at those positions.
    bool agree = true;
    for (size_t i = 0; i < rule.head.size() && agree; ++i) {
      const Value& arg = key.args[i];
      if (arg.is_absent()) continue;
      Value& slot = row[rule.head[i]];
      if (slot.is_absent()) {
        slot = arg;
      } else {
        agree = values_equal(slot, arg);
      }
    }
    if (!agree) continue;
    SolutionSink sink(ctx, entry, rule);
    auto solutions =
        eval_conjunction(ctx, rule.body, std::move(input), in_progress, /*normalize_last=*/false, &sink);
    if (!solutions) return std::unexpected(solutions.error());
    auto taken = sink.take_all(*solutions);
    if (!taken) return taken;
    auto finished = sink.finish();
    if (!finished) return finished;
  }
  trace.tail_steps = ctx.steps - recorder.mark;
  trace.valid = true;
  return {};
}

// Repeats the key's previous evaluation from its trace. Returns true when
// every call read what it read then; otherwise the calls made so far are in
// `resume` (the last with the tuple count it read now) and their datoms
// are given back, for the evaluation that follows to take again.
QueryResult<bool> replay(EvalContext& ctx, RuleEntry& entry, std::vector<RuleKey>& in_progress,
                         std::vector<RuleCallEvent>& resume) {
  const int base = ctx.depth;
  uint64_t spent = 0;
  const std::vector<RuleCallEvent>& events = entry.trace.events;
  for (size_t i = 0; i < events.size(); ++i) {
    const RuleCallEvent& ev = events[i];
    auto paid = ctx.spend_steps(ev.steps_before);
    if (!paid) return std::unexpected(paid.error());
    spent += ev.steps_before;
    ctx.depth = base + static_cast<int>(ev.depth_offset);
    // Whether a call in `not` is cut depends on the keys under way now.
    const bool fixpoint = ev.in_not && !ev.callee->in_progress;
    auto called = fixpoint ? run_fixpoint(ctx, *ev.callee, in_progress) : eval_entry(ctx, *ev.callee, in_progress);
    ctx.depth = base;
    if (!called) return std::unexpected(called.error());
    if (ev.callee->tuples.size() != ev.seen) {
      resume.assign(events.begin(), events.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      resume.back().seen = ev.callee->tuples.size();
      ctx.fuel += spent;
      ctx.steps -= spent;
      return false;
    }
  }
  auto paid = ctx.spend_steps(entry.trace.tail_steps);
  if (!paid) return std::unexpected(paid.error());
  return true;
}

// One evaluation of a key: nothing when it is under way (the cut) or was
// evaluated in this pass already; else a replay of its trace or an
// evaluation of its definitions.
QueryResult<void> eval_entry(EvalContext& ctx, RuleEntry& entry, std::vector<RuleKey>& in_progress) {
  if (entry.in_progress) return {};
  if (ctx.pass_floor != 0 && entry.evaluated_pass >= ctx.pass_floor) return {};
  if (deep_stack_needed())
    return on_deep_stack<void>([&] { return eval_entry(ctx, entry, in_progress); });
  const RuleKey& key = *entry.key;
  auto rules = ctx.compiled_rules.find(key.name);
  if (rules == ctx.compiled_rules.end()) return std::unexpected(QueryError::unsupported("unknown rule " + key.name));

  // The cut reads the flag on the entry; the list itself only tells
  // whether any evaluation is under way, so it holds empty placeholders.
  entry.in_progress = true;
  in_progress.emplace_back();
  struct Pop {
    std::vector<RuleKey>& keys;
    RuleEntry& entry;
    ~Pop() {
      keys.pop_back();
      entry.in_progress = false;
    }
  } pop{in_progress, entry};

  std::vector<RuleCallEvent> resume;
  bool replayed = false;
  if (entry.trace.valid && ctx.depth + static_cast<int64_t>(entry.trace.max_depth_offset) <= kMaxEvalDepth) {
    auto r = replay(ctx, entry, in_progress, resume);
    if (!r) return std::unexpected(r.error());
    replayed = *r;
  }
  if (!replayed) {
    auto done = evaluate_bodies(ctx, entry, rules->second, in_progress, std::move(resume));
    if (!done) return done;
  }
  entry.evaluated_pass = ctx.pass_counter;
  return {};
}

// The key of one row's call, written into `key` (reused from row to row):
// bound variables and constants give values, unbound variables and `_`
// give Absent.
QueryResult<void> call_key(const CClause& clause, std::span<const Value> row, const Db* db, RuleKey& key) {
  if (key.name != clause.name()) key.name = clause.name();
  key.args.clear();
  for (const CTerm& t : clause.terms) {
    if (t.is_var()) {
      key.args.push_back(row[t.var]);
    } else if (t.is_blank()) {
      key.args.push_back(Value());
    } else {
      std::optional<Value> v;
      if (db) v = value_from_edn(*db, *t.constant);
      if (!v) return std::unexpected(QueryError::type("bad rule argument " + t.constant->to_string()));
      key.args.push_back(std::move(*v));
    }
  }
  return {};
}

// The sink path of join_tuples for one row; nothing when some head
// variable would stay unbound (the caller then takes the plain path).
std::optional<QueryResult<void>> sink_directly(const CClause& clause, std::span<const Value> row,
                                               const TupleSet& tuples, size_t seen, SolutionSink& sink) {
  const size_t n = clause.terms.size();
  struct Compare {
    uint32_t position;
    uint32_t other;  // a tuple position, or ~0u to compare with the row
    VarId var;
  };
  Compare compares[16];
  uint32_t bound_at[16];  // per position: the tuple position binding its variable first
  size_t ncompares = 0;
  for (uint32_t i = 0; i < n; ++i) {
    bound_at[i] = ~0u;
    const CTerm& t = clause.terms[i];
    if (!t.is_var()) continue;
    if (!row[t.var].is_absent()) {
      compares[ncompares++] = {i, ~0u, t.var};
      continue;
    }
    uint32_t first = ~0u;
    for (uint32_t k = 0; k < i && first == ~0u; ++k)
      if (clause.terms[k].is_var() && clause.terms[k].var == t.var && bound_at[k] == k) first = k;
    if (first != ~0u) {
      compares[ncompares++] = {i, first, kNoVar};
    } else {
      bound_at[i] = i;
    }
  }
  // Where each head value comes from: the row, or a tuple position.
  const auto& head = sink.rule.head;
  uint32_t from_tuple[16];
  if (head.size() > 16) return std::nullopt;
  for (size_t h = 0; h < head.size(); ++h) {
    from_tuple[h] = ~0u;
    if (!row[head[h]].is_absent()) continue;
    for (uint32_t i = 0; i < n && from_tuple[h] == ~0u; ++i)
      if (bound_at[i] == i && clause.terms[i].var == head[h]) from_tuple[h] = i;
    if (from_tuple[h] == ~0u) return std::nullopt;
  }
  for (size_t k = 0; k < seen; ++k) {
    // The set may be the one the sink adds to: read the tuple anew each
    // time and take its values before inserting.
    std::span<const Value> tuple = tuples.tuple(k);
    bool ok = true;
    for (size_t c = 0; c < ncompares && ok; ++c) {
      const Compare& cmp = compares[c];
      ok = cmp.other == ~0u ? values_equal(tuple[cmp.position], row[cmp.var])
                            : values_equal(tuple[cmp.position], tuple[cmp.other]);
    }
    if (!ok) continue;
    for (size_t h = 0; h < head.size(); ++h)
      sink.tuple[h] = from_tuple[h] == ~0u ? row[head[h]] : tuple[from_tuple[h]];
    auto taken = sink.take_tuple();
    if (!taken) return taken;
  }
  return QueryResult<void>{};
}

// Appends `row` joined with the first `seen` tuples. Per position of the
// call: a variable the row binds is compared, the first unbound occurrence
// of a variable is bound, later occurrences compare with that position.
[[gnu::noinline]] QueryResult<void> join_tuples(const CClause& clause, std::span<const Value> row,
                                                const TupleSet& tuples, size_t seen, Relation& out,
                                                SolutionSink* sink) {
  if (seen == 0) return {};
  struct Compare {
    uint32_t position;
    VarId var;       // compared with the row's value, or
    uint32_t other;  // with the tuple's value at an earlier position
  };
  struct Bind {
    uint32_t position;
    VarId var;
  };
  Compare compares[16];
  Bind binds[16];
  size_t ncompares = 0, nbinds = 0;
  const size_t n = clause.terms.size();
  if (sink && n <= 16 && !reference_evaluation_on()) {
    // Straight into the sink: each head value comes from the row or from
    // the tuple position that binds it, so no row is made per tuple. A
    // head variable left unbound needs the whole row (for its error): the
    // plain path below handles that row.
    auto direct = sink_directly(clause, row, tuples, seen, *sink);
    if (direct) return *direct;
  }
  if (n > 16 || sink) {
    // The plain path: copy, then unify position by position. A sink takes
    // each row as it is made; the tuple set may be the one the sink adds
    // to, so a tuple is read again for every row.
    for (size_t k = 0; k < seen; ++k) {
      std::span<const Value> tuple = tuples.tuple(k);
      std::span<Value> copy = out.push(row);
      bool ok = true;
      for (size_t i = 0; i < n && ok; ++i) {
        const CTerm& t = clause.terms[i];
        if (!t.is_var()) continue;
        if (copy[t.var].is_absent()) {
          copy[t.var] = tuple[i];
        } else {
          ok = values_equal(tuple[i], copy[t.var]);
        }
      }
      if (!ok) {
        out.pop();
      } else if (sink) {
        auto taken = sink->take(out.row(out.size() - 1));
        out.pop();
        if (!taken) return taken;
      }
    }
    return {};
  }
  for (uint32_t i = 0; i < n; ++i) {
    const CTerm& t = clause.terms[i];
    if (!t.is_var()) continue;
    if (!row[t.var].is_absent()) {
      compares[ncompares++] = {i, t.var, ~0u};
      continue;
    }
    uint32_t first = ~0u;
    for (size_t b = 0; b < nbinds; ++b)
      if (binds[b].var == t.var) first = binds[b].position;
    if (first != ~0u) {
      compares[ncompares++] = {i, kNoVar, first};
    } else {
      binds[nbinds++] = {i, t.var};
    }
  }
  for (size_t k = 0; k < seen; ++k) {
    std::span<const Value> tuple = tuples.tuple(k);
    bool ok = true;
    for (size_t c = 0; c < ncompares && ok; ++c) {
      const Compare& cmp = compares[c];
      ok = cmp.var != kNoVar ? values_equal(tuple[cmp.position], row[cmp.var])
                             : values_equal(tuple[cmp.position], tuple[cmp.other]);
    }
    if (!ok) continue;
    std::span<Value> copy = out.push(row);
    for (size_t b = 0; b < nbinds; ++b) copy[binds[b].var] = tuple[binds[b].position];
  }
  return {};
}

}  // namespace

QueryResult<void> eval_rule_call(EvalContext& ctx, const RuleKey& key, std::vector<RuleKey>& in_progress) {
  return eval_entry(ctx, ctx.memo.entry(key), in_progress);
}

QueryResult<Relation> eval_rule_call_clause(EvalContext& ctx, const CClause& clause, Relation rel,
                                            std::vector<RuleKey>& in_progress, SolutionSink* sink) {
  const Db* db = ctx.default_db();
  Relation out(rel.width());
  RuleRecorder* recorder = ctx.recorder;
  RuleKey key;
  for (size_t r = 0; r < rel.size(); ++r) {
    auto row = rel.row(r);
    auto made = call_key(clause, row, db, key);
    if (!made) return std::unexpected(made.error());
    RuleEntry& entry = ctx.memo.entry(key);

    // The outermost call, and a call inside `not` whose key is not under
    // way, run a fixpoint; any other call evaluates once and leaves the
    // repeating to the fixpoint around it.
    const bool fixpoint = in_progress.empty() || (ctx.in_not && !entry.in_progress);
    size_t seen;
    RuleCallEvent event;
    if (recorder) event.steps_before = ctx.steps - recorder->mark;
    if (recorder && recorder->resume_pos < recorder->resume.size()) {
      // A replay made this call already, at this point of the evaluation.
      seen = recorder->resume[recorder->resume_pos++].seen;
    } else {
      auto done = fixpoint ? run_fixpoint(ctx, entry, in_progress) : eval_entry(ctx, entry, in_progress);
      if (!done) return std::unexpected(done.error());
      seen = entry.tuples.size();
    }
    ctx.rule_work += seen + 1;
    if (ctx.rule_work > ctx.memo_size + kMaxRuleWork) return std::unexpected(work_limit_error());
    if (recorder) {
      event.callee = &entry;
      event.depth_offset = static_cast<uint32_t>(ctx.depth - recorder->base_depth);
      event.in_not = ctx.in_not;
      event.seen = seen;
      recorder->trace->events.push_back(event);
      recorder->mark = ctx.steps;
    }

    // The tuples the call read, each joined with the row: a variable the
    // row (or an earlier position) binds must agree, any other is bound.
    auto joined = join_tuples(clause, row, entry.tuples, seen, out, sink);
    if (!joined) return std::unexpected(joined.error());
  }
  return out;
}

}  // namespace velmor::exec
