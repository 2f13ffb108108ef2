// The clauses of one query run in the form the evaluator works on: every
// variable replaced by its VarId (dense, in name order, over the query and
// its rule set), the set each clause binds precomputed, and builtin names
// looked up once. Compiled clauses point into the ParsedQuery and RuleDefs
// they came from, which must outlive them. They belong to one query run and
// one thread; the planner caches clause orders inside them.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/ast.h"
#include "query/builtins.h"
#include "query/relation.h"

namespace velmor {

class Db;
namespace exec {
struct ResolvedConstants;
}

// The variable names of a run, sorted bytewise; a name's index is its VarId.
class VarTable {
 public:
  // Adds every variable that `q` and `rules` mention.
  void collect(const ParsedQuery& q);
  void collect(const std::vector<Clause>& clauses);
  void collect(const RuleDef& rule);
  void add(std::string_view name) { pending_.emplace_back(name); }
  // Sorts and numbers the names collected so far.
  void seal();

  uint32_t size() const { return static_cast<uint32_t>(names_.size()); }
  VarId id(std::string_view name) const;  // kNoVar when unknown
  // The hidden column that numbers the rows of a not or or clause when
  // their bodies are evaluated over all rows at once; kNoVar when the
  // clauses collected hold no not or or. No clause can name it.
  VarId origin() const { return id(kOriginName); }
  static constexpr std::string_view kOriginName = "\x01row";
  const std::string& name(VarId id) const { return names_[id]; }

 private:
  std::vector<std::string> pending_;
  std::vector<std::string> names_;
  bool needs_origin_ = false;
};

struct CTerm {
  Term::Kind kind = Term::Kind::Blank;
  VarId var = kNoVar;
  const Edn* constant = nullptr;

  bool is_var() const { return kind == Term::Kind::Var; }
  bool is_blank() const { return kind == Term::Kind::Blank; }
  bool is_constant() const { return kind == Term::Kind::Constant; }
};

struct CClause;
struct CRule;

// A conjunction: a :where list, a not body, an or branch or a rule body.
struct CBody {
  std::vector<CClause> clauses;

  // Orders computed by the planner, by the bound set that seeded them. The
  // order depends only on that set and the run's sources, so rows that
  // bind the same variables share one plan. A deque keeps earlier orders
  // in place while nested evaluations of the same body add new ones, so an
  // evaluation can hold on to its order without copying it.
  struct CachedOrder {
    std::vector<uint64_t> seed;
    std::vector<uint32_t> order;
  };
  mutable std::deque<CachedOrder> orders;
};

struct CClause {
  Clause::Kind kind = Clause::Kind::DataPattern;
  const Clause* clause = nullptr;
  // DataPattern: the five positions; Predicate, Function, RuleCall: args.
  std::vector<CTerm> terms;
  // parse::clause_bound_vars, as ids in ascending order.
  std::vector<VarId> binds;
  // Not and Or: the join variables in listed order (not-join, or-join).
  std::optional<std::vector<VarId>> join_vars;
  // Not: the body; Or: one body per branch.
  std::vector<CBody> bodies;
  // Function: binding targets, kNoVar for `_`.
  std::vector<VarId> targets;
  // Predicate and Function: the builtin the name denotes, if any.
  std::optional<builtins::Builtin> builtin;
  // Not and Or: whether the bodies may be evaluated over all rows at once
  // (see eval.cpp); -1 until first asked.
  mutable int8_t batchable = -1;
  // DataPattern: the database and resolved constants that scan_pattern
  // found for this clause, valid in the run whose scan cache is `owner`. A
  // pattern in a rule body is scanned once per key; this spares each scan
  // the lookups.
  struct ScanLookup {
    const void* owner = nullptr;
    const Db* db = nullptr;
    exec::ResolvedConstants* constants = nullptr;
  };
  mutable ScanLookup scan_lookup;
  // RuleCall: the definitions of the called rule, once found (see rules.cpp).
  mutable const std::vector<CRule>* rules = nullptr;

  const std::string& source() const;  // DataPattern, Not and Or
  const std::string& name() const;    // Predicate, Function and RuleCall
};

// One rule definition: the head variables (required first) and its body.
struct CRule {
  const RuleDef* def = nullptr;
  std::vector<VarId> head;
  size_t required = 0;
  CBody body;
};

CBody compile_body(const std::vector<Clause>& clauses, const VarTable& vars);
CRule compile_rule(const RuleDef& def, const VarTable& vars);

// A set of VarIds as a bit set over the run's width.
class VarSet {
 public:
  VarSet() = default;
  explicit VarSet(uint32_t width) : words_((width + 63) / 64, 0) {}
  bool contains(VarId v) const { return (words_[v >> 6] >> (v & 63)) & 1; }
  void insert(VarId v) { words_[v >> 6] |= uint64_t{1} << (v & 63); }
  void insert_all(const std::vector<VarId>& vs) {
    for (VarId v : vs) insert(v);
  }
  const std::vector<uint64_t>& words() const { return words_; }
  friend bool operator==(const VarSet&, const VarSet&) = default;

 private:
  std::vector<uint64_t> words_;
};

}  // namespace velmor
