/*
 * Exercises the protection of attribute values, from a single seal to a cached read. seal_value
 * takes the attribute's current class from its timeline, encrypts with the key of that class's
 * current epoch and binds the result to its context. unseal_value reverses this for one sealed
 * value, while Unsealer adds a cache and applies the class's policies when the key is not held.
 * Many tests start from a Fixture, change one key, class record or timeline in it, and compare the
 * exact ProtectError or UnsealOutcome that follows.
 */
#include "db/protect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace velmor {
namespace {

constexpr uint64_t kClass = 1000;     // current class of the fixture's attributes
constexpr uint64_t kOldClass = 1001;  // named earlier in every timeline
constexpr uint64_t kAttrBase = 100;   // attribute kAttrBase + type code holds that type
constexpr uint64_t kStrAttr = kAttrBase + static_cast<uint64_t>(ValueType::Str);
constexpr uint64_t kLongAttr = kAttrBase + static_cast<uint64_t>(ValueType::Long);
constexpr uint64_t kKeywordAttr = kAttrBase + static_cast<uint64_t>(ValueType::Keyword);
// The ids from 120 up have to stay clear of the per-type range. The fixture fills kAttrBase up to
// kAttrBase + kValueTypeCount - 1, so more than 20 value types would run into these.
constexpr uint64_t kOtherStrAttr = 120;  // a second protected Str attribute
constexpr uint64_t kUnlistedAttr = 121;  // protected, but no attribute record
constexpr uint64_t kEndedAttr = 122;     // protected once, its timeline ends without a class
constexpr uint64_t kNeverAttr = 123;     // protected by kOldClass only

std::array<uint8_t, 32> material(uint8_t seed) {
  std::array<uint8_t, 32> m;
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(seed + 7 * i);
  return m;
}

Attribute make_attr(uint64_t id, ValueType type) {
  Attribute a;
  a.id = id;
  a.value_type = type;
  return a;
}

ProtectionClass make_class(uint64_t id, std::string key_id, uint32_t epoch) {
  ProtectionClass c;
  c.id = id;
  c.key_id = std::move(key_id);
  c.current_epoch = epoch;
  return c;
}

// A schema, a key set and an interner that agree with one another. Instances are built
// identically, so a value sealed in one fixture can be handed to another whose keys or classes
// were changed.
struct Fixture {
  Schema schema;
  ClassKeys keys;
  KeywordInterner interner;

  Fixture() {
    for (int t = 0; t < kValueTypeCount; ++t) {
      uint64_t id = kAttrBase + t;
      schema.attrs[id] = make_attr(id, static_cast<ValueType>(t));
      // Sealing uses the last entry, kClass, while the earlier entry keeps kOldClass among the
      // classes whose seals this attribute may open. The tests of older seals and of a swapped
      // class rely on both.
      schema.protection[id] = {{1, kOldClass}, {5, kClass}};
    }
    schema.attrs[kOtherStrAttr] = make_attr(kOtherStrAttr, ValueType::Str);
    schema.protection[kOtherStrAttr] = {{1, kClass}};
    schema.protection[kUnlistedAttr] = {{1, kClass}};
    schema.attrs[kEndedAttr] = make_attr(kEndedAttr, ValueType::Str);
    schema.protection[kEndedAttr] = {{1, kClass}, {9, std::nullopt}};
    schema.attrs[kNeverAttr] = make_attr(kNeverAttr, ValueType::Str);
    schema.protection[kNeverAttr] = {{1, kOldClass}};
    schema.classes[kClass] = make_class(kClass, "pii-key", 2);
    schema.classes[kOldClass] = make_class(kOldClass, "old-key", 0);
    // Epochs 1 and 2 share key material, so only the associated data tells
    // them apart.
    keys[{kClass, 2}] = crypto::make_class_key(material(1));
    keys[{kClass, 1}] = crypto::make_class_key(material(1));
    keys[{kOldClass, 0}] = crypto::make_class_key(material(1));
    interner.insert(Keyword::make("color", "red"));
  }

