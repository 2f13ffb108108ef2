/*
 * Turns parsed clauses into their numbered form in two phases. The collect overloads gather names,
 * repeats included, and seal sorts them and fixes the ids; compile_body and compile_rule then
 * replace names by ids through VarTable::id. compile_clause and compile_body call each other, so
 * nested not and or bodies become nested CBody values. The order matters: a name not collected and
 * sealed before compilation becomes kNoVar without an error, the same value that marks `_` in
 * binding targets.
 */
#include "query/compiled.h"

#include <algorithm>

#include "query/parse.h"

namespace velmor {
namespace {

void collect_terms(const std::vector<Term>& ts, std::vector<std::string>& out) {
  for (const Term& t : ts)
    if (t.is_var()) out.push_back(t.name);
}

void collect_clause(const Clause& c, std::vector<std::string>& out) {
  switch (c.kind()) {
    case Clause::Kind::DataPattern:
      for (const Term& t : c.as<DataPattern>().terms)
        if (t.is_var()) out.push_back(t.name);
      break;
    case Clause::Kind::Predicate:
      collect_terms(c.as<Predicate>().args, out);
      break;
    case Clause::Kind::Function:
      collect_terms(c.as<Function>().args, out);
      for (const auto& t : c.as<Function>().binding.targets)
        if (t) out.push_back(*t);
      break;
    case Clause::Kind::Not:
      // Join variables are added apart from the body, so one that the body never mentions still
      // gets an id.
      if (c.as<Not>().vars) out.insert(out.end(), c.as<Not>().vars->begin(), c.as<Not>().vars->end());
      for (const Clause& b : c.as<Not>().body) collect_clause(b, out);
      break;
    case Clause::Kind::Or:
      if (c.as<Or>().vars) out.insert(out.end(), c.as<Or>().vars->begin(), c.as<Or>().vars->end());
      for (const auto& branch : c.as<Or>().branches)
        for (const Clause& b : branch) collect_clause(b, out);
      break;
    case Clause::Kind::RuleCall:
      collect_terms(c.as<RuleCall>().args, out);
      break;
  }
}

CTerm compile_term(const Term& t, const VarTable& vars) {
  CTerm c;
  c.kind = t.kind;
  if (t.is_var()) c.var = vars.id(t.name);
  // Points at the constant inside the parsed Term, so that Term must also stay at its address.
  if (t.is_constant()) c.constant = &t.constant;
  return c;
}

std::vector<CTerm> compile_terms(const std::vector<Term>& ts, const VarTable& vars) {
  std::vector<CTerm> out;
  out.reserve(ts.size());
  for (const Term& t : ts) out.push_back(compile_term(t, vars));
  return out;
}

// Keeps the listed order and any repeats, unlike `binds`, which is sorted by id.
std::vector<VarId> ids_of(const std::vector<std::string>& names, const VarTable& vars) {
  std::vector<VarId> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(vars.id(n));
  return out;
}

CClause compile_clause(const Clause& c, const VarTable& vars) {
  CClause out;
  out.kind = c.kind();
  out.clause = &c;
  for (const std::string& n : parse::clause_bound_vars(c)) out.binds.push_back(vars.id(n));
  std::sort(out.binds.begin(), out.binds.end());
  switch (c.kind()) {
    case Clause::Kind::DataPattern:
      for (const Term& t : c.as<DataPattern>().terms) out.terms.push_back(compile_term(t, vars));
      break;
    case Clause::Kind::Predicate:
      out.terms = compile_terms(c.as<Predicate>().args, vars);
      // Stays empty for a name that is no builtin; call_function then asks the provider at run
      // time.
      out.builtin = builtins::lookup(c.as<Predicate>().name);
      break;
    case Clause::Kind::Function: {
      const auto& f = c.as<Function>();
      out.terms = compile_terms(f.args, vars);
      out.builtin = builtins::lookup(f.name);
      // `_` keeps its place as kNoVar because unify_tuple pairs targets with values by position:
      // [a _ b] against [1, 2, 3] binds a to 1 and b to 3.
      for (const auto& t : f.binding.targets) out.targets.push_back(t ? vars.id(*t) : kNoVar);
      break;
    }
    case Clause::Kind::Not: {
      const auto& n = c.as<Not>();
      // Without a variable list join_vars stays unset, which differs from a list that is present
      // but empty.
      if (n.vars) out.join_vars = ids_of(*n.vars, vars);
      out.bodies.push_back(compile_body(n.body, vars));
      break;
    }
    case Clause::Kind::Or: {
      const auto& o = c.as<Or>();
      if (o.vars) out.join_vars = ids_of(*o.vars, vars);
      for (const auto& branch : o.branches) out.bodies.push_back(compile_body(branch, vars));
      break;
    }
    case Clause::Kind::RuleCall:
      out.terms = compile_terms(c.as<RuleCall>().args, vars);
      break;
  }
  return out;
}

}  // namespace

void VarTable::collect(const ParsedQuery& q) {
  for (const FindElement& e : q.find.elements) pending_.push_back(e.var);
  pending_.insert(pending_.end(), q.with.begin(), q.with.end());
  for (const InBinding& b : q.inputs) pending_.insert(pending_.end(), b.vars.begin(), b.vars.end());
  collect(q.clauses);
}

void VarTable::collect(const std::vector<Clause>& clauses) {
  for (const Clause& c : clauses) {
    collect_clause(c, pending_);
    // Testing the outer clauses is enough: a deeper not or or sits inside one that has already set
    // the flag.
    if (c.kind() == Clause::Kind::Not || c.kind() == Clause::Kind::Or) needs_origin_ = true;
  }
}

void VarTable::collect(const RuleDef& rule) {
  pending_.insert(pending_.end(), rule.required.begin(), rule.required.end());
  pending_.insert(pending_.end(), rule.vars.begin(), rule.vars.end());
  collect(rule.body);
}

void VarTable::seal() {
  // The hidden name must join before the sort to get an id. With b, a and b collected plus a not
  // clause, its leading byte 1 sorts first: the row column is 0, a is 1 and b is 2.
  if (needs_origin_) pending_.emplace_back(kOriginName);
  // Names from an earlier seal are merged in, so sealing again can shift ids that compiled clauses
  // already hold.
  names_.insert(names_.end(), std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.end()));
  pending_.clear();
  std::sort(names_.begin(), names_.end());
  names_.erase(std::unique(names_.begin(), names_.end()), names_.end());
}

