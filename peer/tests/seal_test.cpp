/*
 * Feeds transaction forms, written as EDN text, to seal_tx_data and checks which parts come back
 * sealed. The SealTxData tests build a Fixture: a small Db whose schema puts five attributes under
 * one protection class, plus the map holding that class's key. Text is parsed, sealed against that
 * Db and key map, then either compared with the parsed input, for forms that must pass unchanged,
 * or unsealed and compared with a typed value. Failing forms are compared with the exact PeerError
 * expected.
 */
#include "peer/seal.h"

#include <gtest/gtest.h>

#include "db/tx_form.h"
#include "tests/support/core/edn_reader.h"

namespace velmor::seal {
namespace {

using testing::edn;
using peer::PeerError;

constexpr uint64_t kClass = 1000;
constexpr EntityId kName = 200;   // Str, unique, not protected
constexpr EntityId kSsn = 201;    // Str, protected
constexpr EntityId kScore = 202;  // Double, protected
constexpr EntityId kBorn = 203;   // Instant, protected
constexpr EntityId kBoss = 204;   // Ref, protected
constexpr EntityId kTags = 205;   // Keyword, many, protected
constexpr EntityId kAge = 206;    // Long, not protected
constexpr EntityId kAlice = 5000;

Attribute make_attr(EntityId id, ValueType type) {
  Attribute a;
  a.id = id;
  a.value_type = type;
  return a;
}

// Fixed key bytes, so that runs are repeatable: byte i is 3 * i + 1, giving 1, 4, 7 and so on up
// to 94 at i = 31, which still fits in a byte.
std::array<uint8_t, 32> material() {
  std::array<uint8_t, 32> m;
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(3 * i + 1);
  return m;
}

struct Fixture {
  Db db;
  ClassKeys keys;

  // With protect false the attributes, idents and key are still set up; just the class and the
  // protection entries are left out, so a difference in outcome comes from the schema's protection
  // alone.
  explicit Fixture(bool protect = true) {
    Schema schema;
    schema.attrs[kName] = make_attr(kName, ValueType::Str);
    schema.attrs[kName].unique = Unique::Identity;
    schema.attrs[kSsn] = make_attr(kSsn, ValueType::Str);
    schema.attrs[kScore] = make_attr(kScore, ValueType::Double);
    schema.attrs[kBorn] = make_attr(kBorn, ValueType::Instant);
    schema.attrs[kBoss] = make_attr(kBoss, ValueType::Ref);
    schema.attrs[kTags] = make_attr(kTags, ValueType::Keyword);
    schema.attrs[kTags].cardinality = Cardinality::Many;
    schema.attrs[kAge] = make_attr(kAge, ValueType::Long);
    if (protect) {
      ProtectionClass cls;
      cls.id = kClass;
      cls.key_id = "pii";
      // Must agree with the epoch under which the key is filed at the end of this constructor,
      // {kClass, 3}.
      cls.current_epoch = 3;
      schema.classes[kClass] = cls;
      for (EntityId a : {kSsn, kScore, kBorn, kBoss, kTags}) schema.protection[a] = {{1, kClass}};
    }
    Idents idents;
    idents.insert(Keyword::make("person", "name"), kName);
    idents.insert(Keyword::make("person", "ssn"), kSsn);
    idents.insert(Keyword::make("person", "score"), kScore);
    idents.insert(Keyword::make("person", "born"), kBorn);
    idents.insert(Keyword::make("person", "boss"), kBoss);
    idents.insert(Keyword::make("person", "tags"), kTags);
    idents.insert(Keyword::make("person", "age"), kAge);
    // Exactly one keyword is interned, so next() starts at 1. The interner test relies on that
    // count staying put.
    KeywordInterner interner;
    interner.insert(Keyword::make("tag", "old"));
    // This datom, with the unique name attribute, is what lets the lookup ref [:person/name
    // "alice"] resolve to kAlice.
    std::vector<Datom> datoms = {{kAlice, kName, Value::str("alice"), tx_entity(1), true}};
    db = Db::from_snapshot(1, std::move(schema), std::move(idents), std::move(interner), std::move(datoms));
    keys[{kClass, 3}] = crypto::make_class_key(material());
  }