  ProtectionClass& cls() { return schema.classes[kClass]; }
  uint64_t kw(std::optional<std::string_view> ns, std::string_view name) {
    return interner.intern(Keyword::make(ns, name));
  }
  // A failed seal is recorded as a test failure and yields a default Value, since the helper
  // cannot abort its caller. The message reads s.error() only on failure, when gtest evaluates the
  // streamed part.
  Value seal(uint64_t attr, const Value& v) {
    auto s = seal_value(schema, keys, attr, v, interner);
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return s.value_or(Value());
  }
  // Goes straight to unseal_value, with no cache and no missing-key policy, so errors arrive as
  // they are raised. The argument has to be a sealed value already.
  std::expected<Value, ProtectError> unseal(uint64_t attr, const Value& s) {
    return protect::unseal_value(schema, keys, attr, s.as_sealed(), interner);
  }
};

// One value per type, with the awkward ones (NUL bytes, -0.0, NaN).
std::vector<Value> samples(Fixture& f) {
  // The explicit length of 6 keeps the NUL inside the string: a, NUL, b, space and the two UTF-8
  // bytes of one letter. Without it the view would end after the first byte. Keywords are interned
  // in the caller's fixture, because sealing has to resolve their ids to text.
  return {
      Value::boolean(true),
      Value::long_(-42),
      Value::double_(-0.0),
      Value::double_(std::numeric_limits<double>::quiet_NaN()),
      Value::instant(1700000000123),
      Value::uuid({0x0123456789abcdef, 0xfedcba9876543210}),
      Value::keyword(f.kw("color", "red")),
      Value::keyword(f.kw(std::nullopt, "bare")),
      Value::str(std::string_view("a\0b \xc3\xbc", 6)),
      Value::str(""),
      Value::bytes(std::vector<uint8_t>{0, 255, 0, 0}),
      Value::ref(uint64_t{1} << 50),
  };
}

Value with_sealed(const Value& v, auto&& change) {
  Sealed s = v.as_sealed();
  change(s);
  return Value::sealed(s);
}

TEST(Seal, RoundTripsEveryTypeWithAndWithoutPadding) {
  for (std::optional<uint32_t> padding : {std::optional<uint32_t>(), std::optional<uint32_t>(0),
                                          std::optional<uint32_t>(1), std::optional<uint32_t>(7),
                                          std::optional<uint32_t>(16)}) {
    Fixture f;
    f.cls().padding = padding;
    for (const Value& v : samples(f)) {
      uint64_t attr = kAttrBase + static_cast<uint64_t>(v.type());
      SCOPED_TRACE(testing::Message() << "type " << value_type_name(v.type()) << " padding " << padding.value_or(0));
      Value sealed = f.seal(attr, v);
      ASSERT_TRUE(sealed.is(ValueKind::Sealed));
      EXPECT_EQ(sealed.as_sealed().klass, kClass);
      EXPECT_EQ(sealed.as_sealed().epoch, 2u);
      EXPECT_EQ(sealed.as_sealed().vtype, v.type());
      EXPECT_EQ(sealed, f.seal(attr, v)) << "sealing is deterministic";
      auto opened = f.unseal(attr, sealed);
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      // Holds for the NaN sample only if Value equality treats NaN as equal to itself, unlike
      // plain double comparison.
      EXPECT_EQ(*opened, v);
    }
  }
}

TEST(Seal, PaddingAppendsZeroBytesToTheMultiple) {
  Fixture f;
  f.cls().padding = 16;
  Value sealed = f.seal(kStrAttr, Value::str("ab"));  // 0x70 'a' 'b' 0x00 0x00: five bytes
  std::string aad = protect::seal_associated_data("pii-key", 2, kStrAttr, ValueType::Str);
  // Opened with the bare cipher because unseal_value stops after the value and would not show the
  // padding. Key, associated data and body have to match what seal_value used, or the open fails.
  auto plaintext = crypto::open_deterministic(*f.keys[{kClass, 2}],
                                              std::span(reinterpret_cast<const uint8_t*>(aad.data()), aad.size()),
                                              sealed.as_sealed().body.span());
  ASSERT_TRUE(plaintext.has_value());
  std::vector<uint8_t> expected = {0x70, 'a', 'b', 0, 0};
  expected.resize(16, 0);
  EXPECT_EQ(*plaintext, expected);
  // A plaintext already at a multiple gets nothing more.
  f.cls().padding = 5;
  // Five plaintext bytes are already a multiple of 5, so the body is just those plus the cipher's
  // 16 extra bytes, 21 in all. Padding counts the encoded form with its tag and terminator, not
  // the two letters.
  EXPECT_EQ(f.seal(kStrAttr, Value::str("ab")).as_sealed().body.size(), 5u + 16u);
}

TEST(Seal, AssociatedDataLayout) {
  // The layout is a 14-byte prefix, the key id, the epoch in 4 bytes, the attribute in 8 and the
  // type code in 1, integers big-endian: 14 + 1 + 4 + 8 + 1 = 28. A change to it would make values
  // sealed before the change fail authentication.
  std::string aad = protect::seal_associated_data("k", 0x01020304, 0x0506070809101112, ValueType::Ref);
  EXPECT_EQ(aad, std::string("velmor/seal-v1k\x01\x02\x03\x04\x05\x06\x07\x08\x09\x10\x11\x12\x08", 28));
}

TEST(Seal, KeywordsTravelAsTextAndOpenUnderAnotherInterner) {
  Fixture f;
  Value sealed = f.seal(kKeywordAttr, Value::keyword(f.kw("color", "red")));
  KeywordInterner other;
  other.insert(Keyword::make("shape", "round"));
  auto opened = protect::unseal_value(f.schema, f.keys, kKeywordAttr, sealed.as_sealed(), other);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(other.resolve(opened->as_keyword()), Keyword::make("color", "red"));
  EXPECT_GE(opened->as_keyword(), kLocalKeywordBase) << "new to this interner, so interned locally";
}

TEST(Seal, RefusalsOfSealValue) {
  Fixture f;
  // Sealed while the schema is intact, so the table can feed an already sealed value back in. Its
  // type is compared first: under the Long attribute it is a wrong type, and only under the Str
  // attribute does it count as nested.
  Value good = f.seal(kStrAttr, Value::str("x"));
  f.schema.classes[1005] = make_class(1005, "e", 0);
  f.schema.classes[1005].scope = ProtectionScope::Entity;
  f.schema.protection[130] = {{1, 1005}};
  f.schema.protection[131] = {{1, 1006}};  // class 1006 is not installed
  struct Case {
    const char* name;
    uint64_t attr;
    Value v;
    ProtectError expected;
  };
  const Case cases[] = {
      {"never protected", 999, Value::str("x"), ProtectError::not_protected(999)},
      {"no longer protected", kEndedAttr, Value::str("x"), ProtectError::not_protected(kEndedAttr)},
      {"class not installed", 131, Value::str("x"), ProtectError::class_not_installed(1006)},
      {"entity scope", 130, Value::str("x"), ProtectError::entity_scope(1005)},
      {"wrong type", kStrAttr, Value::long_(1), ProtectError::wrong_type(kStrAttr, ValueType::Str)},
      {"no record means Str", kUnlistedAttr, Value::long_(1), ProtectError::wrong_type(kUnlistedAttr, ValueType::Str)},
      {"sealed of another type", kLongAttr, good, ProtectError::wrong_type(kLongAttr, ValueType::Long)},
      {"sealed of the declared type", kStrAttr, good, ProtectError::plaintext(SealError::nested())},
      {"unresolvable keyword", kKeywordAttr, Value::keyword(77777),
       ProtectError::plaintext(SealError::unresolvable_keyword(77777))},
  };
  for (const auto& c : cases) {
    auto r = seal_value(f.schema, f.keys, c.attr, c.v, f.interner);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name << ": " << r.error().message();
  }
  // Epoch 1's key is still held, but sealing asks for the current epoch only and does not fall
  // back to an older key.
  f.keys.erase({kClass, 2});
  EXPECT_EQ(seal_value(f.schema, f.keys, kStrAttr, Value::str("x"), f.interner).error(),
            ProtectError::no_key(kClass, 2));
}

// A body moved to another epoch, class, attribute or declared type, or
// altered, does not open; the failure is the same on a second read.
TEST(Seal, TamperingFailsAuthentication) {
  Fixture f;
  f.schema.classes[kOldClass].key_id = "old-key";
  Value sealed = f.seal(kStrAttr, Value::str("secret"));
  // One flipped bit is enough. A body carries 16 bytes beyond its plaintext, so index 3 exists
  // however short the value is.
  Value flipped = with_sealed(sealed, [](Sealed& s) {
    std::string b = s.body.str();
    b[3] ^= 0x40;
    s.body = SharedBytes(b);
  });
  // The key for epoch 1 has the same material as epoch 2's, so decryption gets the right key and
  // fails solely because the epoch is part of the associated data.
  Value other_epoch = with_sealed(sealed, [](Sealed& s) { s.epoch = 1; });
  Value other_class = with_sealed(sealed, [](Sealed& s) {
    s.klass = kOldClass;
    s.epoch = 0;
  });
  Value other_type = with_sealed(sealed, [](Sealed& s) { s.vtype = ValueType::Bytes; });
  struct Case {
    const char* name;
    uint64_t attr;
    Value v;
    ProtectError expected;
  };
  // Each altered value still meets the earlier conditions, a held key and a class named in the
  // attribute's timeline, so the refusal comes from authentication and not from no_key or
  // never_sealed.
  const Case cases[] = {
      {"body", kStrAttr, flipped, ProtectError::not_authentic(kClass, 2)},
      {"epoch", kStrAttr, other_epoch, ProtectError::not_authentic(kClass, 1)},
      {"class", kStrAttr, other_class, ProtectError::not_authentic(kOldClass, 0)},
      {"attribute", kOtherStrAttr, sealed, ProtectError::not_authentic(kClass, 2)},
      {"value type", kStrAttr, other_type, ProtectError::not_authentic(kClass, 2)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(f.unseal(c.attr, c.v).error(), c.expected) << c.name;
  }

  // The same through an Unsealer that has just opened the genuine value.
  Unsealer unsealer(f.keys);
  auto genuine = unsealer.open(f.schema, f.interner, kStrAttr, sealed);
  ASSERT_TRUE(genuine.has_value());
  EXPECT_EQ(*genuine, UnsealOutcome::visible(Value::str("secret")));
  EXPECT_EQ(unsealer.cache_size(), 1u);
  // The genuine value is in the cache by now, so these reads show that an altered header, body or
  // attribute does not hit its entry. Reading twice shows that a first failure leaves nothing
  // behind for the second to find.
  for (const auto& c : cases) {
    for (int read = 0; read < 2; ++read) {
      auto r = unsealer.open(f.schema, f.interner, c.attr, c.v);
      ASSERT_FALSE(r.has_value()) << c.name << " read " << read;
      EXPECT_EQ(r.error(), c.expected) << c.name;
    }
  }
  // A new identity for the class key is part of what the body is bound to.
  Schema renamed = f.schema;
  renamed.classes[kClass].key_id = "pii-key-2";
  // The genuine seal was cached under the old key id, so the cache lookup has to depend on key_id
  // as well; otherwise this read would return the plaintext.
  EXPECT_EQ(unsealer.open(renamed, f.interner, kStrAttr, sealed).error(), ProtectError::not_authentic(kClass, 2));
  EXPECT_EQ(unsealer.cache_size(), 1u) << "failures are not cached";
}

TEST(Seal, OpenRefusals) {
  Fixture f;
  Value sealed = f.seal(kStrAttr, Value::str("x"));
  // The key is held, but this attribute's timeline never named the class.
  EXPECT_EQ(f.unseal(kNeverAttr, sealed).error(), ProtectError::never_sealed(kNeverAttr, kClass));
  Fixture no_key;
  no_key.keys.erase({kClass, 2});
  EXPECT_EQ(no_key.unseal(kStrAttr, sealed).error(), ProtectError::no_key(kClass, 2));
  Fixture missing;
  missing.schema.classes.erase(kClass);
  EXPECT_EQ(missing.unseal(kStrAttr, sealed).error(), ProtectError::class_not_installed(kClass));
  Fixture entity;
  entity.cls().scope = ProtectionScope::Entity;
  EXPECT_EQ(entity.unseal(kStrAttr, sealed).error(), ProtectError::entity_scope(kClass));
}

// Plaintexts sealed by some other writer: well authenticated, badly formed.
TEST(Seal, ParsePlaintextRefusals) {
  KeywordInterner interner;
  auto enc = [](const Value& v) { return sortable::encode_value(v); };
  // The body need not be a real ciphertext: nesting is recognised from the encoded form, and
  // parse_plaintext has no keys to open it with.
  Value inner = Value::sealed(Sealed{1, 2, ValueType::Str, SharedBytes("body")});
  struct Case {
    const char* name;
    std::string bytes;
    ValueType declared;
    SealError expected;
  };
  // Nesting is reported whatever type is declared, ahead of a type mismatch. A keyword encoded as
  // an interner id is refused even where Keyword is declared, as sealed keywords have to be text;
  // hence the error that names Keyword twice. The first four bytes of an encoded long end
  // mid-value and count as truncated.
  const Case cases[] = {
      {"nested, declared Str", enc(inner), ValueType::Str, SealError::nested()},
      {"nested, declared Keyword", enc(inner), ValueType::Keyword, SealError::nested()},
      {"nested, declared Long", enc(inner), ValueType::Long, SealError::nested()},
      {"empty", "", ValueType::Long, SealError::malformed(SortableError{SortableError::Code::Truncated})},
      {"truncated long", enc(Value::long_(5)).substr(0, 4), ValueType::Long,
       SealError::malformed(SortableError{SortableError::Code::Truncated})},
      {"unknown tag", "\x11", ValueType::Long,
       SealError::malformed(SortableError{SortableError::Code::UnknownTag, 0x11})},
      {"long for string", enc(Value::long_(5)), ValueType::Str,
       SealError::type_mismatch(ValueType::Long, ValueType::Str)},
      {"keyword id for keyword", enc(Value::keyword(3)), ValueType::Keyword,
       SealError::type_mismatch(ValueType::Keyword, ValueType::Keyword)},
      {"keyword id for long", enc(Value::keyword(3)), ValueType::Long,
       SealError::type_mismatch(ValueType::Keyword, ValueType::Long)},
      {"bytes for keyword", enc(Value::bytes(std::vector<uint8_t>{1})), ValueType::Keyword,
       SealError::type_mismatch(ValueType::Bytes, ValueType::Keyword)},
  };
  for (const auto& c : cases) {
    auto r = seal::parse_plaintext(c.bytes, c.declared, interner);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error(), c.expected) << c.name << ": " << r.error().message();
  }
  // Bytes after the value (padding) are ignored.
  auto padded = seal::parse_plaintext(enc(Value::long_(9)) + std::string(7, '\0'), ValueType::Long, interner);
  ASSERT_TRUE(padded.has_value());
  EXPECT_EQ(*padded, Value::long_(9));
  EXPECT_EQ(seal::plaintext(inner, interner).error(), SealError::nested());
}

TEST(Unsealer, PolicyTable) {
  enum class Held { Yes, No };
  enum class Form { Sealed, Plain };
  using OMK = OnMissingKey;
  using LP = LegacyPlaintext;
  enum class Expect { Opened, Unchanged, Token, Hidden, Unreadable };
  struct Case {
    Held held;
    Form form;
    OMK on_missing;
    LP legacy;
    Expect expect;
  };
  // Three missing-key policies, two legacy policies and four pairings of key and form give 24
  // rows. With the key held neither policy matters. Without it a sealed value follows
  // on_missing_key alone, while for plaintext the legacy policy comes first: Hide with PassThrough
  // shows it unchanged, Hide with Redact hides it.
  std::vector<Case> cases;
  for (OMK omk : {OMK::Redact, OMK::Hide, OMK::Error}) {
    for (LP lp : {LP::Redact, LP::PassThrough}) {
      Expect missing = omk == OMK::Redact ? Expect::Unchanged : omk == OMK::Hide ? Expect::Hidden : Expect::Unreadable;
      Expect plain_missing = lp == LP::PassThrough ? Expect::Unchanged
                             : omk == OMK::Redact  ? Expect::Token
                             : omk == OMK::Hide    ? Expect::Hidden
                                                   : Expect::Unreadable;
      cases.push_back({Held::Yes, Form::Sealed, omk, lp, Expect::Opened});
      cases.push_back({Held::Yes, Form::Plain, omk, lp, Expect::Unchanged});
      cases.push_back({Held::No, Form::Sealed, omk, lp, missing});
      cases.push_back({Held::No, Form::Plain, omk, lp, plain_missing});
    }
  }
  // The table written out for the three policies that differ most.
  ASSERT_EQ(cases.size(), 24u);
  Fixture sealer;
  Value plain = Value::str("legacy");
  Value sealed = sealer.seal(kStrAttr, Value::str("secret"));
  for (const auto& c : cases) {
    Fixture f;
    f.cls().on_missing_key = c.on_missing;
    f.cls().legacy_plaintext = c.legacy;
    if (c.held == Held::No) f.keys.clear();
    Unsealer unsealer(f.keys);
    const Value& v = c.form == Form::Sealed ? sealed : plain;
    auto r = unsealer.open(f.schema, f.interner, kStrAttr, v);
    SCOPED_TRACE(testing::Message() << "held " << (c.held == Held::Yes) << " sealed " << (c.form == Form::Sealed)
                                    << " on_missing " << int(c.on_missing) << " legacy " << int(c.legacy));
    // Even OnMissingKey::Error gives a value here: unreadable is an outcome that carries the class
    // id, not a ProtectError.
    ASSERT_TRUE(r.has_value()) << r.error().message();
    switch (c.expect) {
      case Expect::Opened:
        EXPECT_EQ(*r, UnsealOutcome::visible(Value::str("secret")));
        break;
      case Expect::Unchanged:
        EXPECT_EQ(*r, UnsealOutcome::visible(v));
        break;
      case Expect::Token:
        EXPECT_EQ(*r, UnsealOutcome::visible(protect::redaction_token(f.schema, kStrAttr, kClass, v)));
        break;
      case Expect::Hidden:
        EXPECT_EQ(*r, UnsealOutcome::hidden());
        break;
      case Expect::Unreadable:
        EXPECT_EQ(*r, UnsealOutcome::unreadable(kClass));
        break;
    }
  }
}

TEST(Unsealer, PlaintextVisibleWithCurrentKeyOnly) {
  // Holding an older epoch's key is not holding the current key.
  Fixture f;
  f.cls().on_missing_key = OnMissingKey::Hide;
  // The value is not encrypted, so the missing key is not needed to read it; holding the key for
  // epoch 2 acts purely as permission to see it.
  f.keys.erase({kClass, 2});
  Unsealer unsealer(f.keys);
  EXPECT_EQ(*unsealer.open(f.schema, f.interner, kStrAttr, Value::str("x")), UnsealOutcome::hidden());
}

TEST(Unsealer, PolicyOfTheCurrentClassAppliesToOlderSeals) {
  Fixture f;
  // Sealing takes the attribute's current class, so kNeverAttr is used to get a seal under
  // kOldClass. Reading it on kStrAttr works for this test because, with no keys, the policy is
  // applied before authentication could notice the other attribute.
  Value old = f.seal(kNeverAttr, Value::str("x"));  // sealed under kOldClass
  f.keys.clear();
  f.schema.classes[kOldClass].on_missing_key = OnMissingKey::Error;
  f.cls().on_missing_key = OnMissingKey::Hide;
  Unsealer unsealer(f.keys);
  // The opposing policies tell the two classes apart: kOldClass's Error would give unreadable, so
  // hidden shows that kClass decided.
  EXPECT_EQ(*unsealer.open(f.schema, f.interner, kStrAttr, old), UnsealOutcome::hidden());
}

TEST(Unsealer, TimelineEndedWithoutClassShowsEverythingUnchanged) {
  Fixture f;
  Value sealed = f.seal(kOtherStrAttr, Value::str("x"));
  for (bool held : {true, false}) {
    Fixture g;
    g.cls().on_missing_key = OnMissingKey::Error;
    if (!held) g.keys.clear();
    Unsealer unsealer(g.keys);
    // A sealed value is left sealed even with the key held: without a current class there is
    // neither opening nor policy, which is why the Error setting has no effect.
    for (const Value& v : {sealed, Value::str("plain")}) {
      EXPECT_EQ(*unsealer.open(g.schema, g.interner, kEndedAttr, v), UnsealOutcome::visible(v));
      EXPECT_EQ(*unsealer.open(g.schema, g.interner, 999, v), UnsealOutcome::visible(v)) << "never protected";
    }
  }
  // A current class without a record is an error, whatever the value.
  f.schema.classes.erase(kClass);
  Unsealer unsealer(f.keys);
  EXPECT_EQ(unsealer.open(f.schema, f.interner, kStrAttr, Value::str("x")).error(),
            ProtectError::class_not_installed(kClass));
}

TEST(Unsealer, RedactionTokens) {
  Fixture f;
  Value a = protect::redaction_token(f.schema, kStrAttr, kClass, Value::str("same"));
  EXPECT_EQ(a, protect::redaction_token(f.schema, kStrAttr, kClass, Value::str("same")));
  EXPECT_NE(a, protect::redaction_token(f.schema, kOtherStrAttr, kClass, Value::str("same")));
  EXPECT_NE(a, protect::redaction_token(f.schema, kStrAttr, kClass, Value::str("other")));
  const Sealed& s = a.as_sealed();
  EXPECT_EQ(s.klass, kClass);
  EXPECT_EQ(s.epoch, 2u);
  EXPECT_EQ(s.vtype, ValueType::Str);
  // Rebuilds the body by hand: a fixed prefix, the attribute id as eight big-endian bytes and the
  // sortable encoding of the value, hashed with BLAKE3. The attribute id in the input is what
  // makes equal values on two attributes give different tokens.
  std::string input = "velmor/redacted-legacy-v1";
  put_u64_be(kStrAttr, input);
  input += sortable::encode_value(Value::str("same"));
  auto digest = blake3::digest(input);
  EXPECT_EQ(s.body, SharedBytes::from(digest));
  // The declared type, or Str for an attribute without a record.
  EXPECT_EQ(protect::redaction_token(f.schema, kLongAttr, kClass, Value::long_(1)).as_sealed().vtype, ValueType::Long);
  EXPECT_EQ(protect::redaction_token(f.schema, kUnlistedAttr, kClass, Value::long_(1)).as_sealed().vtype,
            ValueType::Str);
}

TEST(Unsealer, CachedKeywordIsInternedByEachReader) {
  Fixture f;
  Value sealed = f.seal(kKeywordAttr, Value::keyword(f.kw("color", "red")));
  Unsealer unsealer(f.keys);
  auto first = unsealer.open(f.schema, f.interner, kKeywordAttr, sealed);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->value, Value::keyword(*f.interner.lookup(Keyword::make("color", "red"))));
  // Another database value whose interner numbers the keyword differently.
  KeywordInterner other;
  other.insert(Keyword::make("shape", "round"));
  other.insert(Keyword::make("size", "big"));
  uint64_t id = other.insert(Keyword::make("color", "red"));
  // The hit has to be translated for this reader: color/red is id 0 in the fixture's interner and
  // id 2 in this one, so a cached id would name shape/round here.
  auto second = unsealer.open(f.schema, other, kKeywordAttr, sealed);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->value, Value::keyword(id));
  EXPECT_EQ(unsealer.cache_size(), 1u) << "the second read was a cache hit";
}

