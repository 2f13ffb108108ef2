// Rule calls: top-down evaluation with a memo of the tuples derived per
// (rule, bound arguments) key, a cut for keys already under evaluation, and
// a fixpoint at the outermost call that repeats whole passes until one
// derives nothing new.
#include <algorithm>

#include "query/eval.h"
#include "query/scan.h"

namespace velmor::exec {
namespace {

// Orderly limits for rule sets whose derivations never end under an
// unbounded fuel budget (for example counting upward with inc).
constexpr uint64_t kMaxFixpointPasses = 100000;
constexpr size_t kMaxMemoTuples = 4'000'000;

}  // namespace

QueryResult<void> eval_rule_call(EvalContext& ctx, const RuleKey& key, std::vector<RuleKey>& in_progress) {
  if (std::find(in_progress.begin(), in_progress.end(), key) != in_progress.end()) return {};
  auto rules = ctx.compiled_rules.find(key.name);
  if (rules == ctx.compiled_rules.end())
    return std::unexpected(QueryError::unsupported("unknown rule " + key.name));
  in_progress.push_back(key);
  struct Pop {
    std::vector<RuleKey>& v;
    ~Pop() { v.pop_back(); }
  } pop{in_progress};

  const uint32_t width = ctx.vars.size();
  for (const CRule& rule : rules->second) {
    if (key.args.size() != rule.head.size())
      return std::unexpected(QueryError::arity("rule " + key.name + " expects " + std::to_string(rule.head.size()) +
                                               " arguments"));
    for (size_t i = 0; i < rule.required; ++i)
      if (key.args[i].is_absent())
        return std::unexpected(QueryError::unbound_variable("rule " + key.name + " requires its first " +
                                                            std::to_string(rule.required) + " arguments bound"));
    Relation input(width);
    std::span<Value> row = input.push_empty();
    for (size_t i = 0; i < rule.head.size(); ++i)
      if (!key.args[i].is_absent()) row[rule.head[i]] = key.args[i];
    auto solutions = eval_conjunction(ctx, rule.body, std::move(input), in_progress);
    if (!solutions) return std::unexpected(solutions.error());
    if (solutions->empty()) continue;
    // No evaluation happens while the entry is filled, so it stays put.
    TupleSet& entry = ctx.memo.tuples.try_emplace(key, static_cast<uint32_t>(rule.head.size())).first->second;
    std::vector<Value> tuple(rule.head.size());
    for (size_t s = 0; s < solutions->size(); ++s) {
      auto sol = solutions->row(s);
      for (size_t i = 0; i < rule.head.size(); ++i) {
        VarId v = rule.head[i];
        if (sol[v].is_absent()) return std::unexpected(QueryError::unbound_variable(ctx.vars.name(v)));
        tuple[i] = sol[v];
      }
      if (entry.insert(tuple)) {
        ctx.memo.changed = true;
        if (++ctx.memo_size > kMaxMemoTuples)
          return std::unexpected(QueryError::unsupported("rules derived more than " +
                                                         std::to_string(kMaxMemoTuples) + " tuples"));
      }
    }
  }
  return {};
}

QueryResult<Relation> eval_rule_call_clause(EvalContext& ctx, const CClause& clause, Relation rel,
                                            std::vector<RuleKey>& in_progress) {
  const Db* db = ctx.default_db();
  Relation out(rel.width());
  for (size_t r = 0; r < rel.size(); ++r) {
    auto row = rel.row(r);
    RuleKey key{clause.name(), {}};
    key.args.reserve(clause.terms.size());
    for (const CTerm& t : clause.terms) {
      if (t.is_var()) {
        key.args.push_back(row[t.var]);  // Absent when unbound
      } else if (t.is_blank()) {
        key.args.push_back(Value());
      } else {
        std::optional<Value> v;
        if (db) v = value_from_edn(*db, *t.constant);
        if (!v) return std::unexpected(QueryError::type("bad rule argument " + t.constant->to_string()));
        key.args.push_back(std::move(*v));
      }
    }
    if (in_progress.empty()) {
      for (uint64_t pass = 1;; ++pass) {
        ctx.memo.changed = false;
        auto done = eval_rule_call(ctx, key, in_progress);
        if (!done) return std::unexpected(done.error());
        if (!ctx.memo.changed) break;
        if (ctx.fuel == 0) return std::unexpected(QueryError::fuel_exhausted());
        --ctx.fuel;
        if (pass >= kMaxFixpointPasses)
          return std::unexpected(QueryError::unsupported("rule evaluation did not settle within " +
                                                         std::to_string(kMaxFixpointPasses) + " passes"));
      }
    } else {
      auto done = eval_rule_call(ctx, key, in_progress);
      if (!done) return std::unexpected(done.error());
    }
    auto entry = ctx.memo.tuples.find(key);
    if (entry == ctx.memo.tuples.end()) continue;
    // Nothing changes the memo while its tuples are read here.
    const TupleSet& tuples = entry->second;
    for (size_t k = 0; k < tuples.size(); ++k) {
      std::span<const Value> tuple = tuples.tuple(k);
      std::span<Value> copy = out.push(row);
      bool ok = true;
      for (size_t i = 0; i < clause.terms.size() && ok; ++i) {
        const CTerm& t = clause.terms[i];
        if (!t.is_var()) continue;
        if (copy[t.var].is_absent()) {
          copy[t.var] = tuple[i];
        } else {
          ok = values_equal(tuple[i], copy[t.var]);
        }
      }
      if (!ok) out.pop();
    }
  }
  return out;
}

}  // namespace velmor::exec
