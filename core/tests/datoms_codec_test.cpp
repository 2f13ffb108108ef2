// Datom lists, interner sections, schema sections and schema blobs, decoded
// from bytes made by the independent test writers in tests/support.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/hex.h"
#include "core/tests/random_values.h"
#include "core/wire_datoms.h"
#include "core/wire_schema.h"
#include "tests/support/core/wire_encoders.h"

namespace velmor {
namespace {

using Code = WireError::Code;
using testing::SchemaSectionSpec;
using testing::WireWriter;

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}
std::string H(std::string_view s) { return hex::encode({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
Keyword K(std::string_view ns, std::string_view name) { return Keyword::make(ns, name); }

// Compares both the error value and its text. ASSERT leaves only this helper, so after a failure
// the calling test carries on with its next case.
void expect_error(const std::expected<auto, WireError>& r, const WireError& err, std::string_view message) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), err);
  EXPECT_EQ(r.error().message(), message);
}

// ---- datom lists ----

TEST(DatomList, KeywordIsInternedOnceAndRepeatsAreReferences) {
  KeywordInterner names;
  uint64_t ident = names.insert(K("db", "ident"));
  std::vector<Datom> datoms = {{1, 10, Value::keyword(ident), tx_entity(1), true},
                               {2, 10, Value::keyword(ident), tx_entity(1), false}};
  std::string bytes = testing::encode_datoms(datoms, &names);
  // In bytes: count 2, then E 1, A 10, the transaction, added 1, tag 0x61 and 0x00 for a new text
  // of 8 bytes. The second datom ends with added 0, tag 0x61 and 0x01, which points back to the
  // first text.
  EXPECT_EQ(H(bytes), H(B({0x02, 0x01, 0x0A}) + WireWriter().varint(tx_entity(1)).bytes() + B({0x01, 0x61, 0x00, 0x08}) +
                        "db/ident" + B({0x02, 0x0A}) + WireWriter().varint(tx_entity(1)).bytes() +
                        B({0x00, 0x61, 0x01})));

  KeywordInterner interner;
  interner.insert(K("a", "first"));  // keywords the interner lacks get its next id
  auto got = wire::decode_datoms(bytes, interner);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  // The writer knew this keyword as id 0; the reader already holds one keyword, so it becomes 1
  // here. Ids mean something only within one interner, and the text is what travels.
  EXPECT_EQ((*got)[0].v, Value::keyword(1));
  EXPECT_EQ((*got)[1].v, Value::keyword(1));
  EXPECT_FALSE((*got)[1].added);
  EXPECT_EQ(interner.next(), 2u);
  EXPECT_EQ(interner.resolve(1), K("db", "ident"));
}

TEST(DatomList, EveryValueKindRoundTrips) {
  testing::RandomValues rnd(99);
  KeywordInterner names;
  for (int i = 0; i < 50; ++i) names.insert(K("k", std::to_string(i)));
  std::vector<Datom> datoms;
  for (int i = 0; i < 3000; ++i) {
    Value v = rnd.value();
    // The encoder needs the keyword's text from names, so a random id is swapped for one of the 50
    // that exist there.
    if (v.is(ValueKind::Keyword)) v = Value::keyword(rnd.pick(50));
    datoms.push_back(Datom{rnd.u64(), rnd.u64(), std::move(v), rnd.u64(), rnd.pick(2) == 1});
  }
  std::string bytes = testing::encode_datoms(datoms, &names);
  KeywordInterner interner;
  auto got = wire::decode_datoms(bytes, interner);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  ASSERT_EQ(got->size(), datoms.size());
  for (size_t i = 0; i < datoms.size(); ++i) {
    const Datom& want = datoms[i];
    const Datom& have = (*got)[i];
    EXPECT_EQ(have.e, want.e);
    EXPECT_EQ(have.a, want.a);
    EXPECT_EQ(have.tx, want.tx);
    EXPECT_EQ(have.added, want.added);
    // The reader numbers keywords in order of appearance, so ids may differ from the writer's and
    // only resolved keywords can be compared. Other values must match exactly.
    if (want.v.is(ValueKind::Keyword)) {
      ASSERT_TRUE(have.v.is(ValueKind::Keyword));
      EXPECT_EQ(interner.resolve(have.v.as_keyword()), names.resolve(want.v.as_keyword()));
    } else {
      EXPECT_EQ(have.v, want.v) << i;
    }
  }
}

TEST(DatomList, Errors) {
  std::string head = WireWriter().varint(1).varint(1).varint(2).varint(3).take();  // count, e, a, tx
  // Twelve bytes, placed after tag 0xA6. A value type byte comes next: 0x09 is refused, while 0x08
  // is accepted and followed by a length, here 3 with only one byte behind it.
  std::string sealed13 = B({0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1});
  // Each input is well formed up to the point where its error arises, so the error names the first
  // problem met. The reference to text 2 fails because no text has been introduced yet. The last
  // case claims 2^63 datoms and brings none: it must end as Truncated, so space cannot be reserved
  // from the count alone.
  struct Case {
    std::string bytes;
    WireError err;
    std::string message;
  } cases[] = {
      {"", {Code::Truncated}, "truncated wire payload"},
      {head, {Code::Truncated}, "truncated wire payload"},  // ends after tx
      {head + B({0x01}), {Code::Truncated}, "truncated wire payload"},
      {head + B({0x01, 0x00}), {Code::UnknownTag, 0}, "unknown wire tag 0x0"},
      {head + B({0x01, 0xA0, 0x00}), {Code::UnknownTag, 0xA0}, "unknown wire tag 0xa0"},
      {head + B({0x01, 0x20, 0x02, 0x00}), {Code::TrailingBytes}, "trailing bytes after wire payload"},
      {head + B({0x01, 0xA6}) + sealed13 + B({0x09, 0x00}), {Code::InvalidField, 0, "value type"},
       "invalid wire field: value type"},
      {head + B({0x01, 0xA6}) + sealed13 + B({0x08, 0x03, 0xAA}), {Code::Truncated}, "truncated wire payload"},
      {head + B({0x01, 0xA6}) + sealed13, {Code::Truncated}, "truncated wire payload"},
      {head + B({0x01, 0x50, 1, 2, 3}), {Code::Truncated}, "truncated wire payload"},
      {head + B({0x01, 0x81, 0x05, 1}), {Code::Truncated}, "truncated wire payload"},
      {head + B({0x01, 0x71, 0x02}), {Code::InvalidInternRef, 2}, "invalid intern reference 2"},
      {head + B({0x01, 0x71, 0x00, 0x01, 0xFF}), {Code::InvalidUtf8}, "invalid UTF-8 string"},
      {WireWriter().varint(uint64_t{1} << 63).take(), {Code::Truncated}, "truncated wire payload"},
  };
  for (const auto& c : cases) {
    // A new interner per case, since a failed decode may leave keywords behind, as the next test
    // shows.
    KeywordInterner interner;
    SCOPED_TRACE(H(c.bytes));
    expect_error(wire::decode_datoms(c.bytes, interner), c.err, c.message);
  }
}

TEST(DatomList, KeywordsEnteredBeforeAFailureStayEntered) {
  // The first datom is whole and the second stops at the unknown tag 0x00. The list is lost, but
  // its keyword keeps id 0, so a caller cannot count on an unchanged interner after an error.
  WireWriter w;
  w.varint(2).varint(1).varint(2).varint(3).byte(1).keyword_value(K("x", "kept"));
  w.varint(1).varint(2).varint(3).byte(1).byte(0x00);
  KeywordInterner interner;
  EXPECT_FALSE(wire::decode_datoms(w.bytes(), interner).has_value());
  EXPECT_EQ(interner.lookup(K("x", "kept")), 0u);
}

// A million datoms naming one long text: strings share one block and the
// keyword is parsed and interned once. The sanitizer builds decode the same
// shape with fewer datoms; a copy per datom would still take 20 GiB.
#ifdef VELMOR_SANITIZE
constexpr int kTextReferences = 20000;
#else
// With a copy of the 1 MiB text per datom this would need about 977 GiB, so the test depends on
// the text being shared.
constexpr int kTextReferences = 1000000;
#endif

TEST(DatomList, ReferencesToOneLongTextShareIt) {
  const std::string text(1 << 20, 'k');
  const int n = kTextReferences;
  // 0x71 marks a string and 0x61 a keyword. Both refer to an earlier text in the same way on the
  // wire, but end up differently: strings hold the shared block itself, keywords only an interner
  // id.
  for (uint8_t tag : {uint8_t{0x71}, uint8_t{0x61}}) {
    WireWriter w;
    w.varint(n);
    for (int i = 0; i < n; ++i) {
      w.varint(i).varint(7).varint(1).byte(1).byte(tag);
      if (i == 0) w.string(text);
      else w.varint(1);
    }
    KeywordInterner interner;
    auto got = wire::decode_datoms(w.bytes(), interner);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), static_cast<size_t>(n));
    if (tag == 0x71) {
      // Equal contents would not prove sharing, so the first and last string are checked for being
      // the same block.
      EXPECT_TRUE(got->front().v.as_shared().same_block(got->back().v.as_shared()));
    } else {
      EXPECT_EQ(got->back().v, Value::keyword(0));
      EXPECT_EQ(interner.size(), 1u);
    }
  }
}