TEST(Unsealer, CacheHitsAndIsClearedWholesaleAtItsLimit) {
  Fixture f;
  Unsealer unsealer(f.keys);
  Value sealed = f.seal(kStrAttr, Value::str("x"));
  ASSERT_TRUE(unsealer.open(f.schema, f.interner, kStrAttr, sealed).has_value());
  EXPECT_EQ(unsealer.cache_size(), 1u);
  ASSERT_TRUE(unsealer.open(f.schema, f.interner, kStrAttr, sealed).has_value());
  EXPECT_EQ(unsealer.cache_size(), 1u);
  for (uint32_t i = 1; unsealer.cache_size() < Unsealer::kCacheLimit; ++i) {
    blake3::Digest d{};
    std::memcpy(d.data(), &i, sizeof i);
    unsealer.remember(d, Value::long_(i), f.interner);
  }
  EXPECT_EQ(unsealer.cache_size(), Unsealer::kCacheLimit);
  // One entry past the limit empties the cache before it is stored, so the size drops to 1;
  // entries are not evicted singly.
  unsealer.remember(blake3::Digest{}, Value::long_(0), f.interner);
  EXPECT_EQ(unsealer.cache_size(), 1u);
  // Values read without their key never enter the cache.
  Fixture g;
  g.keys.clear();
  Unsealer keyless(g.keys);
  ASSERT_TRUE(keyless.open(g.schema, g.interner, kStrAttr, sealed).has_value());
  EXPECT_EQ(keyless.cache_size(), 0u);
}

