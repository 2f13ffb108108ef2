// EvalContext: the state of one query run, carried through every clause,
// every nested not/or body and every rule evaluation of the run: the
// sources, the rule set, the fuel budget and step counter, the rule memo,
// the optional function provider and unsealer, and the compiled clauses.
//
// A context belongs to one run on one thread and is changed in place; the
// database values and the unsealer it points to are shared and only read.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "absl/container/node_hash_map.h"
#include "db/db.h"
#include "query/ast.h"
#include "query/builtins.h"
#include "query/compiled.h"
#include "query/error.h"

namespace velmor {

class Unsealer;
namespace exec {
struct ScanCache;
}

// Answers function and predicate names that are not builtins.
class FunctionProvider {
 public:
  virtual ~FunctionProvider() = default;
  // Nothing when the name is not this provider's; otherwise the result a
  // builtin call would give, or an error.
  virtual std::optional<QueryResult<CallResult>> call(std::string_view name, std::span<const Value> args) = 0;
};

// One rule call's key: the rule name and one value per argument, Absent
// for an unbound variable or `_`. Keys are equal when the names are equal
// and the arguments are equal position by position (value equality, so
// Long 5 and Ref 5 differ).
struct RuleKey {
  std::string name;
  std::vector<Value> args;

  friend bool operator==(const RuleKey& a, const RuleKey& b) {
    return a.name == b.name && a.args.size() == b.args.size() && optional_value_rows_eq(a.args, b.args);
  }
  template <typename H>
  friend H AbslHashValue(H h, const RuleKey& k) {
    h = H::combine(std::move(h), k.name);
    for (const Value& v : k.args) h = H::combine(std::move(h), v.hash());
    return h;
  }
};

// The tuples derived for one key: a set of rows of one width, stored flat
// in the order they were added. A prefix of that order is what the set held
// at an earlier moment, which is how a rule call reads the tuples it saw.
class TupleSet {
 public:
  explicit TupleSet(uint32_t width) : width_(width), index_(0, Hash{this}, Eq{this}) {}
  TupleSet(const TupleSet&) = delete;
  TupleSet& operator=(const TupleSet&) = delete;

  // Adds the tuple; false when an equal one is already there.
  bool insert(std::span<const Value> tuple) {
    size_t h = 0;
    for (const Value& v : tuple) h = (h ^ v.hash()) * 0x9e3779b97f4a7c15ull;
    cells_.insert(cells_.end(), tuple.begin(), tuple.end());
    hashes_.push_back(h);
    uint32_t id = static_cast<uint32_t>(size_);
    if (!index_.insert(id).second) {
      cells_.resize(cells_.size() - width_);
      hashes_.pop_back();
      return false;
    }
    ++size_;
    return true;
  }
  size_t size() const { return size_; }
  std::span<const Value> tuple(size_t i) const { return {cells_.data() + i * width_, width_}; }

 private:
  struct Hash {
    const TupleSet* set;
    size_t operator()(uint32_t id) const { return set->hashes_[id]; }
  };
  struct Eq {
    const TupleSet* set;
    bool operator()(uint32_t a, uint32_t b) const {
      return set->hashes_[a] == set->hashes_[b] && value_rows_eq(set->tuple(a), set->tuple(b));
    }
  };

  uint32_t width_;
  size_t size_ = 0;
  std::vector<Value> cells_;
  std::vector<size_t> hashes_;
  absl::flat_hash_set<uint32_t, Hash, Eq> index_;
};

struct RuleEntry;

// One rule call made by the bodies of a key's own evaluation (calls made
// inside the evaluations it starts belong to those keys): the datoms the
// key's own scans took since the previous call, the entry called, how far
// the call sat below the key in body nesting, whether it sat inside a `not`
// body (where a call runs a fixpoint of its own), and how many tuples it
// then read.
struct RuleCallEvent {
  uint64_t steps_before = 0;
  RuleEntry* callee = nullptr;
  uint32_t depth_offset = 0;
  bool in_not = false;
  size_t seen = 0;
};

// What the last evaluation of a key did. Evaluation is deterministic in the
// tuples its calls read, so when a later pass finds every call reading the
// same tuples again, the bodies would take the same datoms, make the same
// calls and derive nothing new; the pass then repeats the calls and spends
// the recorded fuel instead of evaluating the bodies.
struct RuleTrace {
  bool valid = false;
  std::vector<RuleCallEvent> events;
  uint64_t tail_steps = 0;          // datoms taken after the last call
  uint32_t max_depth_offset = 0;    // deepest body nesting of the key's own bodies
};

// The memo entry of one key: its tuples, whether its evaluation is under
// way (the cycle cut), the pass in which it was last evaluated and the
// trace of that evaluation.
struct RuleEntry {
  RuleEntry(const RuleKey* k, uint32_t width) : key(k), tuples(width) {}
  const RuleKey* key;
  TupleSet tuples;
  bool in_progress = false;
  uint64_t evaluated_pass = 0;
  RuleTrace trace;
};

// The entries of one run by key, and whether the current pass added any
// tuple. Entries never move (node map), so evaluations hold pointers to
// them. Nothing reads the keys in an order, so a hash map serves.
struct RuleMemo {
  absl::node_hash_map<RuleKey, RuleEntry> entries;
  bool changed = false;