  std::expected<std::vector<Edn>, PeerError> seal(std::vector<std::string_view> texts) {
    std::vector<Edn> forms;
    for (auto t : texts) forms.push_back(edn(t));
    return seal_tx_data(db, keys, std::move(forms));
  }
  // Seals a single form that is expected to succeed. A failure is recorded and an empty Edn
  // returned, so the calling test keeps running.
  Edn seal_one(std::string_view text) {
    auto r = seal({text});
    EXPECT_TRUE(r.has_value()) << text << ": " << r.error().message();
    return r ? r->at(0) : Edn();
  }
  // Opens a built sealed form of attribute `attr`.
  Value open(EntityId attr, const Edn& form, const KeywordInterner& interner) {
    // EXPECT_TRUE does not leave the function, so the kind is tested again below before
    // tagged_value() is used. The same pattern guards the parse result.
    EXPECT_TRUE(form.is(EdnKind::Tagged) && form.tag() == "velmor/sealed") << form.to_string();
    if (!form.is(EdnKind::Tagged)) return Value();
    auto s = SealedForm::parse(form.tagged_value());
    EXPECT_TRUE(s.has_value());
    if (!s) return Value();
    auto v = protect::unseal_value(db.schema(), keys, attr, *s, interner);
    EXPECT_TRUE(v.has_value()) << v.error().message();
    return v.value_or(Value());
  }
  Value open(EntityId attr, const Edn& form) { return open(attr, form, db.interner()); }
};

// Looks at the tag alone; what is inside the form is neither parsed nor unsealed.
bool is_sealed_form(const Edn& e) { return e.is(EdnKind::Tagged) && e.tag() == "velmor/sealed"; }

TEST(SealTxData, UnprotectedSchemaReturnsFormsUntouched) {
  Fixture f(/*protect=*/false);
  // The first form would fail with a bad nil value if :person/ssn were protected, as the Failures
  // test shows. Here it must come back as it went in, along with an unknown tag and a bare symbol.
  std::vector<std::string_view> texts = {"[:db/add 1 :person/ssn nil]", "{:person/ssn #bad 1}", "junk"};
  auto r = f.seal(texts);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 3u);
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ((*r)[i], edn(texts[i]));
}

TEST(SealTxData, ListFormsSealTheirValuePositions) {
  Fixture f;
  Edn add = f.seal_one("[:db/add \"tmp\" :person/ssn \"123-45\"]");
  auto items = add.items();
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0], edn(":db/add"));
  EXPECT_EQ(items[1], edn("\"tmp\""));
  EXPECT_EQ(items[2], edn(":person/ssn"));
  EXPECT_EQ(f.open(kSsn, items[3]), Value::str("123-45"));
  // The attribute given by its entity id is sealed the same way.
  EXPECT_EQ(f.seal_one("[:db/add \"tmp\" 201 \"123-45\"]").items()[3], items[3]);
  // These compare the sealed forms themselves, not the opened values: the same attribute and value
  // must seal to an equal form however the attribute is spelled.
  EXPECT_EQ(f.seal_one("[:db/add \"tmp\" #eid 201 \"123-45\"]").items()[3], items[3]);
  EXPECT_TRUE(is_sealed_form(f.seal_one("[:db/retract 5 :person/ssn \"x\"]").items()[3]));

  // A cas has two value positions, the old value at index 3 and the new one at index 4, and both
  // are sealed.
  Edn cas = f.seal_one("[:db/cas 5 :person/ssn \"old\" \"new\"]");
  EXPECT_EQ(f.open(kSsn, cas.items()[3]), Value::str("old"));
  EXPECT_EQ(f.open(kSsn, cas.items()[4]), Value::str("new"));
  // With the new value left out, the position that is present is still sealed and the form keeps
  // its four elements; sealing does not report the missing one.
  Edn short_cas = f.seal_one("[:db/cas 5 :person/ssn \"old\"]");
  ASSERT_EQ(short_cas.items().size(), 4u);
  EXPECT_EQ(f.open(kSsn, short_cas.items()[3]), Value::str("old"));
  // Elements past the value positions are left alone.
  EXPECT_EQ(f.seal_one("[:db/add 5 :person/ssn \"x\" \"extra\"]").items()[4], edn("\"extra\""));
}