// ---- interner sections ----

TEST(InternerSection, NumbersKeywordsInOrderKeepingFirstIds) {
  // The third entry repeats the first and takes no number, so a/b gets 2, not 3, and 3 is the next
  // free id.
  std::vector<Keyword> ks = {K("db", "ident"), Keyword::make(std::nullopt, "plain"), K("db", "ident"), K("a", "b")};
  auto got = wire::decode_interner(testing::encode_interner_section(ks));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->lookup(K("db", "ident")), 0u);
  EXPECT_EQ(got->lookup(Keyword::make(std::nullopt, "plain")), 1u);
  EXPECT_EQ(got->lookup(K("a", "b")), 2u);
  EXPECT_EQ(got->next(), 3u);
  // Its local table is new and empty.
  EXPECT_EQ(got->intern(K("new", "one")), kLocalKeywordBase);
}

TEST(InternerSection, Errors) {
  // Three ways to fail: a string where a keyword belongs, a byte left over after an empty section,
  // and a count of 2 with a single keyword.
  expect_error(wire::decode_interner(WireWriter().varint(1).str_value("x").take()),
               WireError::invalid_field("interner keyword"), "invalid wire field: interner keyword");
  expect_error(wire::decode_interner(testing::encode_interner_section({}) + B({0})), WireError::trailing(),
               "trailing bytes after wire payload");
  expect_error(wire::decode_interner(WireWriter().varint(2).keyword_value(K("a", "b")).take()),
               WireError::truncated(), "truncated wire payload");
}

