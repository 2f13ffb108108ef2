/*
 * Checks the query builtins by result, by error text and by name. Most cases pair a call written
 * as EDN with the exact text it must give: check hands the call to run, args_of turns its
 * arguments into values, and what builtins::call returns is compared as debug text or as an error
 * message. The remaining tests call the comparison shortcut, the text writer and the name lookup
 * directly. The tests share no mutable state, so their order does not matter.
 */
#include "query/builtins.h"

#include <gtest/gtest.h>

#include <limits>
#include <span>
#include <string>
#include <vector>

#include "core/edn_convert.h"
#include "tests/support/core/edn_reader.h"

namespace velmor {
namespace {

using testing::edn;

// A sealed value of class 7 stands in for the symbol `s` in the cases.
Value sealed_value() { return Value::sealed(Sealed{7, 0, ValueType::Str, SharedBytes(std::string_view("body"))}); }

// Builds the argument values of a call, skipping item 0, which is the function name. The symbols s
// and r5 are replaced by values the cases do not write as literals: a sealed value and a reference
// to 5.
std::vector<Value> args_of(const Edn& call) {
  std::vector<Value> out;
  for (const Edn& e : call.items().subspan(1)) {
    if (e.is(EdnKind::Symbol) && e.text() == "s") {
      out.push_back(sealed_value());
    } else if (e.is(EdnKind::Symbol) && e.text() == "r5") {
      out.push_back(Value::ref(5));
    } else {
      // Converted with nullptr as the first argument, keywords show up in the expected texts as
      // Keyword(18446744073709551615), which is 2^64 - 1, whatever their name.
      auto v = value_from_edn(nullptr, e);
      EXPECT_TRUE(v.has_value()) << e.to_string();
      // A failed conversion still adds a default Value, so the later arguments keep their
      // positions and the test goes on after reporting the failure.
      out.push_back(v ? *v : Value());
    }
  }
  return out;
}

// Runs `(name args...)` written as EDN and renders the result or the error.
std::string run(std::string_view text) {
  // The text must be a list with at least one item, because item 0 is read below without a check.
  Edn call = edn(text);
  auto r = builtins::call(call.items()[0].text(), args_of(call));
  if (!r) return "error: " + r.error().message();
  return r->debug();
}

// Holds plain pointers, so both texts must outlive the check; string literals do.
struct Case {
  const char* call;
  const char* expected;
};

// A mismatch is reported with the call's own text and does not stop the cases after it.
void check(std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(run(c.call), c.expected) << c.call;
}

// Long arithmetic reports overflow instead of wrapping, while one double operand moves the sum to
// doubles. Unary minus behaves as 0 - x: the error for "a" lists Long(0) first, and 0 - 0.0 gives
// 0.0 where flipping the sign would give -0.0. Division stays Long when exact (6 / 3) and becomes
// a double otherwise (7 / 2 = 3.5). The result of mod is not negative for either sign of divisor:
// rem of -7 by 2 is -1, and -1 + 2 = 1. With the smallest long as divisor, -1 + 2^63 =
// 9223372036854775807.
TEST(Builtins, Arithmetic) {
  check({
      {"(+ 1 2)", "Scalar(Long(3))"},
      {"(+ 1 2.5 3)", "Scalar(Double(TotalF64(6.5)))"},
      {"(+ 9223372036854775807 1)", "error: type error: + overflowed"},
      {"(+ 9223372036854775807 1.0)", "Scalar(Double(TotalF64(9.223372036854776e18)))"},
      // The fold reports the overflow at the pair where it happens, before
      // a wrong kind further on; a wrong kind reached first is reported.
      {"(+ 9223372036854775807 1 \"a\")", "error: type error: + overflowed"},
      {"(* 4294967296 4294967296 :k)", "error: type error: * overflowed"},
      {"(- -9223372036854775808 1 true)", "error: type error: - overflowed"},
      {"(+ 1 \"a\" 9223372036854775807)", "error: type error: + cannot be applied to [Long(1), Str(\"a\"), Long(9223372036854775807)]"},
      {"(+)", "error: arity error: wrong number of arguments to +"},
      {"(+ #inst 0 1)", "error: type error: + cannot be applied to [Instant(0), Long(1)]"},
      {"(+ 5)", "Scalar(Long(5))"},
      {"(- 5)", "Scalar(Long(-5))"},
      {"(- 0.0)", "Scalar(Double(TotalF64(0.0)))"},
      {"(- -9223372036854775808)", "error: type error: - overflowed"},
      {"(- \"a\")", "error: type error: - cannot be applied to [Long(0), Str(\"a\")]"},
      {"(- 10 1 2)", "Scalar(Long(7))"},
      {"(* 4294967296 4294967296)", "error: type error: * overflowed"},
      {"(* 3 -2)", "Scalar(Long(-6))"},
      {"(/ 6 3)", "Scalar(Long(2))"},
      {"(/ 7 2)", "Scalar(Double(TotalF64(3.5)))"},
      {"(/ 7 0)", "error: type error: division by zero"},
      {"(/ 7.0 0)", "Scalar(Double(TotalF64(inf)))"},
      {"(/ -9223372036854775808 -1)", "error: type error: / overflowed"},
      {"(/ #inst 10 4)", "Scalar(Double(TotalF64(2.5)))"},
      {"(/ 1)", "error: arity error: wrong number of arguments to /"},
      {"(/ 1 :a)", "error: type error: / cannot be applied to [Long(1), Keyword(18446744073709551615)]"},
      {"(quot -7 2)", "Scalar(Long(-3))"},
      {"(rem -7 2)", "Scalar(Long(-1))"},
      {"(mod -7 2)", "Scalar(Long(1))"},
      {"(mod 7 -2)", "Scalar(Long(1))"},
      {"(mod 0 5)", "Scalar(Long(0))"},
      {"(mod -1 -9223372036854775808)", "Scalar(Long(9223372036854775807))"},
      {"(rem -9223372036854775808 -1)", "error: type error: rem overflowed"},
      {"(quot -9223372036854775808 -1)", "error: type error: quot overflowed"},
      {"(mod -9223372036854775808 -1)", "error: type error: mod overflowed"},
      {"(mod 1 0)", "error: type error: division by zero"},
      {"(quot 1.0 2)", "error: type error: quot cannot be applied to [Double(TotalF64(1.0)), Long(2)]"},
      {"(inc 9223372036854775807)", "error: type error: inc overflowed"},
      {"(dec -9223372036854775808)", "error: type error: dec overflowed"},
      {"(inc 1.0)", "error: type error: inc cannot be applied to [Double(TotalF64(1.0))]"},
      {"(inc)", "error: arity error: wrong number of arguments to inc"},
      {"(abs -4)", "Scalar(Long(4))"},
      {"(abs -0.0)", "Scalar(Double(TotalF64(0.0)))"},
      {"(abs -9223372036854775808)", "error: type error: abs overflowed"},
      {"(abs 1 2)", "error: type error: abs cannot be applied to [Long(1), Long(2)]"},
  });
}

// On a tie max keeps the earlier argument, so 3 wins over 3.0. A chain stops at its first false
// pair: (< 2 1 :a) is false and never reaches the keyword, while (< 1 :a) fails. Equality across
// kinds is false, not an error. Doubles follow a total order, so -0.0 is less than 0.0 and not
// equal to it. A sealed value makes both = and not= false, so not= is not simply the negation of
// =; max reports an error for it instead.
TEST(Builtins, MinMaxAndComparisonChains) {
  check({
      {"(max 3 1 3.0)", "Scalar(Long(3))"},
      {"(max 2 2.0)", "Scalar(Long(2))"},
      {"(max 1 2.5)", "Scalar(Double(TotalF64(2.5)))"},
      {"(min 1 :a)", "error: type error: cannot compare Keyword(18446744073709551615) with Long(1)"},
      {"(min)", "error: arity error: wrong number of arguments to min"},
      {"(max 1 s)", "error: protection class 7 is not readable without its key"},
      {"(< 1 2 3)", "Test(true)"},
      {"(< 1 1)", "Test(false)"},
      {"(< 1)", "Test(true)"},
      {"(<)", "Test(true)"},
      {"(< 2 1 :a)", "Test(false)"},
      {"(< 1 :a)", "error: type error: cannot compare Long(1) with Keyword(18446744073709551615)"},
      {"(< 1 s)", "Test(false)"},
      {"(<= 1 1 2)", "Test(true)"},
      {"(>= 2 3)", "Test(false)"},
      {"(> 3 2.5 r5)", "Test(false)"},
      {"(< -0.0 0.0)", "Test(true)"},
      {"(< \"a\" \"ab\")", "Test(true)"},
      {"(< true false)", "Test(false)"},
      {"(= 1 1.0)", "Test(true)"},
      {"(= r5 5)", "Test(true)"},
      {"(= 0.0 -0.0)", "Test(false)"},
      {"(= 1 :a)", "Test(false)"},
      {"(not= 1 :a)", "Test(true)"},
      {"(not= 1)", "Test(false)"},
      {"(!= 1 1 2)", "Test(true)"},
      {"(== 2 2)", "Test(true)"},
      {"(= s s)", "Test(false)"},
      {"(not= s 1)", "Test(false)"},
  });
}

// The per-row shortcut of the comparisons answers as the general call does
// wherever it answers at all: every pair of a table of values that covers
// each kind, equal and unequal payloads, mixed numbers, -0.0, NaN and a
// reference too large to be a number.
TEST(Builtins, QuickComparisonsAgreeWithTheCall) {
  const uint8_t raw[] = {1, 2};
  // The two large references, 2^63 and 2^63 + 1, do not fit a signed long and round to the same
  // double, so a comparison through either type could confuse them. The two byte values are a
  // prefix pair, as are "a" and "ab".
  const std::vector<Value> values = {
      Value::long_(1), Value::long_(2), Value::long_(-5), Value::instant(1), Value::instant(2),
      Value::double_(1.0), Value::double_(2.5), Value::double_(-0.0), Value::double_(0.0),
      Value::double_(std::numeric_limits<double>::quiet_NaN()), Value::ref(1), Value::ref(5),
      Value::ref(uint64_t{1} << 63), Value::ref((uint64_t{1} << 63) + 1), Value::boolean(false),
      Value::boolean(true), Value::keyword(3), Value::keyword(4), Value::str("a"), Value::str("ab"),
      Value::str(std::string("a")), Value::bytes(std::span<const uint8_t>(raw)),
      Value::bytes(std::span<const uint8_t>(raw, 1)), Value::uuid(Uuid128{1, 2}), Value::uuid(Uuid128{1, 3}),
      sealed_value()};
  using B = builtins::Builtin;
  const B ops[] = {B::Lt, B::Gt, B::Le, B::Ge, B::Eq, B::EqEq, B::NotEq, B::BangEq};
  // Counts the answers, since a shortcut that never answered would pass the loop without comparing
  // anything. There are 8 * 26 * 26 = 5408 combinations, and pairs of two longs make up only 72 of
  // them, so the floor of 1000 below needs other kinds too.
  size_t answered = 0;
  for (B op : ops) {
    for (const Value& a : values) {
      for (const Value& b : values) {
        const std::vector<Value> args = {a, b};
        auto quick = builtins::quick_test(op, a, b);
        auto called = builtins::call(op, args);
        const std::string what = std::string(builtins::name_of(op)) + " " + value_debug(a) + " " + value_debug(b);
        // No answer is allowed for any pair, including those where the general call fails.
        if (!quick) continue;
        ++answered;
        // Stops the test here, because the lines below dereference the result.
        ASSERT_TRUE(called.has_value()) << what;
        ASSERT_EQ(called->kind, CallResult::Kind::Test) << what;
        EXPECT_EQ(*quick, called->test) << what;
      }
    }
  }
  // It answers for every kind that compares, not just integers.
  EXPECT_GT(answered, size_t{1000});
  // Comparing with true or false also requires an answer, as an empty optional equals neither.
  EXPECT_EQ(builtins::quick_test(B::Eq, Value::str("ab"), Value::str("ab")), true);
  EXPECT_EQ(builtins::quick_test(B::Lt, Value::double_(1.5), Value::long_(2)), true);
  EXPECT_EQ(builtins::quick_test(B::NotEq, Value::keyword(3), Value::keyword(3)), false);
  // These three check that there is no answer at all, not that the answer is false: a sealed
  // operand, two kinds without an order, and an operation that is not a comparison.
  EXPECT_FALSE(builtins::quick_test(B::Eq, sealed_value(), sealed_value()));
  EXPECT_FALSE(builtins::quick_test(B::Lt, Value::long_(1), Value::str("a")));
  EXPECT_FALSE(builtins::quick_test(B::Add, Value::long_(1), Value::long_(2)));
}

// Wrong argument counts are not treated alike: true? with two arguments is false, while pos? with
// two is an arity error. The odd? case uses -3 because its C++ remainder by 2 is -1, so a test for
// a remainder of 1 would miss it. identity hands a sealed value through unchanged, its body still
// the bytes of "body".
TEST(Builtins, TestsAndIdentity) {
  check({
      {"(true? true)", "Test(true)"},
      {"(true? 1)", "Test(false)"},
      {"(true? true true)", "Test(false)"},
      {"(false? false)", "Test(true)"},
      {"(odd? -3)", "Test(true)"},
      {"(even? -3)", "Test(false)"},
      {"(zero? 0.0)", "error: type error: zero? cannot be applied to [Double(TotalF64(0.0))]"},
      {"(pos? 1 2)", "error: arity error: wrong number of arguments to pos?"},
      {"(neg? -1)", "Test(true)"},
      {"(identity s)", "Scalar(Sealed(Sealed { class: 7, epoch: 0, vtype: Str, body: [98, 111, 100, 121] }))"},
      {"(identity)", "error: arity error: wrong number of arguments to identity"},
      {"(no-such 1)", "error: unsupported: unknown function or predicate no-such"},
  });
}

TEST(Builtins, Strings) {
  check({
      {"(count \"h\u00e9llo\")", "Scalar(Long(5))"},
      {"(count)", "error: type error: count cannot be applied to []"},
      {"(count 5)", "error: type error: count cannot be applied to [Long(5)]"},
      {"(subs \"h\u00e9llo\" 1 3)", "Scalar(Str(\"\u00e9l\"))"},
      {"(subs \"abc\" 5)", "Scalar(Str(\"\"))"},
      {"(subs \"abc\" 2 1)", "Scalar(Str(\"\"))"},
      {"(subs \"abc\" 1 99)", "Scalar(Str(\"bc\"))"},
      {"(subs \"abc\" 1 2 :ignored)", "Scalar(Str(\"b\"))"},
      {"(subs \"abc\" -1)", "error: type error: subs cannot be applied to [Str(\"abc\"), Long(-1)]"},
      {"(subs \"abc\")", "error: type error: subs cannot be applied to [Str(\"abc\")]"},
      {"(upper-case \"stra\u00dfe\")", "Scalar(Str(\"STRASSE\"))"},
      {"(lower-case \"\u039f\u0394\u039f\u03a3\")", "Scalar(Str(\"\u03bf\u03b4\u03bf\u03c2\"))"},
      {"(lower-case \"\u0130\")", R"(Scalar(Str("i\u{307}")))"},
      {"(upper-case)", "error: type error: upper-case cannot be applied to []"},
      {"(includes? \"abc\" \"\")", "Test(true)"},
      {"(starts-with? \"ab\" \"abc\")", "Test(false)"},
      {"(ends-with? \"abc\" \"bc\" 1)", "Test(true)"},
      {"(includes? \"abc\")", "error: type error: includes? cannot be applied to [Str(\"abc\")]"},
      {"(str \"n=\" 1 \" \" 2.0)", "Scalar(Str(\"n=1 2\"))"},
      {"(str)", "Scalar(Str(\"\"))"},
      {"(str -0.0 1e21 1.5e-7 #inst 3 true)", "Scalar(Str(\"-010000000000000000000000.000000153true\"))"},
      {"(str s r5 #uuid \"1\")", "Scalar(Str(\"#velmor/redacted500000000000000000000000000000001\"))"},
  });
}

// With no table to name it, a keyword is written by its number, and bytes as two-digit lowercase
// hex, so 0x00 keeps both zeros.
TEST(Builtins, StrWritesKeywordsAndBytesWithoutTables) {
  std::string out;
  builtins::write_value_text(Value::keyword(7), out);
  EXPECT_EQ(out, ":kw7");
  out.clear();
  const uint8_t bytes[] = {0x00, 0xab};
  builtins::write_value_text(Value::bytes(bytes), out);
  EXPECT_EQ(out, "[00, ab]");
}

// Names match by exact case, so "Str" is not "str".
TEST(Builtins, NameLookupIsExact) {
  EXPECT_TRUE(builtins::is_builtin("starts-with?"));
  EXPECT_TRUE(builtins::is_builtin("=="));
  EXPECT_FALSE(builtins::is_builtin("get-else"));
  EXPECT_FALSE(builtins::is_builtin("Str"));
  EXPECT_FALSE(builtins::is_builtin(""));
  // Needs the enumerators to run from 0 to kBuiltinCount - 1 without gaps. Each name must lead
  // back to its own enumerator, so = and ==, which are separate operations, cannot share one
  // entry.
  for (int i = 0; i < builtins::kBuiltinCount; ++i) {
    auto b = static_cast<builtins::Builtin>(i);
    EXPECT_EQ(builtins::lookup(builtins::name_of(b)), b);
  }
}

}  // namespace
}  // namespace velmor
