// The parsed form of a Datalog query: the find specification, the :with
// variables, the :in bindings and the :where clauses, plus rule definitions.
// Every name (variables, sources, functions, rules, aggregates) is owned
// text copied out of the query, `?` and `$` included; constants are owned
// copies of the EDN values. These are plain immutable values once built;
// any number of threads may read one at once.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/edn.h"

namespace velmor {

// One position of a data pattern, or one argument of a call or rule call.
struct Term {
  enum class Kind : uint8_t { Constant, Var, Blank };
  Kind kind = Kind::Blank;
  std::string name;  // Var: the variable name
  Edn constant;      // Constant

  static Term blank() { return Term{}; }
  static Term var(std::string name) { return Term{Kind::Var, std::move(name), {}}; }
  static Term constant_of(Edn e) { return Term{Kind::Constant, {}, std::move(e)}; }
  bool is_var() const { return kind == Kind::Var; }
  bool is_blank() const { return kind == Kind::Blank; }
  bool is_constant() const { return kind == Kind::Constant; }
};

// How a function clause binds its result. A target is a variable name, or
// nothing for the blank `_`.
struct BindingForm {
  enum class Kind : uint8_t { Scalar, Tuple, Coll, Rel };
  Kind kind = Kind::Scalar;
  std::vector<std::optional<std::string>> targets;  // Scalar and Coll: one
};

struct Clause;

// The five positions of a data pattern, in pattern order.
enum class Role : uint8_t { Entity = 0, Attribute = 1, Value = 2, Tx = 3, Added = 4 };

struct DataPattern {
  std::string source = "$";
  std::array<Term, 5> terms;  // e, a, v, tx, added; left-out positions are Blank
  const Term& at(Role r) const { return terms[static_cast<size_t>(r)]; }
};
struct Predicate {
  std::string name;
  std::vector<Term> args;
};
struct Function {
  std::string name;
  std::vector<Term> args;
  BindingForm binding;
};
struct Not {
  std::string source = "$";
  std::optional<std::vector<std::string>> vars;  // present for not-join
  std::vector<Clause> body;
};
struct Or {
  std::string source = "$";
  std::optional<std::vector<std::string>> vars;  // present for or-join
  std::vector<std::vector<Clause>> branches;
};
struct RuleCall {
  std::string name;
  std::vector<Term> args;
};

struct Clause {
  enum class Kind : uint8_t { DataPattern, Predicate, Function, Not, Or, RuleCall };
  std::variant<DataPattern, Predicate, Function, Not, Or, RuleCall> form;

  Kind kind() const { return static_cast<Kind>(form.index()); }
  template <typename T>
  const T& as() const {
    return std::get<T>(form);
  }
};

struct FindElement {
  enum class Kind : uint8_t { Var, Pull, Aggregate };
  Kind kind = Kind::Var;
  std::string var;             // the variable (Var), entity variable (Pull), argument (Aggregate)
  Edn pattern;                 // Pull: the unparsed pattern
  std::string name;            // Aggregate: the symbol text
  std::optional<int64_t> n;    // Aggregate: the count of (name n ?x)
};

struct FindSpec {
  enum class Kind : uint8_t { Rel, Coll, Tuple, Scalar };
  Kind kind = Kind::Rel;
  std::vector<FindElement> elements;
};

struct InBinding {
  enum class Kind : uint8_t { Db, Rules, Scalar, Tuple, Coll, Rel };
  Kind kind = Kind::Db;
  std::string source;              // Db: the source name
  std::vector<std::string> vars;   // Scalar and Coll: one; Tuple and Rel: all
};

struct ParsedQuery {
  FindSpec find;
  std::vector<std::string> with;
  std::vector<InBinding> inputs;
  std::vector<Clause> clauses;

  const std::vector<FindElement>& find_elements() const { return find.elements; }
};

// One rule definition: the head's required variables (the leading vector),
// its other variables, and the body clauses in written order.
struct RuleDef {
  std::string name;
  std::vector<std::string> required;
  std::vector<std::string> vars;
  std::vector<Clause> body;
};

}  // namespace velmor