// ---- schema sections ----

Attribute attr(EntityId id, ValueType t, Cardinality c, std::optional<Unique> u, bool comp, bool idx, bool nohist) {
  // Positional, so the order of the three flags matters: component, indexed, no history.
  return Attribute{id, t, c, u, comp, idx, nohist};
}

// Fixes the scope and both policies to one choice each, so callers vary only the id, key, padding
// and epoch.
ProtectionClass pclass(uint64_t id, std::string key, std::optional<uint32_t> padding, uint32_t epoch) {
  ProtectionClass c;
  c.id = id;
  c.key_id = std::move(key);
  c.scope = ProtectionScope::Attribute;
  c.padding = padding;
  c.on_missing_key = OnMissingKey::Hide;
  c.legacy_plaintext = LegacyPlaintext::PassThrough;
  c.current_epoch = epoch;
  return c;
}

TEST(SchemaSection, PlainEmptySection) {
  // Two zero counts, attributes then idents, make a whole section. Without a version in front, a
  // third zero is left over and is not read as an empty class list.
  auto got = wire::decode_schema_section(B({0x00, 0x00}));
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(got->schema.attrs.empty());
  EXPECT_EQ(got->idents.size(), 0u);
  expect_error(wire::decode_schema_section(B({0x00, 0x00, 0x00})), WireError::trailing(),
               "trailing bytes after wire payload");
}

TEST(SchemaSection, AttributesIdentsAndProtectionRoundTrip) {
  SchemaSectionSpec desc;
  desc.version = 2;
  desc.attrs = {attr(100, ValueType::Str, Cardinality::One, Unique::Identity, false, true, false),
                attr(101, ValueType::Ref, Cardinality::Many, Unique::Value, true, false, true),
                attr(102, ValueType::Bytes, Cardinality::One, std::nullopt, false, false, false)};
  desc.idents = {{K("person", "email"), 100}, {K("person", "friends"), 101}};
  desc.classes = {pclass(900, "pii-key", std::nullopt, 3), pclass(901, "pii-key", 64, 0xFFFFFFFF)};
  // Each entry pairs a number with a class or with none: attribute 100 has class 900 from 5 and
  // none from 9, attribute 101 has class 901 from 7. The last entry decides the current state.
  desc.timelines = {{100, {{5, 900}, {9, std::nullopt}}}, {101, {{7, 901}}}};
  auto got = wire::decode_schema_section(testing::encode_schema_section(desc));
  ASSERT_TRUE(got.has_value()) << got.error().message();
  for (const Attribute& a : desc.attrs) EXPECT_EQ(*got->schema.attribute(a.id), a);
  EXPECT_EQ(got->idents.id_of(K("person", "email")), 100u);
  EXPECT_EQ(got->idents.keyword_of(101), K("person", "friends"));
  for (const ProtectionClass& c : desc.classes) EXPECT_EQ(*got->schema.protection_class(c.id), c);
  EXPECT_FALSE(got->schema.protection_class(900)->padding.has_value());  // padding 0: none
  EXPECT_EQ(got->schema.protection_timeline(100).size(), 2u);
  EXPECT_FALSE(got->schema.is_protected(100));  // the last entry holds no class
  EXPECT_EQ(got->schema.current_class(101), 901u);
}