TEST(Unsealer, ConcurrentReadersAgree) {
  Fixture f;
  std::vector<Value> plain, sealed;
  for (int i = 0; i < 64; ++i) {
    plain.push_back(Value::str("value " + std::to_string(i)));
    sealed.push_back(f.seal(kStrAttr, plain.back()));
  }
  Unsealer unsealer(f.keys);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (size_t i = 0; i < sealed.size(); ++i) {
          // Each thread starts 7 further on than the one before, so they miss and hit on different
          // entries at the same moment: thread 1 begins at 7 and reaches 3 when i is 60. Every
          // value is still read once a round.
          size_t j = (i + t * 7) % sealed.size();
          auto r = unsealer.open(f.schema, f.interner, kStrAttr, sealed[j]);
          if (!r || r->value != plain[j]) ++wrong;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  // Threads that miss on the same value together still leave one entry, so 64 distinct seals give
  // 64 entries.
  EXPECT_EQ(unsealer.cache_size(), sealed.size());
}

TEST(Seal, DeterministicCipherRefusesShortBody) {
  auto key = crypto::make_class_key(material(3));
  // One byte shorter than the 16 that a sealed empty plaintext takes, so it cannot be a valid
  // body. It is reported as a failed authentication, with no separate length error.
  std::vector<uint8_t> body(15, 0);
  EXPECT_EQ(crypto::open_deterministic(*key, {}, body).error(),
            crypto::CryptoError::of(crypto::CryptoError::Code::AuthenticationFailed));
  auto sealed = crypto::seal_deterministic(*key, {}, {});
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->size(), 16u);
  EXPECT_TRUE(crypto::open_deterministic(*key, {}, *sealed).has_value());
}