TEST(SealTxData, FormsThatAreNotProtectedListOpsPassUnchanged) {
  Fixture f;
  const char* texts[] = {
      "[:db/add 5 :person/name \"alice\"]",
      "[:db/add 5 200 \"alice\"]",           // unprotected attribute by id
      "[:db/add 5 -201 \"x\"]",              // not an entity id
      "[:db/add 5 :person/nope \"x\"]",      // unknown ident
      "[:db/add 5]",                         // too short to name an attribute
      "[:db/add 5 :person/ssn]",             // no value position
      "[:db/retractEntity 5]",
      "[:db.fn/cas 5 :person/ssn \"a\" \"b\"]",
      "[\"db/add\" 5 :person/ssn \"x\"]",
      "(:db/add 5 :person/ssn \"x\")",       // a List is not a list form
      "[]",
      "42",
      "{:db/id 5 :person/name \"alice\"}",
  };
  // Near misses matter most here: :db.fn/cas and the string "db/add" are not taken for the list
  // operations, even though :person/ssn is protected.
  for (const char* t : texts) EXPECT_EQ(f.seal_one(t), edn(t)) << t;
}

TEST(SealTxData, SealedValuesPassThroughWhateverTheirContent) {
  Fixture f;
  // Neither payload is a usable sealed form, one being a plain string and the other a map with
  // just a class. Equality with the input shows that the tag alone decides.
  for (const char* t : {"[:db/add 5 :person/ssn #velmor/sealed \"junk\"]",
                        "{:person/ssn #velmor/sealed {:class 1}}"}) {
    EXPECT_EQ(f.seal_one(t), edn(t)) << t;
  }
}

TEST(SealTxData, MapFormsSealEachValueOfProtectedAttributes) {
  Fixture f;
  // kSsn is not marked Cardinality::Many, yet a vector under it is still taken as a list of
  // values, each sealed on its own inside a vector of the same length.
  Edn m = f.seal_one("{:db/id \"tmp\" :person/name \"alice\" :person/ssn [\"a\" \"b\"] :person/age 3}");
  EXPECT_EQ(*m.get(edn(":db/id")), edn("\"tmp\""));
  EXPECT_EQ(*m.get(edn(":person/name")), edn("\"alice\""));
  EXPECT_EQ(*m.get(edn(":person/age")), edn("3"));
  const Edn& ssn = *m.get(edn(":person/ssn"));
  ASSERT_TRUE(ssn.is(EdnKind::Vector));
  ASSERT_EQ(ssn.items().size(), 2u);
  EXPECT_EQ(f.open(kSsn, ssn.items()[0]), Value::str("a"));
  EXPECT_EQ(f.open(kSsn, ssn.items()[1]), Value::str("b"));
  EXPECT_EQ(f.open(kSsn, *f.seal_one("{:person/ssn \"one\"}").get(edn(":person/ssn"))), Value::str("one"));
}

