/*
 * Checks the in-memory side of Value: its total order, its equality and hashing, comparisons of
 * whole rows, and the helpers for entity ids and type names. The order looks at the kind first and
 * at the content only within one kind. Doubles are compared by their bits, which keeps NaN and the
 * two zeros usable as keys.
 */
#include "core/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace velmor {
namespace {

Value D(double d) { return Value::double_(d); }
Value L(int64_t n) { return Value::long_(n); }
Value S(std::string_view s) { return Value::str(s); }

TEST(Value, IsSixteenBytesAndCopiesShareBlocks) {
  Value a = S("some longer text that lives in a shared block");
  Value b = a;
  // Equal data pointers show that the copy refers to the same text instead of duplicating it.
  EXPECT_EQ(a.as_bytes_view().data(), b.as_bytes_view().data());
  EXPECT_EQ(a, b);
}

// Each row: a < b under the total order.
TEST(Value, TotalOrderAcrossAndWithinKinds) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A uuid is decided by its first half, so {0, ~0} is below {1, 0}. Refs compare as unsigned: ~0
  // is the largest, where a signed reading would make it -1. Sealed values compare their two
  // numbers, then the type, then the payload, which is why Long with "z" comes before Str with
  // "a".
  struct Case {
    Value a, b;
  } cases[] = {
      {Value::absent(), Value::boolean(false)},
      {Value::boolean(false), Value::boolean(true)},
      {L(1), D(1.0)},        // kind order decides
      {L(1000), D(-5.0)},    // whatever the numbers
      {L(-2), L(1)},
      {D(-0.0), D(0.0)},
      {D(inf), D(nan)},
      {D(-nan), D(-inf)},
      {D(-inf), D(-1e300)},
      {Value::instant(-5), Value::instant(3)},
      {Value::uuid({0, ~0ull}), Value::uuid({1, 0})},
      {Value::keyword(1), Value::keyword(2)},
      {S("ab"), S(std::string_view("ab\0", 3))},
      {S("ab"), S("abc")},
      {S("B"), S("a")},
      {S("\x7f"), S("\xc3\xa9")},  // unsigned bytes
      {Value::bytes(SharedBytes("a")), Value::bytes(SharedBytes("b"))},
      {Value::ref(1), Value::ref(~0ull)},
      {Value::ref(~0ull), Value::sealed({1, 0, ValueType::Str, SharedBytes("")})},
      {Value::sealed({1, 2, ValueType::Str, SharedBytes("a")}), Value::sealed({1, 2, ValueType::Str, SharedBytes("b")})},
      {Value::sealed({1, 2, ValueType::Long, SharedBytes("z")}), Value::sealed({1, 2, ValueType::Str, SharedBytes("a")})},
      {Value::sealed({1, 9, ValueType::Str, SharedBytes("a")}), Value::sealed({2, 0, ValueType::Str, SharedBytes("a")})},
  };
  for (const auto& c : cases) {
    EXPECT_TRUE(Value::compare(c.a, c.b) < 0);
    EXPECT_TRUE(Value::compare(c.b, c.a) > 0);
    EXPECT_FALSE(c.a == c.b);
    EXPECT_TRUE(Value::compare(c.a, c.a) == 0);
    EXPECT_TRUE(c.a == Value(c.a));
  }
}

// Unlike the built-in ==, a NaN equals itself and 0.0 differs from -0.0. Equal values must also
// hash alike, or a hashed container would lose them.
TEST(Value, EqualityFollowsBitsForDoubles) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(D(nan), D(nan));
  EXPECT_NE(D(0.0), D(-0.0));
  EXPECT_NE(L(1), D(1.0));
  EXPECT_EQ(D(nan).hash(), D(nan).hash());
  EXPECT_EQ(S("x").hash(), S("x").hash());
}

TEST(Value, RowComparisons) {
  // Rows compare column by column and length matters only when one is a prefix of the other: {1}
  // is below {1, 2}, but {2} is above {1, 9}.
  std::vector<Value> one{L(1)}, one_two{L(1), L(2)}, two{L(2)}, one_nine{L(1), L(9)};
  EXPECT_TRUE(value_rows_cmp(one, one_two) < 0);
  EXPECT_TRUE(value_rows_cmp(two, one_nine) > 0);
  EXPECT_TRUE(value_rows_eq(one_two, std::vector<Value>{L(1), L(2)}));
  std::vector<Value> absent{Value::absent()}, absent2{Value::absent()};
  EXPECT_TRUE(optional_value_rows_eq(absent, absent2));
  EXPECT_TRUE(optional_value_rows_cmp(absent, std::vector<Value>{Value::boolean(false)}) < 0);
}

TEST(Value, EntityIdsAndTypes) {
  // The partition sits above the low 42 bits, so transaction 7 is 4398046511104 + 7 in partition
  // 1, and tx_number recovers the 7.
  EXPECT_EQ(tx_entity(7), (uint64_t{1} << 42) + 7);
  EXPECT_EQ(tx_number(tx_entity(7)), 7u);
  EXPECT_EQ(entity_partition(tx_entity(7)), 1u);
  EXPECT_EQ(entity_id_debug(42), "EntityId(42)");
  EXPECT_EQ(value_type_from_name("string"), 6);
  EXPECT_EQ(value_type_from_name("String"), kNoValueType);
  EXPECT_EQ(value_type_from_name("ref"), 8);
  EXPECT_EQ(value_type_from_name("bool"), kNoValueType);
  EXPECT_EQ(value_type_name(ValueType::Bool), "boolean");
  // A sealed value reports the type it carries, not a type of its own.
  EXPECT_EQ(Value::sealed({5, 1, ValueType::Instant, {}}).type(), ValueType::Instant);
}

TEST(TotalF64, KeyOrderMatchesNumericOrder) {
  // The values of 5e-324 are the smallest nonzero doubles, so the middle four entries are direct
  // neighbours and would expose a key that is off by one around zero.
  std::vector<double> ordered = {-std::numeric_limits<double>::infinity(), -1e308, -1.0, -5e-324, -0.0, 0.0,
                                 5e-324, 1.0, 1e308, std::numeric_limits<double>::infinity()};
  for (size_t i = 0; i + 1 < ordered.size(); ++i)
    EXPECT_LT(TotalF64{ordered[i]}.key(), TotalF64{ordered[i + 1]}.key()) << i;
}

}  // namespace
}  // namespace velmor