  // The entry of `key`, made empty when missing (with a copy of the key).
  RuleEntry& entry(const RuleKey& key) {
    auto it = entries.find(key);
    if (it != entries.end()) return it->second;
    uint32_t width = static_cast<uint32_t>(key.args.size());
    auto [pos, _] = entries.try_emplace(key, nullptr, width);
    pos->second.key = &pos->first;
    return pos->second;
  }
  const TupleSet* tuples(const RuleKey& key) const {
    auto it = entries.find(key);
    return it == entries.end() ? nullptr : &it->second.tuples;
  }
};

// Records the calls of the key under evaluation; see RuleTrace.
struct RuleRecorder {
  RuleTrace* trace = nullptr;
  int base_depth = 0;
  uint64_t mark = 0;  // ctx.steps after the previous call
  // Calls that a replay of the same key already made before it found a
  // call reading different tuples: the evaluation that follows takes their
  // tuple counts instead of calling again.
  std::vector<RuleCallEvent> resume;
  size_t resume_pos = 0;
};

inline constexpr uint64_t kUnboundedFuel = ~uint64_t{0};

// How deep bodies may nest during evaluation: not/or bodies and rule
// bodies within rule calls. A rule whose calls keep producing new keys
// would otherwise recurse without end. Deep evaluation moves to a thread
// whose stack holds this depth with room to spare (see eval.cpp); a
// simple recursive rule nests one body per call, so chains of 100000
// calls and more evaluate.
inline constexpr int kMaxEvalDepth = 200'000;

struct EvalContext {
  std::shared_ptr<FunctionProvider> functions;
  std::map<std::string, Db, std::less<>> sources;
  std::map<std::string, std::vector<RuleDef>> rules;
  uint64_t steps = 0;
  uint64_t fuel = kUnboundedFuel;
  RuleMemo memo;
  std::shared_ptr<const Unsealer> unsealer;

  // Groups the rule definitions by name (each name keeps its definitions in
  // order); steps 0, unbounded fuel, empty memo, no provider or unsealer.
  static EvalContext make(std::map<std::string, Db, std::less<>> sources, std::vector<RuleDef> rules);

  // The compiled run: variables of the query and rules, rules by name.
  VarTable vars;
  std::map<std::string, std::vector<CRule>, std::less<>> compiled_rules;
  // Bodies under evaluation, outermost first.
  int depth = 0;
  // Fixpoint passes: every pass, outermost or nested, gets the next number;
  // a key evaluated at or after the innermost running pass's number is not
  // evaluated again in that pass.
  uint64_t pass_counter = 0;
  uint64_t pass_floor = 0;
  // Inside a `not` body of the current level: rule calls there run their
  // own fixpoint, so the negation sees complete results.
  bool in_not = false;
  // The key under evaluation, when it records its calls.
  RuleRecorder* recorder = nullptr;
  // Tuples in the memo, for its size limit.
  size_t memo_size = 0;
  // Tuples read by rule calls so far, for the limit on rule work.
  uint64_t rule_work = 0;
  // The hidden row-number column (VarTable::origin), or kNoVar.
  VarId origin_var = kNoVar;
  // Datoms of attributes that scans probe many times, grouped by entity
  // and by value (see scan.cpp); made on first use.
  std::shared_ptr<exec::ScanCache> scan_cache;

  // Compiles the rule set with `vars`, which must already number every
  // variable of the query and the rules.
  void compile_rules();

  const Db* source(std::string_view name) const {
    auto it = sources.find(name);
    return it == sources.end() ? nullptr : &it->second;
  }
  // The database of calls and conversions: "$" when bound, else the source
  // whose name sorts first, else none.
  const Db* default_db() const {
    if (const Db* db = source("$")) return db;
    return sources.empty() ? nullptr : &sources.begin()->second;
  }
  // Spends one unit of fuel for one step.
  QueryResult<void> spend_step() {
    if (fuel == 0) return std::unexpected(QueryError::fuel_exhausted());
    --fuel;
    ++steps;
    return {};
  }
  // Spends the fuel of `n` steps taken at once.
  QueryResult<void> spend_steps(uint64_t n) {
    if (fuel < n) return std::unexpected(QueryError::fuel_exhausted());
    fuel -= n;
    steps += n;
    return {};
  }
};

}  // namespace velmor
