/*
 * Checks the conversion between Edn forms and native Values in both directions, along with the
 * parser for hexadecimal uuid text. The fixture holds the interner and the ident table that the
 * conversions consult, so keywords are compared by the ids it stored when it was built. Expected
 * results are mostly tables that pair a form or its text with a Value, where nullopt stands for a
 * form that names no value. The last test sends values out and back, and pins down the refs, which
 * return as longs.
 */
#include "core/edn_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "tests/support/core/edn_reader.h"

namespace velmor {
namespace {

using testing::edn;

// The bit that #tx sets in its number: #tx 5 is the ref 2^42 + 5.
constexpr uint64_t kTwo42 = uint64_t{1} << 42;
// The first unsigned number that a signed long cannot hold, where printing refs and keyword ids as
// they are must stop.
constexpr uint64_t kTwo63 = uint64_t{1} << 63;

class EdnConvert : public ::testing::Test {
 protected:
  // These two keywords get their ids from insert, while the tests add further ones through intern.
  // Only class 900 gets an ident, so redaction can be tested with a named class and with unnamed
  // ones.
  EdnConvert() {
    person_name_ = interner_.insert(Keyword::make("person", "name"));
    status_ok_ = interner_.insert(Keyword::make("status", "ok"));
    idents_.insert(Keyword::make("acme", "pii"), 900);
  }

  // Covers the conversion and the printer together, so a wrong text may come from either.
  std::string to_text(const Value& v) const { return value_to_edn(interner_, idents_, v).to_string(); }