VarId VarTable::id(std::string_view name) const {
  // The search relies on the order seal leaves. It stops at the first name not less than the one
  // sought, hence the equality test: in [a, c], b lands on c and gives kNoVar.
  auto it = std::lower_bound(names_.begin(), names_.end(), name,
                             [](const std::string& a, std::string_view b) { return std::string_view(a) < b; });
  if (it == names_.end() || *it != name) return kNoVar;
  return static_cast<VarId>(it - names_.begin());
}

// The default branch reads any other kind as a DataPattern, so the caller must know the kind
// first; name() does the same with RuleCall.
const std::string& CClause::source() const {
  switch (kind) {
    case Clause::Kind::Not:
      return clause->as<Not>().source;
    case Clause::Kind::Or:
      return clause->as<Or>().source;
    default:
      return clause->as<DataPattern>().source;
  }
}

const std::string& CClause::name() const {
  switch (kind) {
    case Clause::Kind::Predicate:
      return clause->as<Predicate>().name;
    case Clause::Kind::Function:
      return clause->as<Function>().name;
    default:
      return clause->as<RuleCall>().name;
  }
}

CBody compile_body(const std::vector<Clause>& clauses, const VarTable& vars) {
  CBody body;
  body.clauses.reserve(clauses.size());
  for (const Clause& c : clauses) body.clauses.push_back(compile_clause(c, vars));
  return body;
}

CRule compile_rule(const RuleDef& def, const VarTable& vars) {
  CRule r;
  r.def = &def;
  // Positions follow the definition, not the ids: with a as 0 and b as 1, required [b] and vars
  // [a] give the head [1, 0] and `required` 1.
  r.head = ids_of(def.required, vars);
  std::vector<VarId> rest = ids_of(def.vars, vars);
  r.head.insert(r.head.end(), rest.begin(), rest.end());
  r.required = def.required.size();
  r.body = compile_body(def.body, vars);
  return r;
}

}  // namespace velmor
