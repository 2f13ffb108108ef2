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

#include "absl/container/inlined_vector.h"

#include "query/eval.h"
#include "query/scan.h"

namespace velmor::exec {
namespace {

// Orderly limits for rule sets whose derivations never end under an
// unbounded fuel budget (for example counting upward with inc).
constexpr uint64_t kMaxFixpointPasses = 100000;
// The memory of the memo: tuples held in its stores, each once however
// many keys share it.
constexpr size_t kMaxStoredTuples = 8'000'000;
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
//
// A pass whose log shows that the next pass would only replay what it did
// (see PassLog) ends the fixpoint: the next pass's steps are spent at once
// instead of replaying every key. It could fail only by running out of
// fuel, which it does exactly when those steps exceed the fuel left.
QueryResult<void> run_fixpoint(EvalContext& ctx, RuleEntry& entry, std::vector<RuleKey>& in_progress) {
  const uint64_t outer_floor = ctx.pass_floor;
  const bool outer_changed = ctx.memo.changed;
  // The outer pass ran a fixpoint: its next pass would run one again.
  if (ctx.pass_log) ctx.pass_log->repeatable = false;
  PassLog log;
  struct RestoreLog {
    EvalContext& ctx;
    PassLog* outer;
    ~RestoreLog() { ctx.pass_log = outer; }
  } restore_log{ctx, ctx.pass_log};
  ctx.pass_log = &log;
  bool any = false;
  for (uint64_t pass = 1;; ++pass) {
    ctx.pass_floor = ++ctx.pass_counter;
    ctx.memo.changed = false;
    log.repeatable = !reference_evaluation_on();
    log.cut_reads.clear();
    const uint64_t steps_before = ctx.steps;
    auto done = eval_entry(ctx, entry, in_progress);
    if (!done) return done;
    if (!ctx.memo.changed) break;
    any = true;
    if (ctx.fuel == 0) return std::unexpected(QueryError::fuel_exhausted());
    --ctx.fuel;
    if (pass >= kMaxFixpointPasses)
      return std::unexpected(QueryError::unsupported("rule evaluation did not settle within " +
                                                     std::to_string(kMaxFixpointPasses) + " passes"));
    const bool settled =
        log.repeatable && std::all_of(log.cut_reads.begin(), log.cut_reads.end(),
                                      [](const auto& read) { return read.first->tuples.size() == read.second; });
    if (settled) {
      auto paid = ctx.spend_steps(ctx.steps - steps_before);
      if (!paid) return paid;
      break;
    }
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
// becomes the tuple of its head variables' values at the key's free
// columns (at the others the head variable holds the key's argument).
// Their order matters to nobody but the error for a solution that leaves a
// head variable unbound, which names the variable missing from the first
// such solution in row order; those solutions are kept aside for it.
struct SolutionSink {
  EvalContext& ctx;
  RuleEntry& entry;
  const CRule& rule;
  Relation incomplete;
  absl::InlinedVector<Value, 4> tuple;

  SolutionSink(EvalContext& c, RuleEntry& e, const CRule& r)
      : ctx(c), entry(e), rule(r), incomplete(c.vars.size()), tuple(e.tuples.width()) {}

  QueryResult<void> take(std::span<const Value> solution) {
    const auto& args = entry.key->args;
    size_t j = 0;
    for (size_t i = 0; i < rule.head.size(); ++i) {
      if (!args[i].is_absent()) continue;
      const Value& v = solution[rule.head[i]];
      if (v.is_absent()) {
        incomplete.push(solution);
        return {};
      }
      tuple[j++] = v;
    }
    return take_tuple();
  }

  // Takes `tuple`, filled by the caller with a complete solution's free
  // columns.
  QueryResult<void> take_tuple() {
    if (entry.tuples.insert(tuple, *ctx.memo.stores)) return added(1);
    return {};
  }

  // Takes the first `n` tuples of `other` unchanged: the solutions of a
  // body whose last call hands its tuples on as they are.
  QueryResult<void> take_set(const TupleSet& other, size_t n) {
    const size_t fresh = entry.tuples.insert_all(other, n, *ctx.memo.stores);
    return fresh ? added(fresh) : QueryResult<void>{};
  }

  QueryResult<void> added(size_t n) {
    ctx.memo.changed = true;
    ctx.memo_size += n;
    if (ctx.memo.stores->stored() > kMaxStoredTuples)
      return std::unexpected(
          QueryError::unsupported("rules stored more than " + std::to_string(kMaxStoredTuples) + " tuples"));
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
  // Valid unless a function provider is asked (see call_function) or the
  // evaluation fails.
  trace.valid = true;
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
  const auto& events = entry.trace.events;
  for (size_t i = 0; i < events.size(); ++i) {
    const RuleCallEvent& ev = events[i];
    auto paid = ctx.spend_steps(ev.steps_before);
    if (!paid) return std::unexpected(paid.error());
    spent += ev.steps_before;
    ctx.depth = base + static_cast<int>(ev.depth_offset);
    // Whether a call in `not` is cut depends on the keys under way now.
    const bool cut = ev.callee->in_progress;
    const bool fixpoint = ev.in_not && !cut;
    auto called = fixpoint ? run_fixpoint(ctx, *ev.callee, in_progress) : eval_entry(ctx, *ev.callee, in_progress);
    ctx.depth = base;
    if (!called) return std::unexpected(called.error());
    if (cut && ctx.pass_log) ctx.pass_log->cut_reads.emplace_back(ev.callee, ev.callee->tuples.size());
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
  // Reference evaluation evaluates every key in every pass.
  if (entry.trace.valid && ctx.depth + static_cast<int64_t>(entry.trace.max_depth_offset) <= kMaxEvalDepth &&
      !reference_evaluation_on()) {
    auto r = replay(ctx, entry, in_progress, resume);
    if (!r) return std::unexpected(r.error());
    replayed = *r;
  }
  if (!replayed) {
    if (!entry.rules) {
      const RuleKey& key = *entry.key;
      auto rules = ctx.compiled_rules.find(key.name);
      if (rules == ctx.compiled_rules.end())
        return std::unexpected(QueryError::unsupported("unknown rule " + key.name));
      entry.rules = &rules->second;
    }
    auto done = evaluate_bodies(ctx, entry, *entry.rules, in_progress, std::move(resume));
    if (!done) {
      entry.trace.valid = false;
      return done;
    }
  }
  entry.evaluated_pass = ctx.pass_counter;
  // The next pass replays this key only from a valid trace within the depth.
  if (ctx.pass_log && !(entry.trace.valid &&
                        ctx.depth + static_cast<int64_t>(entry.trace.max_depth_offset) <= kMaxEvalDepth))
    ctx.pass_log->repeatable = false;
  return {};
}

// The arguments of one row's call, written into `key` (reused from row to
// row, its name the clause's): bound variables and constants give values,
// unbound variables and `_` give Absent.
QueryResult<void> call_key(const CClause& clause, std::span<const Value> row, const Db* db, RuleKey& key) {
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

// How one row's call reads the callee's tuples, which hold the callee's
// free columns only. A position where the call's key has a value (a
// constant, or a variable the row binds) is not read: every tuple holds
// the key's value there (or, for a head naming a variable twice, one equal
// to it by values_equal), so comparing it with the row always succeeds. At
// the other positions a variable's first occurrence binds it to the free
// column, a later occurrence compares with that column, and `_` is skipped.
struct CallShape {
  static constexpr size_t kMax = 16;
  struct Compare {
    uint32_t column;
    uint32_t first;  // the column binding the variable
  };
  struct Bind {
    uint32_t column;
    VarId var;
  };
  Compare compares[kMax];
  Bind binds[kMax];
  size_t ncompares = 0, nbinds = 0;

  // False for calls of more than kMax arguments.
  bool make(const CClause& clause, std::span<const Value> row) {
    const size_t n = clause.terms.size();
    if (n > kMax) return false;
    uint32_t column = 0;
    for (uint32_t i = 0; i < n; ++i) {
      const CTerm& t = clause.terms[i];
      if (t.is_var() ? !row[t.var].is_absent() : !t.is_blank()) continue;
      const uint32_t c = column++;
      if (!t.is_var()) continue;
      uint32_t first = ~0u;
      for (size_t b = 0; b < nbinds && first == ~0u; ++b)
        if (binds[b].var == t.var) first = binds[b].column;
      if (first != ~0u) {
        compares[ncompares++] = {c, first};
      } else {
        binds[nbinds++] = {c, t.var};
      }
    }
    return true;
  }
  bool matches(std::span<const Value> tuple) const {
    for (size_t c = 0; c < ncompares; ++c)
      if (!values_equal(tuple[compares[c].column], tuple[compares[c].first])) return false;
    return true;
  }
};

// The sink path of join_tuples for one row; nothing when some head
// variable would stay unbound (the caller then takes the plain path).
std::optional<QueryResult<void>> sink_directly(const CallShape& shape, std::span<const Value> row,
                                               const TupleSet& tuples, size_t seen, SolutionSink& sink) {
  // Where each of the key's free columns comes from: the row, or a column
  // of the callee's tuples.
  const auto& head = sink.rule.head;
  const auto& args = sink.entry.key->args;
  uint32_t from_tuple[CallShape::kMax];
  if (head.size() > CallShape::kMax) return std::nullopt;
  size_t width = 0;
  bool same_columns = shape.ncompares == 0 && sink.entry.tuples.width() == tuples.width();
  for (size_t h = 0; h < head.size(); ++h) {
    if (!args[h].is_absent()) continue;
    uint32_t& from = from_tuple[width];
    from = ~0u;
    if (row[head[h]].is_absent()) {
      for (size_t b = 0; b < shape.nbinds && from == ~0u; ++b)
        if (shape.binds[b].var == head[h]) from = shape.binds[b].column;
      if (from == ~0u) return std::nullopt;
    }
    same_columns = same_columns && from == width;
    ++width;
  }
  // Every tuple handed on as it is: the callee's set joins the key's whole.
  if (same_columns && !reference_evaluation_on()) return sink.take_set(tuples, seen);
  for (size_t k = 0; k < seen; ++k) {
    // The set may be the one the sink adds to: read the tuple anew each
    // time and take its values before inserting.
    std::span<const Value> tuple = tuples.tuple(k);
    if (!shape.matches(tuple)) continue;
    size_t w = 0;
    for (size_t h = 0; h < head.size(); ++h) {
      if (!args[h].is_absent()) continue;
      sink.tuple[w] = from_tuple[w] == ~0u ? row[head[h]] : tuple[from_tuple[w]];
      ++w;
    }
    auto taken = sink.take_tuple();
    if (!taken) return taken;
  }
  return QueryResult<void>{};
}

// Appends `row` joined with the callee's first `seen` tuples (see
// CallShape).
[[gnu::noinline]] QueryResult<void> join_tuples(const CClause& clause, std::span<const Value> row,
                                                const RuleEntry& callee, size_t seen, Relation& out,
                                                SolutionSink* sink) {
  if (seen == 0) return {};
  const TupleSet& tuples = callee.tuples;
  CallShape shape;
  const bool shaped = !reference_evaluation_on() && shape.make(clause, row);
  if (shaped && sink) {
    // Straight into the sink: each head value comes from the row or from
    // the tuple column that binds it, so no row is made per tuple. A head
    // variable left unbound needs the whole row (for its error): the
    // plain path below handles that row.
    auto direct = sink_directly(shape, row, tuples, seen, *sink);
    if (direct) return *direct;
  }
  if (!shaped || sink) {
    // The plain path: copy the row, then unify position by position with
    // the whole tuple (the key's value where the key binds the position).
    // A sink takes each row as it is made; the tuple set may be the one
    // the sink adds to, so a tuple is read again for every row.
    const auto& args = callee.key->args;
    const size_t n = clause.terms.size();
    for (size_t k = 0; k < seen; ++k) {
      std::span<Value> copy = out.push(row);
      bool ok = true;
      size_t column = 0;
      for (size_t i = 0; i < n && ok; ++i) {
        const bool free = args[i].is_absent();
        const Value& value = free ? tuples.tuple(k)[column++] : args[i];
        const CTerm& t = clause.terms[i];
        if (!t.is_var()) continue;
        if (copy[t.var].is_absent()) {
          copy[t.var] = value;
        } else {
          ok = values_equal(value, copy[t.var]);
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
  // With nothing to compare, every tuple makes a row: the first row's
  // tuples size the output at once (one row often reads many).
  if (out.empty() && shape.ncompares == 0) out.reserve(seen);
  for (size_t k = 0; k < seen; ++k) {
    std::span<const Value> tuple = tuples.tuple(k);
    if (!shape.matches(tuple)) continue;
    std::span<Value> copy = out.push(row);
    for (size_t b = 0; b < shape.nbinds; ++b) copy[shape.binds[b].var] = tuple[shape.binds[b].column];
  }
  return {};
}

}  // namespace

QueryResult<void> eval_rule_call(EvalContext& ctx, const RuleKey& key, std::vector<RuleKey>& in_progress) {
  return eval_entry(ctx, ctx.memo.entry(key), in_progress);
}

QueryResult<Relation> eval_rule_call_clause(EvalContext& ctx, const CClause& clause, Relation rel,
                                            std::vector<RuleKey>& in_progress, SolutionSink* sink) {
  // Only constant arguments need the database (to convert them).
  const bool constants = std::any_of(clause.terms.begin(), clause.terms.end(),
                                     [](const CTerm& t) { return !t.is_var() && !t.is_blank(); });
  const Db* db = constants ? ctx.default_db() : nullptr;
  Relation out(rel.width());
  RuleRecorder* recorder = ctx.recorder;
  RuleKey key;
  key.name = clause.name();
  for (size_t r = 0; r < rel.size(); ++r) {
    auto row = rel.row(r);
    auto made = call_key(clause, row, db, key);
    if (!made) return std::unexpected(made.error());
    RuleEntry& entry = ctx.memo.entry(key);
    if (!entry.rules) {
      // The clause's rule is looked up once per run; an unknown one is left
      // to eval_entry to report.
      if (!clause.rules) {
        auto rules = ctx.compiled_rules.find(clause.name());
        if (rules != ctx.compiled_rules.end()) clause.rules = &rules->second;
      }
      entry.rules = clause.rules;
    }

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
      const bool cut = entry.in_progress;
      auto done = fixpoint ? run_fixpoint(ctx, entry, in_progress) : eval_entry(ctx, entry, in_progress);
      if (!done) return std::unexpected(done.error());
      seen = entry.tuples.size();
      if (cut && ctx.pass_log) ctx.pass_log->cut_reads.emplace_back(&entry, seen);
    }
    entry.tuples.mark_read(seen);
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
    auto joined = join_tuples(clause, row, entry, seen, out, sink);
    if (!joined) return std::unexpected(joined.error());
  }
  return out;
}

}  // namespace velmor::exec
