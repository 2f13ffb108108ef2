#include "core/schema.h"

#include <gtest/gtest.h>

namespace velmor {
namespace {

Attribute attr(EntityId id, ValueType t, std::optional<Unique> unique = std::nullopt, bool indexed = false) {
  Attribute a;
  a.id = id;
  a.value_type = t;
  a.unique = unique;
  a.indexed = indexed;
  return a;
}

ProtectionClass pclass(uint64_t id, std::string key_id) {
  ProtectionClass c;
  c.id = id;
  c.key_id = std::move(key_id);
  c.current_epoch = 2;
  return c;
}

// A schema whose three maps cover each other only in part.
Schema sample_schema() {
  Schema s;
  s.attrs[100] = attr(100, ValueType::Str);                                // plain
  s.attrs[101] = attr(101, ValueType::Long, std::nullopt, true);           // indexed
  s.attrs[102] = attr(102, ValueType::Str, Unique::Identity);              // unique, not indexed
  s.attrs[103] = attr(103, ValueType::Ref, Unique::Value);                 // unique value
  s.classes[900] = pclass(900, "pii-key");
  s.protection[100] = {{1, 900}};                                          // protected now
  s.protection[101] = {{1, 900}, {5, std::nullopt}};                       // was protected
  s.protection[104] = {{2, 900}};                                          // timeline without attribute
  s.protection[105] = {};                                                  // empty timeline
  return s;
}

TEST(Schema, AttributeAndClassLookups) {
  Schema s = sample_schema();
  ASSERT_NE(s.attribute(101), nullptr);
  EXPECT_EQ(s.attribute(101)->value_type, ValueType::Long);
  EXPECT_EQ(s.attribute(104), nullptr);  // only in protection
  EXPECT_EQ(s.attribute(999), nullptr);
  ASSERT_NE(s.protection_class(900), nullptr);
  EXPECT_EQ(s.protection_class(900)->key_id, "pii-key");
  EXPECT_EQ(s.protection_class(100), nullptr);  // an attribute id, not a class
}

TEST(Schema, ProtectionFollowsTheLastTimelineEntry) {
  Schema s = sample_schema();
  struct Case {
    uint64_t attr;
    size_t timeline_len;
    std::optional<uint64_t> current;
  } cases[] = {
      {100, 1, 900},           // protected
      {101, 2, std::nullopt},  // protected once, last entry has no class
      {102, 0, std::nullopt},  // absent from protection
      {104, 1, 900},           // protection without an attribute record
      {105, 0, std::nullopt},  // an empty timeline
      {999, 0, std::nullopt},  // unknown everywhere
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attr);
    EXPECT_EQ(s.protection_timeline(c.attr).size(), c.timeline_len);
    EXPECT_EQ(s.current_class(c.attr), c.current);
    EXPECT_EQ(s.is_protected(c.attr), c.current.has_value());
  }
  // Entries keep the order of the blob.
  auto tl = s.protection_timeline(101);
  EXPECT_EQ(tl[0], (TimelineEntry{1, 900}));
  EXPECT_EQ(tl[1], (TimelineEntry{5, std::nullopt}));
}

TEST(Schema, AvetNeedsAnAttributeThatIsIndexedOrUnique) {
  Schema s = sample_schema();
  struct Case {
    uint64_t attr;
    bool avet;
  } cases[] = {
      {100, false},  // neither
      {101, true},   // indexed
      {102, true},   // unique identity, not indexed
      {103, true},   // unique value
      {104, false},  // no attribute record, whatever protection holds
      {999, false},
  };
  for (const auto& c : cases) EXPECT_EQ(s.is_avet(c.attr), c.avet) << c.attr;
}

TEST(Schema, BuiltinTxInstantReplacesAnyAttribute50) {
  Schema s;
  s.attrs[kTxInstantAttr] = attr(kTxInstantAttr, ValueType::Str, Unique::Value);
  s.add_builtins();
  const Attribute* a = s.attribute(kTxInstantAttr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(*a, (Attribute{50, ValueType::Instant, Cardinality::One, std::nullopt, false, true, false}));
  EXPECT_TRUE(s.is_avet(kTxInstantAttr));
  EXPECT_FALSE(s.is_protected(kTxInstantAttr));
}

}  // namespace
}  // namespace velmor