TEST(SealTxData, ValuesTakeTheAttributeType) {
  Fixture f;
  // The value is converted to the attribute's type before sealing: the integer 3 opens as the
  // double 3.0, and the integer for :person/born opens as an instant.
  EXPECT_EQ(f.open(kScore, f.seal_one("[:db/add 5 :person/score 3]").items()[3]), Value::double_(3.0));
  EXPECT_EQ(f.open(kBorn, f.seal_one("[:db/add 5 :person/born 1700000000000]").items()[3]),
            Value::instant(1700000000000));
  EXPECT_EQ(f.open(kBoss, f.seal_one("[:db/add 5 :person/boss [:person/name \"alice\"]]").items()[3]),
            Value::ref(kAlice));
  // A plain number is taken as the entity id itself; 77 needs no datom in the Db, unlike the
  // lookup ref above.
  EXPECT_EQ(f.open(kBoss, f.seal_one("[:db/add 5 :person/boss 77]").items()[3]), Value::ref(77));
}

TEST(SealTxData, NewKeywordsStayOutOfTheDatabaseInterner) {
  Fixture f;
  Edn m = f.seal_one("{:person/tags [:tag/old :tag/new]}");
  const Edn& tags = *m.get(edn(":person/tags"));
  KeywordInterner reader;  // another reader, with an interner of its own
  // The reader starts with an empty interner, so resolving succeeds just if the sealed value
  // carries the keyword itself and not an id from the Db's interner.
  EXPECT_EQ(reader.resolve(f.open(kTags, tags.items()[0], reader).as_keyword()), Keyword::make("tag", "old"));
  EXPECT_EQ(reader.resolve(f.open(kTags, tags.items()[1], reader).as_keyword()), Keyword::make("tag", "new"));
  EXPECT_FALSE(f.db.interner().lookup(Keyword::make("tag", "new")).has_value());
  EXPECT_EQ(f.db.interner().next(), 1u);
}

TEST(SealTxData, Failures) {
  Fixture f;
  struct Case {
    std::vector<std::string_view> forms;
    PeerError expected;
  };
  using K = TxFormError::Kind;
  const Case cases[] = {
      {{"[:db/add 5 :person/boss \"tmp\"]"},
       PeerError::tx_form({K::BadValue, "value-position tempid \"tmp\" must be resolved by the client"})},
      {{"[:db/add 5 :person/boss :db/current-tx]"},
       PeerError::tx_form({K::BadValue, "value-position tempid \"velmor.tx\" must be resolved by the client"})},
      {{"[:db/add 5 :person/ssn nil]"}, PeerError::tx_form({K::BadValue, "nil"})},
      {{"[:db/add 5 :person/ssn 7]"}, PeerError::protect(ProtectError::wrong_type(kSsn, ValueType::Str))},
      {{"{:person/ssn [\"ok\" 1.5]}"}, PeerError::protect(ProtectError::wrong_type(kSsn, ValueType::Str))},
      // The walk stops at the first failing form.
      {{"[:db/add 5 :person/score \"x\"]", "[:db/add 5 :person/ssn nil]"},
       PeerError::protect(ProtectError::wrong_type(kScore, ValueType::Double))},
  };
  // The whole error is compared, not just its message, so the kind, attribute and expected type
  // have to match as well.
  for (const auto& c : cases) {
    auto r = f.seal(c.forms);
    ASSERT_FALSE(r.has_value()) << c.forms[0];
    EXPECT_EQ(r.error(), c.expected) << c.forms[0] << ": " << r.error().message();
  }
  // Done last because it strips the key from the shared fixture. The same attribute sealed before,
  // so the missing key is the one cause left, and the error names the class.
  f.keys.clear();
  auto r = f.seal({"[:db/add 5 :person/ssn \"x\"]"});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), PeerError::cannot_seal(kClass));
}

TEST(PeerErrors, Messages) {
  EXPECT_EQ(PeerError::tx_form({TxFormError::Kind::BadValue, "nil"}).message(), "bad value nil");
  // The largest 64-bit unsigned value checks that class ids print in full and without a sign.
  EXPECT_EQ(PeerError::cannot_seal(18446744073709551615u).message(),
            "cannot seal for protection class 18446744073709551615: this peer holds no key for it");
  EXPECT_EQ(PeerError::protect(ProtectError::not_protected(4)).message(), "attribute 4 is not protected");
}

}  // namespace
}  // namespace velmor::seal