TEST(SchemaSection, VersionsZeroAndOneReadLikeThePlainLayout) {
  for (uint64_t version : {0, 1}) {
    SchemaSectionSpec desc;
    desc.version = version;
    desc.attrs = {attr(7, ValueType::Long, Cardinality::One, std::nullopt, false, false, false)};
    auto got = wire::decode_schema_section(testing::encode_schema_section(desc));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->schema.attrs.size(), 1u);
    EXPECT_TRUE(got->schema.classes.empty());
  }
  // Version 2 needs at least the two counts of the protection section.
  SchemaSectionSpec v2;
  v2.version = 2;
  std::string bytes = testing::encode_schema_section(v2);
  ASSERT_TRUE(wire::decode_schema_section(bytes).has_value());
  // An empty version 2 section ends in two zero bytes, the counts of classes and timelines. With
  // one or both cut off the payload is too short; a missing count is not taken as zero.
  expect_error(wire::decode_schema_section(bytes.substr(0, bytes.size() - 1)), WireError::truncated(),
               "truncated wire payload");
  expect_error(wire::decode_schema_section(bytes.substr(0, bytes.size() - 2)), WireError::truncated(),
               "truncated wire payload");
}

TEST(SchemaSection, FlagsAndUniqueBytes) {
  // Flag byte 0x06 sets bits 1 and 2, which read as indexed and no history. 0xF8 sets bits 3 to 7
  // only; these are ignored rather than refused, so all three flags come out false. The unique
  // byte reads 1 as Identity and 2 as Value.
  std::string bytes = WireWriter().varint(2).varint(1).byte(0).byte(0).byte(1).byte(0x06)
                          .varint(2).byte(0).byte(0).byte(2).byte(0xF8).varint(0).take();
  auto got = wire::decode_schema_section(bytes);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  const Attribute& a = *got->schema.attribute(1);
  EXPECT_EQ(a.unique, Unique::Identity);
  EXPECT_TRUE(a.indexed && a.no_history && !a.is_component);
  const Attribute& b = *got->schema.attribute(2);
  EXPECT_EQ(b.unique, Unique::Value);
  EXPECT_FALSE(b.indexed || b.no_history || b.is_component);
}

TEST(SchemaSection, LaterAttributeWithTheSameIdReplacesTheEarlier) {
  // Both entries have id 5: the first has value type 0, the second type 6, which is Str. The count
  // of 2 on the wire thus becomes one attribute.
  std::string bytes = WireWriter().varint(2).varint(5).byte(0).byte(0).byte(0).byte(0)
                          .varint(5).byte(6).byte(1).byte(0).byte(0).varint(0).take();
  auto got = wire::decode_schema_section(bytes);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->schema.attribute(5)->value_type, ValueType::Str);
  EXPECT_EQ(got->schema.attrs.size(), 1u);
}

