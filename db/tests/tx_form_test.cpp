/*
 * Checks how EDN transaction forms become typed values, entity positions and errors, and how
 * sealed values travel as tagged maps. Context-free steps come first: hex decoding, typing a form,
 * fitting a value to an attribute's type. The later tests show their combined effect against a
 * small database of two people. Resolving an entity leaves that database's interner as it was; new
 * keywords go into an interner passed in separately. Errors are compared together with their text,
 * which often quotes the offending form.
 */
#include "db/tx_form.h"

#include <gtest/gtest.h>

#include <limits>

#include "tests/support/core/edn_reader.h"

namespace velmor {
namespace {

using testing::edn;
using Kind = TxFormError::Kind;
using tx_form::LookupRef;
using tx_form::Resolved;
using tx_form::Tempid;

constexpr EntityId kName = 200;      // Str, unique identity
constexpr EntityId kFriend = 201;    // Ref
constexpr EntityId kScore = 202;     // Double
constexpr EntityId kBorn = 203;      // Instant
constexpr EntityId kNick = 204;      // Str, not unique (lookup walks AEVT)
constexpr EntityId kColor = 205;     // Keyword, unique
constexpr EntityId kUnlisted = 206;  // an ident without an attribute record
constexpr EntityId kAlice = 5000, kBob = 5001;

Attribute make_attr(EntityId id, ValueType type, std::optional<Unique> unique = std::nullopt) {
  Attribute a;
  a.id = id;
  a.value_type = type;
  a.unique = unique;
  return a;
}

Db make_db() {
  Schema schema;
  schema.attrs[kName] = make_attr(kName, ValueType::Str, Unique::Identity);
  schema.attrs[kFriend] = make_attr(kFriend, ValueType::Ref);
  schema.attrs[kScore] = make_attr(kScore, ValueType::Double);
  schema.attrs[kBorn] = make_attr(kBorn, ValueType::Instant);
  schema.attrs[kNick] = make_attr(kNick, ValueType::Str);
  schema.attrs[kColor] = make_attr(kColor, ValueType::Keyword, Unique::Value);
  Idents idents;
  idents.insert(Keyword::make("person", "name"), kName);
  idents.insert(Keyword::make("person", "friend"), kFriend);
  idents.insert(Keyword::make("person", "score"), kScore);
  idents.insert(Keyword::make("person", "born"), kBorn);
  idents.insert(Keyword::make("person", "nick"), kNick);
  idents.insert(Keyword::make("person", "color"), kColor);
  idents.insert(Keyword::make("person", "unlisted"), kUnlisted);
  KeywordInterner interner;
  // The id is taken before the interner is moved into the database. A datom below stores this raw
  // number, so it has meaning only with this same interner. As the first insertion it is 0, which
  // the lookup cases rely on.
  uint64_t red = interner.insert(Keyword::make("color", "red"));
  EntityId tx = tx_entity(1);
  // Bob carries a unique name, a nick that is not unique and a keyword, so lookup refs by each of
  // these have to lead to the same entity.
  std::vector<Datom> datoms = {
      {kAlice, kName, Value::str("alice"), tx, true},
      {kBob, kName, Value::str("bob"), tx, true},
      {kBob, kNick, Value::str("bobby"), tx, true},
      {kBob, kColor, Value::keyword(red), tx, true},
  };
  return Db::from_snapshot(1, std::move(schema), std::move(idents), std::move(interner), std::move(datoms));
}

TEST(SealedForm, BuildsTheTaggedMap) {
  // The length is given because the body starts with a NUL byte, which would otherwise end it at
  // once.
  Sealed s{7, 3, ValueType::Str, SharedBytes(std::string_view("\x00\xff", 2))};
  EXPECT_EQ(SealedForm::build(s).to_string(), "#velmor/sealed {:body \"00ff\", :class 7, :epoch 3, :vtype :db.type/string}");
  // Class ids are unsigned and EDN integers are signed, so 2^63 does not fit and is clamped to
  // 2^63 - 1. Such an id does not survive a build and parse.
  s.klass = uint64_t{1} << 63;
  EXPECT_EQ(*SealedForm::build(s).tagged_value().get(Edn::keyword(std::nullopt, "class")),
            Edn::long_(std::numeric_limits<int64_t>::max()));
  auto back = SealedForm::parse(SealedForm::build(Sealed{9, 0, ValueType::Ref, SharedBytes("abc")}).tagged_value());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(Value::sealed(*back), Value::sealed(Sealed{9, 0, ValueType::Ref, SharedBytes("abc")}));
}

TEST(SealedForm, ParseAcceptsAndRefuses) {
  struct Case {
    const char* text;
    std::optional<Sealed> expected;
  };
  auto sealed = [](uint64_t c, uint32_t e, ValueType t, std::string_view body) {
    return std::optional<Sealed>(Sealed{c, e, t, SharedBytes(body)});
  };
  // The type is matched by name whatever its namespace, so :long and :any/uuid pass, but str is
  // not a known name. Hex may be in either case, extra keys are ignored and a missing field is
  // refused. The epoch must fit 32 unsigned bits: 4294967295 is accepted, 4294967296 is not.
  const Case cases[] = {
      {"{:class 1 :epoch 2 :vtype :db.type/long :body \"0aff\"}", sealed(1, 2, ValueType::Long, "\x0a\xff")},
      {"{:class 1 :epoch 2 :vtype :long :body \"0AFF\"}", sealed(1, 2, ValueType::Long, "\x0a\xff")},
      {"{:class 1 :epoch 2 :vtype :any/uuid :body #bytes \"0aFF\"}", sealed(1, 2, ValueType::Uuid, "\x0a\xff")},
      {"{:class 0 :epoch 4294967295 :vtype :ref :body \"\" :extra 1}", sealed(0, 4294967295u, ValueType::Ref, "")},
      {"{:epoch 2 :vtype :long :body \"00\"}", std::nullopt},
      {"{:class 1 :vtype :long :body \"00\"}", std::nullopt},
      {"{:class 1 :epoch 2 :body \"00\"}", std::nullopt},
      {"{:class 1 :epoch 2 :vtype :long}", std::nullopt},
      {"{:class -1 :epoch 2 :vtype :long :body \"00\"}", std::nullopt},
      {"{:class 1 :epoch 4294967296 :vtype :long :body \"00\"}", std::nullopt},
      {"{:class 1 :epoch -1 :vtype :long :body \"00\"}", std::nullopt},
      {"{:class 1 :epoch 2 :vtype :db.type/str :body \"00\"}", std::nullopt},
      {"{:class 1 :epoch 2 :vtype \"long\" :body \"00\"}", std::nullopt},
      {"{:class 1 :epoch 2 :vtype :long :body \"abc\"}", std::nullopt},
      {"{:class 1 :epoch 2 :vtype :long :body \"zz\"}", std::nullopt},
      {"{:class 1 :epoch 2 :vtype :long :body #bytes 5}", std::nullopt},
      {"{:class 1.0 :epoch 2 :vtype :long :body \"00\"}", std::nullopt},
      {"[:class 1 :epoch 2 :vtype :long :body \"00\"]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = SealedForm::parse(edn(c.text));
    // Stops the test on a mismatch, so that neither optional is read while empty below.
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(Value::sealed(*got), Value::sealed(*c.expected)) << c.text;
    }
  }
}

TEST(TxForm, HexDecode) {
  using Bytes = std::vector<uint8_t>;
  struct Case {
    std::string_view text;
    std::optional<Bytes> expected;
  };
  // Each pair is read as a number with an optional leading plus: +a01 splits into +a, which is
  // 0x0a, and 01. A plus in second place, a minus or a space is refused, as is an odd length. The
  // last case has an even length of two bytes, so it fails on its digits.
  const Case cases[] = {
      {"", Bytes{}},
      {"00ff", Bytes{0x00, 0xff}},
      {"AbCd", Bytes{0xab, 0xcd}},
      {"+5", Bytes{0x05}},
      {"+a01", Bytes{0x0a, 0x01}},
      {"abc", std::nullopt},
      {"zz", std::nullopt},
      {"5+", std::nullopt},
      {"++", std::nullopt},
      {"-5", std::nullopt},
      {" 5", std::nullopt},
      {"\xc3\xa9", std::nullopt},  // one two-byte character
  };
  for (const auto& c : cases) EXPECT_EQ(tx_form::hex_decode(c.text), c.expected) << c.text;
}

TEST(TxForm, EdnToTyped) {
  KeywordInterner interner;
  interner.insert(Keyword::make("a", "known"));
  struct Case {
    const char* text;
    std::optional<Value> expected;
  };
  // Order matters: the cases share one interner, so :b/new takes id 1 on its first use and finds
  // it again on the second. Entity ids must not be negative, while instants may be but have to be
  // integers. A uuid is a run of hex digits without dashes, and a short one fills the low end.
  // Nil, symbols and collections have no typed form.
  const Case cases[] = {
      {"true", Value::boolean(true)},
      {"-3", Value::long_(-3)},
      {"2.5", Value::double_(2.5)},
      {"\"s\"", Value::str("s")},
      {":a/known", Value::keyword(0)},
      {":b/new", Value::keyword(1)},
      {":b/new", Value::keyword(1)},
      {"#eid 5", Value::ref(5)},
      {"#eid -1", std::nullopt},
      {"#inst -5", Value::instant(-5)},
      {"#inst \"2020\"", std::nullopt},
      {"#uuid \"+ff\"", Value::uuid({0, 0xff})},
      {"#uuid \"\"", std::nullopt},
      {"#uuid \"00000000-0000-0000-0000-000000000000\"", std::nullopt},
      {"#bytes \"00ff\"", Value::bytes(std::vector<uint8_t>{0, 0xff})},
      {"#bytes \"0\"", std::nullopt},
      {"#velmor/sealed {:class 1 :epoch 2 :vtype :long :body \"00\"}",
       Value::sealed(Sealed{1, 2, ValueType::Long, SharedBytes(std::string_view("\0", 1))})},
      {"#velmor/sealed {}", std::nullopt},
      {"#tx 5", std::nullopt},
      {"#other 1", std::nullopt},
      {"nil", std::nullopt},
      {"sym", std::nullopt},
      {"(1)", std::nullopt},
      {"[1]", std::nullopt},
      {"{1 2}", std::nullopt},
      {"#{1}", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(tx_form::edn_to_typed(edn(c.text), interner), c.expected) << c.text;
  EXPECT_EQ(interner.next(), 2u) << "one new keyword, entered once";
}

TEST(TxForm, CoerceValue) {
  struct Case {
    Value v;
    ValueType t;
    Value expected;
  };
  // The conversions here all start from a Long, and a negative one is not made a Ref. Pairs that
  // do not fit come back unchanged instead of failing, which leaves the refusal to a later type
  // check.
  const Case cases[] = {
      {Value::long_(3), ValueType::Double, Value::double_(3.0)},
      {Value::long_(-7), ValueType::Instant, Value::instant(-7)},
      {Value::long_(7), ValueType::Ref, Value::ref(7)},
      {Value::long_(-7), ValueType::Ref, Value::long_(-7)},
      {Value::long_(7), ValueType::Str, Value::long_(7)},
      {Value::str("x"), ValueType::Double, Value::str("x")},
      {Value::double_(1.0), ValueType::Long, Value::double_(1.0)},
  };
  for (const auto& c : cases) EXPECT_EQ(tx_form::coerce_value(c.v, c.t), c.expected);
}

TEST(TxForm, ResolveEntity) {
  Db db = make_db();
  using Outcome = std::expected<tx_form::EntityPosition, TxFormError>;
  auto err = [](Kind k, std::string text) -> Outcome { return std::unexpected(TxFormError{k, std::move(text)}); };
  struct Case {
    const char* text;
    Outcome expected;
  };
  // A keyword in entity position is an ident, except :db/current-tx, which becomes a tempid.
  // Lookup values take the attribute's type, so 2 on the Double attribute becomes 2.0. A keyword
  // the database has not seen maps to kUnknownKeywordId, and the form is still a valid lookup ref.
  // A lookup ref has to be a vector of two elements; a list or a vector of three is a bad
  // position.
  const Case cases[] = {
      {"5", Resolved{5}},
      {"0", Resolved{0}},
      {"-1", err(Kind::BadEntityPosition, "-1")},
      {"\"tmp\"", Tempid{"tmp"}},
      {":db/current-tx", Tempid{"velmor.tx"}},
      {":person/name", Resolved{kName}},
      {":nope/x", err(Kind::UnknownAttribute, ":nope/x")},
      {"#eid 7", Resolved{7}},
      {"#eid -7", err(Kind::BadEntityPosition, "#eid -7")},
      {"#eid \"7\"", err(Kind::BadEntityPosition, "#eid \"7\"")},
      {"[:person/name \"alice\"]", LookupRef{kName, Value::str("alice")}},
      {"[:person/color :color/red]", LookupRef{kColor, Value::keyword(0)}},
      {"[:person/color :color/blue]", LookupRef{kColor, Value::keyword(kUnknownKeywordId)}},
      {"[:person/friend 12]", LookupRef{kFriend, Value::ref(12)}},
      {"[:person/score 2]", LookupRef{kScore, Value::double_(2.0)}},
      {"[:nope/x 1]", err(Kind::UnknownAttribute, ":nope/x")},
      {"[\"x\" 1]", err(Kind::BadForm, "attribute position \"x\"")},
      {"[:person/unlisted 1]", err(Kind::UnknownAttribute, "EntityId(206)")},
      {"[:person/name nil]", err(Kind::BadValue, "[:person/name nil]")},
      {"[1 2 3]", err(Kind::BadEntityPosition, "[1 2 3]")},
      {"(:person/name \"alice\")", err(Kind::BadEntityPosition, "(:person/name \"alice\")")},
      {"nil", err(Kind::BadEntityPosition, "nil")},
      {"1.5", err(Kind::BadEntityPosition, "1.5")},
  };
  for (const auto& c : cases) EXPECT_EQ(tx_form::resolve_entity(db, edn(c.text)), c.expected) << c.text;
  // The lookup never enters keywords into the database value's interner.
  EXPECT_FALSE(db.interner().lookup(Keyword::make("color", "blue")).has_value());
}

TEST(TxForm, ValueForAttribute) {
  Db db = make_db();
  // A copy, so that keywords in values can be interned without touching the database's own table.
  KeywordInterner interner = db.interner();
  using Outcome = std::expected<Value, TxFormError>;
  auto bad = [](std::string text) -> Outcome { return std::unexpected(TxFormError{Kind::BadValue, std::move(text)}); };
  struct Case {
    EntityId attr;
    const char* text;
    Outcome expected;
  };
  // For a Ref attribute the value follows the entity-position rules, so an id, an ident and a
  // lookup ref each end as a Ref. The lookup is carried out here, and a miss is an error. Tempids
  // are refused, with quotes and newlines in their text escaped in the message. Other attributes
  // take the coerced value, which may still have the wrong type.
  const Case cases[] = {
      {999, "1", std::unexpected(TxFormError{Kind::UnknownAttribute, "EntityId(999)"})},
      {kFriend, "5000", Value::ref(kAlice)},
      {kFriend, ":person/name", Value::ref(kName)},
      {kFriend, "#eid 9", Value::ref(9)},
      {kFriend, "[:person/name \"bob\"]", Value::ref(kBob)},
      {kFriend, "[:person/nick \"bobby\"]", Value::ref(kBob)},
      {kFriend, "[:person/color :color/red]", Value::ref(kBob)},
      {kFriend, "[:person/name \"zed\"]", bad("lookup ref [:person/name \"zed\"] did not resolve")},
      {kFriend, "\"tmp\"", bad("value-position tempid \"tmp\" must be resolved by the client")},
      {kFriend, "\"a\\\"b\\n\"", bad("value-position tempid \"a\\\"b\\n\" must be resolved by the client")},
      {kFriend, ":db/current-tx", bad("value-position tempid \"velmor.tx\" must be resolved by the client")},
      {kFriend, "-4", std::unexpected(TxFormError{Kind::BadEntityPosition, "-4"})},
      {kScore, "3", Value::double_(3.0)},
      {kBorn, "1700000000000", Value::instant(1700000000000)},
      {kName, "\"x\"", Value::str("x")},
      {kName, "7", Value::long_(7)},  // the type check of sealing refuses it later
      {kName, "nil", bad("nil")},
      {kName, "[\"a\" \"b\"]", bad("[\"a\" \"b\"]")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tx_form::value_for_attribute(db, interner, c.attr, edn(c.text)), c.expected) << c.text;
  }
}

TEST(TxForm, ErrorMessages) {
  struct Case {
    TxFormError error;
    const char* text;
  };
  // message() puts a phrase chosen by the kind before the stored text, so that text should hold
  // only the offending form or position.
  const Case cases[] = {
      {{Kind::BadForm, "attribute position 1.5"}, "bad transaction form: attribute position 1.5"},
      {{Kind::UnknownOp, ":db/frob"}, "unknown transaction op :db/frob"},
      {{Kind::UnknownAttribute, ":a/b"}, "unknown attribute :a/b"},
      {{Kind::BadEntityPosition, "-1"}, "bad entity position: -1"},
      {{Kind::BadValue, "nil"}, "bad value nil"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace velmor
