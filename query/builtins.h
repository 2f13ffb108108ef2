// The builtin functions and predicates that predicate and function clauses
// call by name: arithmetic, comparisons and equality chains, number tests,
// string functions and `str`. They work on native values only, keep no
// state and never read a database, so they may run on any thread.
//
// Also here: CallResult, the answer of any call, with its diagnostic form;
// the diagnostic form of values used by error messages; and
// compare_values, the query-side order used by comparisons, `min`, `max`
// and the sorting of aggregate values.
#pragma once

#include <compare>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/value.h"
#include "query/error.h"

namespace velmor {

struct CallResult {
  enum class Kind : uint8_t { Test, Scalar, Coll, Rel };
  Kind kind = Kind::Test;
  bool test = false;
  Value scalar;
  std::vector<Value> coll;
  std::vector<std::vector<Value>> rel;

  static CallResult of_test(bool b) {
    CallResult r;
    r.kind = Kind::Test;
    r.test = b;
    return r;
  }
  static CallResult of_scalar(Value v) {
    CallResult r;
    r.kind = Kind::Scalar;
    r.scalar = std::move(v);
    return r;
  }
  static CallResult of_coll(std::vector<Value> vs) {
    CallResult r;
    r.kind = Kind::Coll;
    r.coll = std::move(vs);
    return r;
  }
  static CallResult of_rel(std::vector<std::vector<Value>> rows) {
    CallResult r;
    r.kind = Kind::Rel;
    r.rel = std::move(rows);
    return r;
  }
  // "Test(true)", "Scalar(Long(5))", "Coll([Long(1), Long(2)])", ...
  std::string debug() const;
};

// The diagnostic form of a value: the kind name and the payload in
// parentheses ("Long(5)", "Str(\"a\")", "Ref(EntityId(7))").
void value_debug(const Value& v, std::string& out);
std::string value_debug(const Value& v);

namespace builtins {

// The 36 builtins, in table order.
enum class Builtin : uint8_t {
  Add, Sub, Mul, Div, Quot, Rem, Mod, Inc, Dec, Abs, Min, Max, Str, Count, Subs, UpperCase, LowerCase, Identity,
  Lt, Gt, Le, Ge, Eq, EqEq, NotEq, BangEq, IsOdd, IsEven, IsZero, IsPos, IsNeg, IsTrue, IsFalse, Includes,
  StartsWith, EndsWith,
};
inline constexpr int kBuiltinCount = 36;

std::optional<Builtin> lookup(std::string_view name);
inline bool is_builtin(std::string_view name) { return lookup(name).has_value(); }
std::string_view name_of(Builtin b);
// True for the builtins that answer Test.
bool is_predicate(Builtin b);
// The answer of a builtin that always answers a scalar (arithmetic, text
// functions, identity), as call() would give it, without a CallResult;
// nullopt for the other builtins.
std::optional<QueryResult<Value>> call_scalar(Builtin b, std::span<const Value> args);

QueryResult<CallResult> call(Builtin b, std::span<const Value> args);
// By name; a name outside the table fails with
// "unknown function or predicate {}".
QueryResult<CallResult> call(std::string_view name, std::span<const Value> args);

// The query-side order: numbers (Long, Instant, Ref below 2^63, Double)
// compare numerically with one another; Bool, Uuid, Keyword, Str and Bytes
// within their kind; a sealed value is unreadable; anything else fails with
// "cannot compare {} with {}".
QueryResult<std::strong_ordering> compare_values(const Value& a, const Value& b);

namespace detail {
// Whether x and y, in this order, satisfy comparison `op`; nullopt for
// other builtins.
inline std::optional<bool> satisfies(Builtin op, int64_t x, int64_t y) {
  switch (op) {
    case Builtin::Lt:
      return x < y;
    case Builtin::Gt:
      return x > y;
    case Builtin::Le:
      return x <= y;
    case Builtin::Ge:
      return x >= y;
    case Builtin::Eq:
    case Builtin::EqEq:
      return x == y;
    case Builtin::NotEq:
    case Builtin::BangEq:
      return x != y;
    default:
      return std::nullopt;
  }
}
inline std::optional<bool> satisfies(Builtin op, std::strong_ordering order) {
  return satisfies(op, order < 0 ? -1 : (order > 0 ? 1 : 0), 0);
}
// quick_test for the values that are not both integers.
std::optional<bool> quick_test_mixed(Builtin op, const Value& a, const Value& b);
}  // namespace detail

// The answer of a comparison builtin (< > <= >= = == not= !=) on two
// values, as call() would give it, where the two compare plainly; nullopt
// for sealed values, kinds that do not compare and every other builtin,
// which take the general call.
inline std::optional<bool> quick_test(Builtin op, const Value& a, const Value& b) {
  auto integral = [](const Value& v) { return v.is(ValueKind::Long) || v.is(ValueKind::Instant); };
  if (integral(a) && integral(b)) return detail::satisfies(op, a.as_long(), b.as_long());
  return detail::quick_test_mixed(op, a, b);
}

// The text of a value for `str`.
void write_value_text(const Value& v, std::string& out);
std::string write_value_text(const Value& v);

}  // namespace builtins
}  // namespace velmor