TEST(SchemaSection, Errors) {
  auto attr_bytes = [](int vtype, int card, int unique) {
    return WireWriter().varint(1).varint(1).byte(vtype).byte(card).byte(unique).byte(0).varint(0).take();
  };
  // A version-2 section with no attributes or idents and one class whose
  // fields are given in order.
  auto class_bytes = [](auto&& fill) {
    WireWriter w;
    // A plain section starts with its attribute count; 2^64 - 1 in that place announces a version
    // number instead. Zero attributes, zero idents, one class and its id 900 follow.
    w.varint(~uint64_t{0}).varint(2).varint(0).varint(0).varint(1).varint(900);
    fill(w);
    w.varint(0);  // no timelines
    return w.take();
  };
  auto field = [](std::string_view name) { return WireError::invalid_field(name); };
  // The class cases follow the wire order: key, algorithm, scope, padding, missing-key policy,
  // legacy policy, epoch, with one field wrong in each. Padding and epoch are 32-bit, so 2^32 is
  // refused; cut to 32 bits it would become 0, and a padding of 0 means none. The version is
  // judged before anything after it: the section that ends right after version 2^64 - 1 gives
  // SchemaTooNew, not Truncated.
  struct Case {
    std::string bytes;
    WireError err;
    std::string message;
  } cases[] = {
      {WireWriter().varint(~uint64_t{0}).varint(3).varint(0).varint(0).take(), {Code::SchemaTooNew, 3},
       "schema format 3 is newer than this build understands; upgrade Velmor to read this database"},
      {WireWriter().varint(~uint64_t{0}).varint(~uint64_t{0}).take(), {Code::SchemaTooNew, ~uint64_t{0}},
       "schema format 18446744073709551615 is newer than this build understands; upgrade Velmor to read this "
       "database"},
      {attr_bytes(9, 0, 0), field("value type"), "invalid wire field: value type"},
      {attr_bytes(0, 2, 0), field("cardinality"), "invalid wire field: cardinality"},
      {attr_bytes(0, 0, 3), field("unique"), "invalid wire field: unique"},
      {WireWriter().varint(1).varint(1).byte(0).byte(0).byte(0).take(), {Code::Truncated}, "truncated wire payload"},
      {WireWriter().varint(0).varint(1).str_value(":x").varint(5).take(), field("ident keyword"),
       "invalid wire field: ident keyword"},
      {class_bytes([](WireWriter& w) { w.keyword_value(K("a", "b")).byte(0).byte(0).varint(0).byte(0).byte(0).varint(0); }),
       field("protection class key"), "invalid wire field: protection class key"},
      {class_bytes([](WireWriter& w) { w.str_value("k").byte(1).byte(0).varint(0).byte(0).byte(0).varint(0); }),
       field("protection algorithm"), "invalid wire field: protection algorithm"},
      {class_bytes([](WireWriter& w) { w.str_value("k").byte(0).byte(2).varint(0).byte(0).byte(0).varint(0); }),
       field("protection scope"), "invalid wire field: protection scope"},
      {class_bytes([](WireWriter& w) { w.str_value("k").byte(0).byte(0).varint(uint64_t{1} << 32).byte(0).byte(0).varint(0); }),
       {Code::LengthOutOfRange}, "wire length out of range"},
      {class_bytes([](WireWriter& w) { w.str_value("k").byte(0).byte(0).varint(0).byte(3).byte(0).varint(0); }),
       field("on-missing-key policy"), "invalid wire field: on-missing-key policy"},
      {class_bytes([](WireWriter& w) { w.str_value("k").byte(0).byte(0).varint(0).byte(0).byte(2).varint(0); }),
       field("legacy-plaintext policy"), "invalid wire field: legacy-plaintext policy"},
      {class_bytes([](WireWriter& w) { w.str_value("k").byte(0).byte(0).varint(0).byte(0).byte(0).varint(uint64_t{1} << 32); }),
       {Code::LengthOutOfRange}, "wire length out of range"},
      // A timeline that claims 2^62 entries and has one.
      {WireWriter().varint(~uint64_t{0}).varint(2).varint(0).varint(0).varint(0).varint(1).varint(100)
           .varint(uint64_t{1} << 62).varint(1).varint(0).take(),
       {Code::Truncated}, "truncated wire payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(H(c.bytes));
    expect_error(wire::decode_schema_section(c.bytes), c.err, c.message);
  }
  // The edge values themselves are accepted: padding and epoch 2^32 - 1.
  auto ok = wire::decode_schema_section(class_bytes(
      [](WireWriter& w) { w.str_value("k").byte(0).byte(1).varint(0xFFFFFFFF).byte(2).byte(1).varint(0xFFFFFFFF); }));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  // These bytes are the highest that pass: scope 1, missing-key policy 2, legacy policy 1. One
  // more in any of them is an error above.
  const ProtectionClass& c = *ok->schema.protection_class(900);
  EXPECT_EQ(c.padding, 0xFFFFFFFFu);
  EXPECT_EQ(c.scope, ProtectionScope::Entity);
  EXPECT_EQ(c.on_missing_key, OnMissingKey::Error);
  EXPECT_EQ(c.current_epoch, 0xFFFFFFFFu);
}

// Idents and class keys keep their own copies of their texts, so a section
// that names one long keyword or key from many entries is refused before
// those copies pile up.
TEST(SchemaSection, ManyCopiesOfOneLongTextAreRefused) {
  const std::string text(1 << 20, 'n');
  const int entries = 200000;
  // Each entry after the first costs a handful of bytes, so the whole input is about 2 MB, yet
  // copying the name for all 200000 idents would take some 195 GiB.
  WireWriter idents;
  idents.varint(0).varint(entries);
  for (int i = 0; i < entries; ++i) {
    idents.byte(0x61);
    if (i == 0) idents.string("ns/" + text);
    else idents.varint(1);
    idents.varint(i);
  }
  // The input is complete and its references are valid, so the refusal comes from a limit on
  // copied text and is reported as out of range, not as truncated.
  expect_error(wire::decode_schema_section(idents.bytes()), WireError::out_of_range(), "wire length out of range");

  WireWriter classes;
  classes.varint(~uint64_t{0}).varint(2).varint(0).varint(0).varint(entries);
  for (int i = 0; i < entries; ++i) {
    classes.varint(i + 1).byte(0x71);
    if (i == 0) classes.string(text);
    else classes.varint(1);
    classes.byte(0).byte(0).varint(0).byte(0).byte(0).varint(0);
  }
  classes.varint(0);
  expect_error(wire::decode_schema_section(classes.bytes()), WireError::out_of_range(), "wire length out of range");

  // An honest section where every ident has its own keyword is far inside
  // the allowance.
  SchemaSectionSpec desc;
  // About 4 MB of text in all, with each name sent in full, so the copied bytes stay close to the
  // size of the input.
  for (int i = 0; i < 20000; ++i) desc.idents.emplace_back(K("attr", std::string(200, 'a') + std::to_string(i)), i);
  auto ok = wire::decode_schema_section(testing::encode_schema_section(desc));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->idents.size(), 20000u);
}

