/*
 * Pins down the sortable byte format of Value: fixed byte strings fix its layout, and random
 * values show that comparing encodings as plain bytes agrees with Value::compare. An encoding is
 * one tag byte for the kind followed by a payload, so values of different kinds are settled by the
 * first byte. The golden and error tables feed the same bytes to decode_value and skip_value,
 * which must agree on the length used or on the error.
 */
#include "core/sortable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include "core/hex.h"
#include "core/tests/random_values.h"

namespace velmor {
namespace {

using Code = SortableError::Code;

// Built byte by byte so that embedded zeros survive; a string made from a plain C literal would
// end at the first one.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

std::string H(std::string_view s) {
  return hex::encode({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

TEST(Sortable, GoldenEncodings) {
  struct Case {
    // Longs and instants are big-endian with the sign bit flipped, so negatives sort first: -1 is
    // all FF and becomes 7F FF ..., just below 0 at 80 00 .... A double at or above zero flips
    // only its sign bit, a negative one inverts every bit: -1.0 is BF F0 00 ... and becomes 40 0F
    // FF .... The sealed row is an 8-byte 3, a 4-byte 4, type byte 6 for Str, then the escaped
    // payload.
    Value v;
    std::string bytes;
  } cases[] = {
      {Value::boolean(false), B({0x10, 0x00})},
      {Value::boolean(true), B({0x10, 0x01})},
      {Value::long_(0), B({0x20, 0x80, 0, 0, 0, 0, 0, 0, 0})},
      {Value::long_(-1), B({0x20, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {Value::double_(1.0), B({0x30, 0xBF, 0xF0, 0, 0, 0, 0, 0, 0})},
      {Value::double_(-1.0), B({0x30, 0x40, 0x0F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF})},
      {Value::instant(1), B({0x40, 0x80, 0, 0, 0, 0, 0, 0, 1})},
      {Value::uuid({1, 2}), B({0x50, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2})},
      {Value::keyword(0x0102), B({0x60, 0, 0, 0, 0, 0, 0, 1, 2})},
      {Value::str(std::string_view("a\0b", 3)), B({0x70, 0x61, 0x00, 0xFF, 0x62, 0x00, 0x00})},
      {Value::str(""), B({0x70, 0x00, 0x00})},
      {Value::bytes(SharedBytes(B({0x00, 0xFF}))), B({0x80, 0x00, 0xFF, 0xFF, 0x00, 0x00})},
      {Value::ref(7), B({0x90, 0, 0, 0, 0, 0, 0, 0, 7})},
      {Value::sealed(Sealed{3, 4, ValueType::Str, SharedBytes(B({0xAB}))}),
       B({0xA0, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 4, 6, 0xAB, 0x00, 0x00})},
  };
  for (const auto& c : cases) {
    std::string enc = sortable::encode_value(c.v);
    EXPECT_EQ(H(enc), H(c.bytes));
    auto dec = sortable::decode_value(enc);
    ASSERT_TRUE(dec.has_value()) << H(enc);
    EXPECT_EQ(dec->value, c.v);
    EXPECT_EQ(dec->used, enc.size());
    auto skipped = sortable::skip_value(enc);
    ASSERT_TRUE(skipped.has_value());
    EXPECT_EQ(*skipped, enc.size());
  }
}

TEST(Sortable, EncodeAppendsToTheBuffer) {
  std::string buf = "xy";
  sortable::encode_value(Value::boolean(true), buf);
  EXPECT_EQ(buf, B({'x', 'y', 0x10, 0x01}));
}

TEST(Sortable, DecodeStopsAfterTheValue) {
  std::string enc = sortable::encode_value(Value::str("ab")) + "tail";
  auto dec = sortable::decode_value(enc);
  ASSERT_TRUE(dec.has_value());
  EXPECT_EQ(dec->value, Value::str("ab"));
  // One tag byte, two letters and the two-zero terminator make 5; the bytes of "tail" stay unread.
  EXPECT_EQ(dec->used, 5u);
}

TEST(Sortable, DecodeErrors) {
  std::string sealed_head = B({0xA0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1});
  // Inside escaped data a zero must be followed by 0xFF or a second zero. Input that ends right
  // after a lone zero is therefore InvalidEscape, as in 70 61 00, while input that ends after an
  // ordinary byte or a complete 00 FF pair is Truncated.
  struct Case {
    std::string bytes;
    SortableError err;
    std::string message;
  } cases[] = {
      {"", {Code::Truncated}, "truncated sortable value"},
      {B({0x11}), {Code::UnknownTag, 0x11}, "unknown value tag 0x11"},
      {B({0x00}), {Code::UnknownTag, 0x00}, "unknown value tag 0x0"},
      {B({0xB0}), {Code::UnknownTag, 0xB0}, "unknown value tag 0xb0"},
      {B({0x10}), {Code::Truncated}, "truncated sortable value"},
      {B({0x20, 0, 0, 0, 0, 0, 0, 0}), {Code::Truncated}, "truncated sortable value"},
      {B({0x50, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), {Code::Truncated}, "truncated sortable value"},
      {B({0x70, 0x61, 0x00, 0x01}), {Code::InvalidEscape}, "invalid escaped bytes"},
      {B({0x70, 0x61, 0x00}), {Code::InvalidEscape}, "invalid escaped bytes"},
      {B({0x70, 0x61}), {Code::Truncated}, "truncated sortable value"},
      {B({0x80, 0x00, 0xFF}), {Code::Truncated}, "truncated sortable value"},
      {B({0x70, 0xC3, 0x28, 0x00, 0x00}), {Code::InvalidUtf8}, "invalid UTF-8 string"},
      {B({0x70, 0xED, 0xA0, 0x80, 0x00, 0x00}), {Code::InvalidUtf8}, "invalid UTF-8 string"},  // surrogate
      {B({0x80, 0x00}), {Code::InvalidEscape}, "invalid escaped bytes"},
      {B({0x80, 0xC3, 0x28, 0x00}), {Code::InvalidEscape}, "invalid escaped bytes"},
      {sealed_head, {Code::Truncated}, "truncated sortable value"},
      {sealed_head + B({0x06}), {Code::Truncated}, "truncated sortable value"},
      {sealed_head + B({0x09, 0x00, 0x00}), {Code::UnknownValueType, 0x09}, "unknown value type tag 0x9"},
      {sealed_head + B({0x06, 0x00, 0x02}), {Code::InvalidEscape}, "invalid escaped bytes"},
  };
  for (const auto& c : cases) {
    auto dec = sortable::decode_value(c.bytes);
    ASSERT_FALSE(dec.has_value()) << H(c.bytes);
    EXPECT_EQ(dec.error(), c.err) << H(c.bytes);
    EXPECT_EQ(dec.error().message(), c.message) << H(c.bytes);
    // The structural walk agrees with the full decoder except for UTF-8,
    // which it does not check.
    if (c.err.code != Code::InvalidUtf8) {
      auto skipped = sortable::skip_value(c.bytes);
      ASSERT_FALSE(skipped.has_value()) << H(c.bytes);
      EXPECT_EQ(skipped.error(), c.err);
    }
  }
  EXPECT_EQ(SortableError{Code::TrailingBytes}.message(), "trailing bytes after sortable value");
}

TEST(Sortable, EscapeAndUnescape) {
  // A zero becomes 00 FF and 00 00 marks the end. A raw 0xFF needs no escape, since it is special
  // only after a zero: FF 00 61 becomes FF 00 FF 61 00 00.
  struct Case {
    std::string raw, escaped;
  } cases[] = {
      {"", B({0, 0})},
      {B({0}), B({0, 0xFF, 0, 0})},
      {B({0, 0}), B({0, 0xFF, 0, 0xFF, 0, 0})},
      {B({0xFF, 0, 'a'}), B({0xFF, 0, 0xFF, 'a', 0, 0})},
  };
  for (const auto& c : cases) {
    std::string out = "p";
    sortable::escape(c.raw, out);
    EXPECT_EQ(H(out), H("p" + c.escaped));
    // The terminator counts towards used but is not part of bytes, so empty input still uses 2.
    auto un = sortable::unescape(c.escaped + "rest");
    ASSERT_TRUE(un.has_value());
    EXPECT_EQ(H(un->bytes), H(c.raw));
    EXPECT_EQ(un->used, c.escaped.size());
  }
  EXPECT_EQ(sortable::unescape(B({'a', 0, 7})).error().code, Code::InvalidEscape);
  EXPECT_EQ(sortable::unescape(B({'a'})).error().code, Code::Truncated);
}

TEST(Sortable, LongSortsBeforeDoubleAsInTheValueOrder) {
  // Tag 0x20 against 0x30 decides before the payloads are reached, so 5 sorts below 0.0.
  EXPECT_LT(sortable::encode_value(Value::long_(5)), sortable::encode_value(Value::double_(0.0)));
  EXPECT_LT(Value::long_(5), Value::double_(0.0));
}

// The central property: plain byte order of encodings equals Value order,
// and equal values have equal encodings.
TEST(Sortable, ByteOrderEqualsValueOrderOnRandomValues) {
  testing::RandomValues rnd(20240611);
  std::vector<std::pair<Value, std::string>> items;
  for (int i = 0; i < 3000; ++i) {
    Value v = rnd.value();
    items.emplace_back(v, sortable::encode_value(v));
  }
  // Same-kind neighbours are where the payload encodings are tested, so add
  // values of one kind at a time too.
  for (int i = 0; i < 2000; ++i) {
    // v only supplies a kind and is not stored itself; of the three draws after it, those of that
    // kind are kept.
    Value v = rnd.value();
    for (int k = 0; k < 3; ++k) {
      Value w = rnd.value();
      if (w.kind() == v.kind()) items.emplace_back(w, sortable::encode_value(w));
    }
  }
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& [a, ea] = items[i];
    auto dec = sortable::decode_value(ea);
    ASSERT_TRUE(dec.has_value());
    ASSERT_EQ(dec->value, a);
    ASSERT_EQ(dec->used, ea.size());
    for (size_t k = 1; k <= 40; ++k) {
      // Comparing all pairs of up to 9000 items would take 81 million steps, so each item meets 40
      // partners scattered by fixed strides. With 5000 items, i = 0 and k = 1 picks 104729 % 5000
      // = 4729.
      const auto& [b, eb] = items[(i * 7919 + k * 104729) % items.size()];
      auto by_value = Value::compare(a, b);
      // std::string compares chars as unsigned, so 0x80 sorts above 0x7F even where char is
      // signed, which the flipped sign bits rely on.
      auto by_bytes = ea.compare(eb) <=> 0;
      ASSERT_EQ(by_value, by_bytes) << H(ea) << " vs " << H(eb);
    }
  }
  // And a full sort of everything by bytes is sorted by value.
  std::sort(items.begin(), items.end(), [](const auto& x, const auto& y) { return x.second < y.second; });
  // Random draws can repeat, so equal neighbours are allowed and only a descent fails.
  for (size_t i = 1; i < items.size(); ++i) ASSERT_FALSE(Value::lt(items[i].first, items[i - 1].first));
}

TEST(Sortable, OrderAtTheEdges) {
  const double inf = std::numeric_limits<double>::infinity();
  // Keep this strictly ascending, as only neighbours are compared. A NaN with its sign bit set
  // goes below -inf, one without it above inf. After the letters ab, the bytes 00 00, 00 FF and 01
  // give the order of "ab", "ab\0" and "ab\x01". The last entry has an empty payload yet sorts
  // last, because the type is compared first.
  std::vector<Value> ascending = {
      Value::boolean(false),
      Value::boolean(true),
      Value::long_(std::numeric_limits<int64_t>::min()),
      Value::long_(-1),
      Value::long_(0),
      Value::long_(std::numeric_limits<int64_t>::max()),
      Value::double_(-std::numeric_limits<double>::quiet_NaN()),
      Value::double_(-inf),
      Value::double_(-0.0),
      Value::double_(0.0),
      Value::double_(inf),
      Value::double_(std::numeric_limits<double>::quiet_NaN()),
      Value::str(""),
      Value::str("ab"),
      Value::str(std::string_view("ab\0", 3)),
      Value::str(std::string_view("ab\0\0", 4)),
      Value::str(std::string_view("ab\x01", 3)),
      Value::str("abc"),
      Value::bytes(SharedBytes(B({0xFF}))),
      Value::bytes(SharedBytes(B({0xFF, 0x00}))),
      Value::bytes(SharedBytes(B({0xFF, 0xFF}))),
      Value::sealed(Sealed{1, 0, ValueType::Str, SharedBytes(B({0x00}))}),
      Value::sealed(Sealed{1, 0, ValueType::Str, SharedBytes(B({0x00, 0x00}))}),
      Value::sealed(Sealed{1, 0, ValueType::Bytes, SharedBytes(std::string_view())}),
  };
  for (size_t i = 1; i < ascending.size(); ++i) {
    ASSERT_LT(ascending[i - 1], ascending[i]) << i;
    EXPECT_LT(sortable::encode_value(ascending[i - 1]), sortable::encode_value(ascending[i])) << i;
  }
}

}  // namespace
}  // namespace velmor
