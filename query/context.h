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

// The tuples derived for one key: a set of rows of one width, stored flat.
class TupleSet {
 public:
  explicit TupleSet(uint32_t width) : width_(width), index_(0, Hash{this}, Eq{this}) {}
  TupleSet(const TupleSet&) = delete;
  TupleSet& operator=(const TupleSet&) = delete;

  // Adds the tuple; false when an equal one is already there.
  bool insert(std::span<const Value> tuple) {
    cells_.insert(cells_.end(), tuple.begin(), tuple.end());
    uint32_t id = static_cast<uint32_t>(size_);
    if (!index_.insert(id).second) {
      cells_.resize(cells_.size() - width_);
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
    size_t operator()(uint32_t id) const {
      size_t h = 0;
      for (const Value& v : set->tuple(id)) h = h * 1000003u ^ v.hash();
      return h;
    }
  };
  struct Eq {
    const TupleSet* set;
    bool operator()(uint32_t a, uint32_t b) const { return value_rows_eq(set->tuple(a), set->tuple(b)); }
  };

  uint32_t width_;
  size_t size_ = 0;
  std::vector<Value> cells_;
  absl::flat_hash_set<uint32_t, Hash, Eq> index_;
};

// The tuples derived per rule key during one run, and whether a pass added
// any. Nothing reads the tuples in an order, so a hash of sets serves.
struct RuleMemo {
  absl::node_hash_map<RuleKey, TupleSet> tuples;
  bool changed = false;
};

inline constexpr uint64_t kUnboundedFuel = ~uint64_t{0};

// How deep bodies may nest during evaluation: not/or bodies and rule calls
// within rule calls. A rule whose calls keep producing new keys would
// otherwise recurse until the stack runs out.
inline constexpr int kMaxEvalDepth = 256;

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
  // Tuples in the memo, for its size limit.
  size_t memo_size = 0;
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
};

}  // namespace velmor