  KeywordInterner interner_;
  Idents idents_;
  uint64_t person_name_ = 0;
  uint64_t status_ok_ = 0;
};

// Conversion goes by the kind of the form and, for tagged forms, by the exact tag and the type of
// its payload: #tx 5.0 is refused because 5.0 is a double, #uuid 42 because 42 is no string. The
// tags #bytes, #kw and #velmor/redacted are written by value_to_edn but are refused on the way
// back.
TEST_F(EdnConvert, FromEdnAcceptsTheFormsThatNameAValue) {
  struct Case {
    const char* text;
    std::optional<Value> expected;
  } cases[] = {
      {"true", Value::boolean(true)},
      {"-7", Value::long_(-7)},
      {"2.5", Value::double_(2.5)},
      {"-0.0", Value::double_(-0.0)},
      {"\"hi\"", Value::str("hi")},
      {"#eid 0", Value::ref(0)},
      {"#eid 17", Value::ref(17)},
      {"#eid -3", std::nullopt},
      {"#inst 500", Value::instant(500)},
      {"#inst -86400000", Value::instant(-86400000)},
      {"#inst \"2020-01-01\"", std::nullopt},
      {"#tx 5", Value::ref(kTwo42 + 5)},
      {"#tx 4398046511109", Value::ref(kTwo42 + 5)},  // 2^42 + 5: high bits dropped
      {"#tx 0", Value::ref(kTwo42)},
      {"#tx -1", std::nullopt},
      {"#tx 5.0", std::nullopt},
      {"#uuid \"0000000000000000000000000000002a\"", Value::uuid({0, 42})},
      {"#uuid \"0123456789abcdefFEDCBA9876543210\"", Value::uuid({0x0123456789abcdefull, 0xfedcba9876543210ull})},
      {"#uuid \"00123456789abcdef0123456789abcdef\"", Value::uuid({0x0123456789abcdefull, 0x0123456789abcdefull})},
      {"#uuid \"+ff\"", Value::uuid({0, 255})},
      {"#uuid \"01234567-89ab-cdef-0123-456789abcdef\"", std::nullopt},
      {"#uuid 42", std::nullopt},
      {"#UUID \"2a\"", std::nullopt},  // tags are case-sensitive
      {"#Inst 5", std::nullopt},
      {"#bytes \"00ab\"", std::nullopt},
      {"#kw 3", std::nullopt},
      {"#velmor/redacted {:class 1, :type :db.type/string}", std::nullopt},
      {"#velmor/sealed [1 2]", std::nullopt},
      {"#other 5", std::nullopt},
      {"nil", std::nullopt},
      {"sym", std::nullopt},
      {"[1]", std::nullopt},
      {"(1)", std::nullopt},
      {"{:a 1}", std::nullopt},
      {"#{1}", std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<Value> got = value_from_edn(&interner_, edn(c.text));
    // Presence is asserted first, because the comparison below dereferences both optionals.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.expected) << c.text;
    }
  }
  // Doubles keep their bits, NaN payloads included.
  double nan = std::bit_cast<double>(uint64_t{0x7ff8000000000123});
  // Built directly, since the text NaN has no place for a payload. No interner is needed for a
  // form that holds no keyword.
  auto v = value_from_edn(nullptr, Edn::double_(nan));
  ASSERT_TRUE(v);
  // Compared as bits, because a NaN is unequal even to itself as a double.
  EXPECT_EQ(std::bit_cast<uint64_t>(v->as_double()), std::bit_cast<uint64_t>(nan));
}

// An unknown keyword converts to kUnknownKeywordId instead of failing, and the lookup must not add
// it. Without an interner even a known keyword gets that id.
TEST_F(EdnConvert, FromEdnLooksKeywordsUpWithoutInterning) {
  EXPECT_EQ(value_from_edn(&interner_, edn(":person/name")), Value::keyword(person_name_));
  EXPECT_EQ(value_from_edn(&interner_, edn(":status/ok")), Value::keyword(status_ok_));
  EXPECT_EQ(value_from_edn(&interner_, edn(":nobody/knows")), Value::keyword(kUnknownKeywordId));
  // This lookup would succeed if the conversion above had interned the keyword.
  EXPECT_FALSE(interner_.lookup(Keyword::make("nobody", "knows")));
  EXPECT_EQ(value_from_edn(nullptr, edn(":person/name")), Value::keyword(kUnknownKeywordId));

  uint64_t local = interner_.intern(Keyword::make("local", "kw"));
  EXPECT_GE(local, kLocalKeywordBase);
  EXPECT_EQ(value_from_edn(&interner_, edn(":local/kw")), Value::keyword(local));
}

TEST_F(EdnConvert, FromEdnSharesTextStorage) {
  Edn s = Edn::str("a text that should not be copied");
  auto v = value_from_edn(nullptr, s);
  ASSERT_TRUE(v);
  // Equal addresses show one shared buffer; comparing the contents would pass for a copy too.
  EXPECT_EQ(v->as_bytes_view().data(), s.text().data());
}

// The limit is on the number, not on the count of digits: a hundred zeros and a 7 give 7, while a
// 1 with 32 zeros needs 129 bits and is refused. Uuid128 takes the high half first, so {0, 0xab}
// is 171.
TEST(UuidText, ReadsOptionalPlusAndHexDigitsUpTo128Bits) {
  struct Case {
    std::string text;
    std::optional<Uuid128> expected;
  } cases[] = {
      {"0", Uuid128{}},
      {"1", Uuid128{0, 1}},
      {"+1", Uuid128{0, 1}},
      {"Ab", Uuid128{0, 0xab}},
      {std::string(32, 'f'), Uuid128{~0ull, ~0ull}},
      {"0" + std::string(32, 'f'), Uuid128{~0ull, ~0ull}},
      {std::string(100, '0') + "7", Uuid128{0, 7}},
      {"1" + std::string(32, '0'), std::nullopt},  // 2^128
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-1", std::nullopt},
      {"++1", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"{1}", std::nullopt},
      {"12-34", std::nullopt},
      {"0x12", std::nullopt},
      {"g", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_uuid_text(c.text), c.expected) << c.text;
}

// Refs print as plain longs, so those from 2^63 on are clamped to 2^63 - 1. Keyword ids are not
// clamped: 2^63 prints as #kw -1, just like the unknown id, and 2^63 - 1 still shows its number.
TEST_F(EdnConvert, ToEdnGivesAFormForEveryValue) {
  struct Case {
    Value v;
    const char* text;
  } cases[] = {
      {Value::boolean(false), "false"},
      {Value::long_(-9), "-9"},
      {Value::double_(1.0), "1.0"},
      {Value::instant(500), "#inst 500"},
      {Value::instant(-1), "#inst -1"},
      {Value::uuid({0, 1}), "#uuid \"00000000000000000000000000000001\""},
      {Value::uuid({0xfedcba9876543210ull, 0x0123456789abcdefull}), "#uuid \"fedcba98765432100123456789abcdef\""},
      {Value::str("a \"q\""), "\"a \\\"q\\\"\""},
      {Value::bytes(SharedBytes(std::string_view("\x00\xab", 2))), "#bytes \"00ab\""},
      {Value::bytes(SharedBytes()), "#bytes \"\""},
      {Value::ref(42), "42"},
      {Value::ref(kTwo42 + 5), "4398046511109"},
      {Value::ref(kTwo63 - 1), "9223372036854775807"},
      {Value::ref(kTwo63), "9223372036854775807"},
      {Value::ref(~0ull), "9223372036854775807"},
      {Value::keyword(kUnknownKeywordId), "#kw -1"},
      {Value::keyword(kTwo63), "#kw -1"},
      {Value::keyword(kTwo63 - 1), "#kw 9223372036854775807"},
      {Value::keyword(12345), "#kw 12345"},
      {Value::absent(), "nil"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_text(c.v), c.text);
  EXPECT_EQ(to_text(Value::keyword(person_name_)), ":person/name");
  // An empty namespace is not the same as none, so the slash is still printed.
  uint64_t local = interner_.intern(Keyword::make("", "local"));
  EXPECT_EQ(to_text(Value::keyword(local)), ":/local");
}

// The expected texts carry the class and the type but neither the ciphertext nor the 3 beside it.
// A class with an ident prints as that keyword, others as a number, clamped to 2^63 - 1 as for
// refs.
TEST_F(EdnConvert, SealedValuesBecomeRedactedPlaceholders) {
  struct Case {
    uint64_t klass;
    ValueType vtype;
    const char* text;
  } cases[] = {
      {900, ValueType::Str, "#velmor/redacted {:class :acme/pii, :type :db.type/string}"},
      {901, ValueType::Long, "#velmor/redacted {:class 901, :type :db.type/long}"},
      {~0ull, ValueType::Ref, "#velmor/redacted {:class 9223372036854775807, :type :db.type/ref}"},
      {7, ValueType::Bool, "#velmor/redacted {:class 7, :type :db.type/boolean}"},
      {7, ValueType::Instant, "#velmor/redacted {:class 7, :type :db.type/instant}"},
  };
  for (const auto& c : cases) {
    Value v = Value::sealed({c.klass, 3, c.vtype, SharedBytes("ciphertext")});
    Edn e = value_to_edn(interner_, idents_, v);
    EXPECT_EQ(e.to_string(), c.text);
    // Nothing converts back: the placeholder names no value.
    EXPECT_FALSE(value_from_edn(&interner_, e));
  }
}

TEST_F(EdnConvert, RoundTripsThroughEdn) {
  const Value values[] = {
      Value::boolean(true),         Value::long_(std::numeric_limits<int64_t>::min()),
      Value::double_(-0.0),         Value::double_(std::numeric_limits<double>::infinity()),
      Value::instant(-5),           Value::uuid({~0ull, 0}),
      Value::keyword(person_name_), Value::str(""),
      Value::str("\xe4\xb8\xad"),   Value::ref(kTwo42 + 9),
  };
  for (const Value& v : values) {
    Edn e = value_to_edn(interner_, idents_, v);
    // The form itself is converted back, not its printed text, so the reader plays no part here.
    std::optional<Value> back = value_from_edn(&interner_, e);
    if (v.is(ValueKind::Ref)) {
      // Refs leave as plain longs and come back as longs.
      ASSERT_TRUE(back);
      // 2^42 + 9 lies within the signed range, so the cast keeps the number.
      EXPECT_EQ(*back, Value::long_(static_cast<int64_t>(v.as_ref())));
      continue;
    }
    ASSERT_TRUE(back) << e.to_string();
    EXPECT_EQ(*back, v) << e.to_string();
  }
}

}  // namespace
}  // namespace velmor