TEST(ProtectErrors, Messages) {
  SortableError truncated{SortableError::Code::Truncated};
  struct Case {
    ProtectError error;
    const char* text;
  };
  // The largest 64-bit id and 32-bit epoch have to print in full; a signed conversion would turn
  // them into -1.
  const Case cases[] = {
      {ProtectError::not_protected(7), "attribute 7 is not protected"},
      {ProtectError::class_not_installed(18446744073709551615u), "protection class 18446744073709551615 is not installed"},
      {ProtectError::no_key(5, 4294967295u), "no key for protection class 5 at epoch 4294967295"},
      {ProtectError::not_authentic(5, 3), "sealed value for class 5 epoch 3 did not authenticate"},
      {ProtectError::entity_scope(9), "protection class 9 uses :db.protect.scope/entity, which this build cannot seal"},
      {ProtectError::plaintext(SealError::nested()), "seal plaintext: sealed values cannot nest"},
      {ProtectError::wrong_type(7, ValueType::Str), "attribute 7 holds Str values; this one is not"},
      {ProtectError::never_sealed(7, 9), "attribute 7 was never sealed under class 9"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.text);
  struct SealCase {
    SealError error;
    const char* text;
  };
  const SealCase seals[] = {
      {SealError::nested(), "sealed values cannot nest"},
      {SealError::unresolvable_keyword(42), "unresolvable keyword id 42"},
      {SealError::malformed(truncated), "malformed seal plaintext: truncated sortable value"},
      {SealError::type_mismatch(ValueType::Keyword, ValueType::Uuid),
       "seal plaintext holds a Keyword where the header declares Uuid"},
  };
  for (const auto& c : seals) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace velmor
