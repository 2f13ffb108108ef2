// The schema of a database: attributes, protection classes and the
// protection timeline of each attribute. A schema is read-only once built;
// database values copy it by sharing, and any number of threads may read it.
// Lookups allocate nothing and never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/value.h"

namespace velmor {

enum class Cardinality : uint8_t { One = 0, Many = 1 };
enum class Unique : uint8_t { Identity = 0, Value = 1 };

struct Attribute {
  EntityId id = 0;
  ValueType value_type = ValueType::Bool;
  Cardinality cardinality = Cardinality::One;
  std::optional<Unique> unique;
  bool is_component = false;
  bool indexed = false;
  bool no_history = false;

  // AVET entries exist for indexed and for unique attributes alike.
  bool is_avet() const { return indexed || unique.has_value(); }
  friend bool operator==(const Attribute&, const Attribute&) = default;
};

enum class ProtectionAlgorithm : uint8_t { Aes256GcmSiv = 0 };
enum class ProtectionScope : uint8_t { Attribute = 0, Entity = 1 };
enum class OnMissingKey : uint8_t { Redact = 0, Hide = 1, Error = 2 };
enum class LegacyPlaintext : uint8_t { Redact = 0, PassThrough = 1 };

struct ProtectionClass {
  uint64_t id = 0;
  std::string key_id;
  ProtectionAlgorithm algorithm = ProtectionAlgorithm::Aes256GcmSiv;
  ProtectionScope scope = ProtectionScope::Attribute;
  std::optional<uint32_t> padding;
  OnMissingKey on_missing_key = OnMissingKey::Redact;
  LegacyPlaintext legacy_plaintext = LegacyPlaintext::Redact;
  uint32_t current_epoch = 0;
  friend bool operator==(const ProtectionClass&, const ProtectionClass&) = default;
};

struct TimelineEntry {
  uint64_t t = 0;
  std::optional<uint64_t> klass;  // absent: not protected from t on
  friend bool operator==(const TimelineEntry&, const TimelineEntry&) = default;
};
// Entries in the order the schema blob lists them; the last is current.
using ProtectionTimeline = std::vector<TimelineEntry>;

// The built-in :db/txInstant attribute.
inline constexpr EntityId kTxInstantAttr = 50;
inline Attribute tx_instant_attribute() {
  return Attribute{kTxInstantAttr, ValueType::Instant, Cardinality::One, std::nullopt, false, true, false};
}

struct Schema {
  absl::flat_hash_map<uint64_t, Attribute> attrs;
  absl::flat_hash_map<uint64_t, ProtectionClass> classes;
  absl::flat_hash_map<uint64_t, ProtectionTimeline> protection;

  const Attribute* attribute(uint64_t id) const {
    auto it = attrs.find(id);
    return it == attrs.end() ? nullptr : &it->second;
  }
  const ProtectionClass* protection_class(uint64_t id) const {
    auto it = classes.find(id);
    return it == classes.end() ? nullptr : &it->second;
  }
  std::span<const TimelineEntry> protection_timeline(uint64_t attr) const {
    auto it = protection.find(attr);
    if (it == protection.end()) return {};
    return it->second;
  }
  std::optional<uint64_t> current_class(uint64_t attr) const {
    auto tl = protection_timeline(attr);
    if (tl.empty()) return std::nullopt;
    return tl.back().klass;
  }
  bool is_protected(uint64_t attr) const { return current_class(attr).has_value(); }
  // Whether some attribute has a protection timeline: without one, no
  // stored value can be sealed and nothing needs sealing or opening.
  bool protects_any() const { return !protection.empty(); }
  bool is_avet(uint64_t attr) const {
    const Attribute* a = attribute(attr);
    return a && a->is_avet();
  }
  // Enters the built-in :db/txInstant record, replacing any attribute 50.
  void add_builtins() { attrs[kTxInstantAttr] = tx_instant_attribute(); }
};

}  // namespace velmor