// ---- schema blobs ----

TEST(SchemaBlob, DecodesBothSections) {
  SchemaSectionSpec desc;
  desc.attrs = {attr(100, ValueType::Keyword, Cardinality::One, std::nullopt, false, true, false)};
  desc.idents = {{K("db", "ident"), 10}};
  std::vector<Keyword> ks = {K("color", "red"), K("color", "blue")};
  // Two sections, each behind a 4-byte length, schema first. Ident ids and interner ids are
  // separate numberings, so db/ident being 10 has no bearing on color/blue being 1.
  std::string blob = testing::encode_schema_blob(testing::encode_schema_section(desc), testing::encode_interner_section(ks));
  auto got = wire::decode_schema_blob(blob);
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->schema.attribute(100)->value_type, ValueType::Keyword);
  EXPECT_EQ(got->idents.id_of(K("db", "ident")), 10u);
  EXPECT_EQ(got->interner.lookup(K("color", "blue")), 1u);
  EXPECT_EQ(got->interner.next(), 2u);
}

TEST(SchemaBlob, FramingErrors) {
  // The smallest sections that decode: no attributes and no idents, and no keywords. The framed
  // blob is 4 + 2 + 4 + 1 = 11 bytes.
  std::string schema = B({0x00, 0x00});
  std::string interner = B({0x00});
  std::string blob = testing::encode_schema_blob(schema, interner);
  ASSERT_TRUE(wire::decode_schema_blob(blob).has_value());
  // Lengths are measured against the bytes that remain. In the 0xFFFFFFFF case, adding the 4
  // length bytes in 32 bits would wrap to 3, which is less than the blob holds. The last two cases
  // have good framing, and the section's own error must come through unchanged.
  struct Case {
    std::string bytes;
    WireError err;
  } cases[] = {
      {B({0, 0, 0}), WireError::truncated()},
      {B({0, 0, 0, 5, 0, 0}), WireError::truncated()},                 // L1 beyond the blob
      {B({0, 0, 0, 0}) + B({0, 0, 0}), WireError::truncated()},        // L2 cut short
      {blob.substr(0, blob.size() - 1), WireError::truncated()},       // L2 claims more than remains
      {blob + B({0}), WireError::trailing()},                           // one byte after the interner
      {B({0xFF, 0xFF, 0xFF, 0xFF}), WireError::truncated()},
      // Framing is fine, the sections are not.
      {testing::encode_schema_blob(B({0x00}), interner), WireError::truncated()},
      {testing::encode_schema_blob(schema, B({0x01, 0x20, 0x00})), WireError::invalid_field("interner keyword")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(H(c.bytes));
    auto r = wire::decode_schema_blob(c.bytes);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.err);
  }
}

}  // namespace
}  // namespace velmor
