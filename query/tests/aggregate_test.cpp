/*
 * Runs the built-in aggregates over a table of cases and compares each outcome with one line of
 * text. A case's EDN vector is read and converted value by value, in the order written, then
 * passed to aggregate::apply. The result's kind and values, or its error message, become the
 * string that is compared, so successes and failures share one table. Order matters on both sides:
 * some cases differ only in which of two equal-comparing values comes first. Cases share no state.
 */
#include "query/aggregate.h"
#include "query/builtins.h"

#include <gtest/gtest.h>

#include "core/edn_convert.h"
#include "tests/support/core/edn_reader.h"

namespace velmor {
namespace {

Value sealed_value(uint64_t klass) {
  // The table's expected strings spell these fields out: epoch 0, type Long and a body of the
  // single byte "x", printed as [120]. Changing one here means changing those strings.
  return Value::sealed(Sealed{klass, 0, ValueType::Long, SharedBytes(std::string_view("x"))});
}

// Applies `(name [n] ?x)` to values written as an EDN vector; the symbol s
// stands for a sealed value of class 9.
std::string apply(std::string_view name, std::optional<int64_t> n, std::string_view values) {
  std::vector<Value> vs;
  Edn all = testing::edn(values);
  for (const Edn& e : all.items()) {
    if (e.is(EdnKind::Symbol) && e.text() == "s") {
      vs.push_back(sealed_value(9));
    } else {
      // Converted with nullptr as first argument, the keyword :a becomes
      // Keyword(18446744073709551615), the largest unsigned 64-bit number, which is why the
      // comparison errors below show it.
      vs.push_back(*value_from_edn(nullptr, e));
    }
  }
  auto r = aggregate::apply(name, n, vs);
  if (!r) return "error: " + r.error().message();
  std::string out;
  // Indexed by the numeric value of the result's kind, so the names must stay in the order of its
  // enumerators.
  static const char* kinds[] = {"single", "vector", "set"};
  out = kinds[static_cast<int>(r->kind)];
  // Each value brings its own leading space, so an empty result renders as the bare kind: (min 0
  // ?x) gives "vector".
  for (const Value& v : r->values) out += " " + value_debug(v);
  return out;
}

// Some expected values come from small sums. The variance of 1 2 3 4 has mean 2.5 and squared
// distances 2.25, 0.25, 0.25 and 2.25, so 5 / 4 = 1.25, dividing by the count and not by one less.
// The median of the same four is 2, the lower of the middle pair. A Double among the Longs does
// not excuse a Long overflow in sum.
TEST(Aggregate, Operations) {
  struct C {
    const char* name;
    // Empty for the plain form (name ?x), set for (name n ?x). The two forms know different names:
    // count fails with an n, sample without one.
    std::optional<int64_t> n;
    const char* values;
    const char* expected;
  } cases[] = {
      {"count", {}, "[1 1 s]", "single Long(3)"},
      {"count-distinct", {}, "[1 1 2 1.0]", "single Long(3)"},
      {"count-distinct", {}, "[1 \"a\"]", "error: type error: cannot compare Long(1) with Str(\"a\")"},
      {"distinct", {}, "[3 1 1.0 1]", "set Long(1) Double(TotalF64(1.0)) Long(3)"},
      {"distinct", {}, "[\"a\" 1]", "error: type error: cannot compare Str(\"a\") with Long(1)"},
      // Values already in order: repeats still go, values that compare
      // equal but differ stay in the order they came, and a pair that does
      // not compare is reported as the sort meets it.
      {"distinct", {}, "[1 2 3]", "set Long(1) Long(2) Long(3)"},
      {"distinct", {}, "[1 1 2]", "set Long(1) Long(2)"},
      {"distinct", {}, "[1.0 1 2]", "set Double(TotalF64(1.0)) Long(1) Long(2)"},
      {"distinct", {}, "[1 2 :a 2]", "error: type error: cannot compare Long(2) with Keyword(18446744073709551615)"},
      {"median", {}, "[1 1.0 2]", "single Double(TotalF64(1.0))"},
      {"median", {}, "[1.0 1 2]", "single Long(1)"},
      {"distinct", {}, "[s 2]", "set Long(2) Sealed(Sealed { class: 9, epoch: 0, vtype: Long, body: [120] })"},
      {"sum", {}, "[1 2 3]", "single Long(6)"},
      {"sum", {}, "[1 2.5]", "single Double(TotalF64(3.5))"},
      {"sum", {}, "[]", "single Long(0)"},
      {"sum", {}, "[9223372036854775807 1]", "error: type error: sum overflowed"},
      {"sum", {}, "[9223372036854775807 1.0 1]", "error: type error: sum overflowed"},
      {"sum", {}, "[\"a\"]", "error: type error: sum requires numbers"},
      {"sum", {}, "[1 s]", "error: protection class 9 is not readable without its key"},
      {"sum", 2, "[1 s]", "error: protection class 9 is not readable without its key"},
      {"avg", {}, "[1 2]", "single Double(TotalF64(1.5))"},
      {"avg", {}, "[]", "error: type error: avg of no values"},
      {"avg", {}, "[#inst 5]", "error: type error: aggregate requires numbers"},
      {"median", {}, "[1 2 3 4]", "single Long(2)"},
      {"median", {}, "[3 1 2]", "single Long(2)"},
      {"median", {}, "[#inst 3 #inst 1]", "single Instant(1)"},
      {"median", {}, "[]", "error: type error: median of no values"},
      {"median", {}, "[1 s]", "error: protection class 9 is not readable without its key"},
      {"variance", {}, "[1 2 3 4]", "single Double(TotalF64(1.25))"},
      {"stddev", {}, "[1 2 3 4]", "single Double(TotalF64(1.118033988749895))"},
      {"stddev", {}, "[]", "error: type error: stddev of no values"},
      {"min", {}, "[1 1.0]", "single Long(1)"},
      {"max", {}, "[1 3 3.0]", "single Long(3)"},
      {"min", {}, "[]", "error: type error: min of no values"},
      {"min", {}, "[1 :a]", "error: type error: cannot compare Keyword(18446744073709551615) with Long(1)"},
      {"min", {}, "[s]", "error: protection class 9 is not readable without its key"},
      {"min", 0, "[1 2]", "vector"},
      {"min", -1, "[1 2]", "error: arity error: (min n ?x) requires a positive count"},
      {"sample", 2, "[5 3 9]", "vector Long(3) Long(5)"},
      {"max", 2, "[5 3 9]", "vector Long(5) Long(9)"},
      {"max", 5, "[5 3 9 3]", "vector Long(3) Long(5) Long(9)"},
      {"sample", 2, "[s 1]", "vector Long(1) Sealed(Sealed { class: 9, epoch: 0, vtype: Long, body: [120] })"},
      {"count", 2, "[1]", "error: unsupported: unknown aggregate (count \u2026)"},
      {"sample", {}, "[1]", "error: unsupported: unknown aggregate (sample \u2026)"},
      {"nope", {}, "[1]", "error: unsupported: unknown aggregate (nope \u2026)"},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch.
  for (const C& c : cases) EXPECT_EQ(apply(c.name, c.n, c.values), c.expected) << c.name << " " << c.values;
}

}  // namespace
}  // namespace velmor
