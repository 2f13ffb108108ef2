/*
 * Decodes schema sections, interner sections and the blob that frames one of each. The blob reader
 * checks both lengths first, then gives each section a Decoder of its own, so no string table or
 * copy allowance carries over between them. Within a schema section a single Decoder runs through
 * attributes, idents and the optional protection part in that order. Enum bytes are range-checked
 * before they are cast, and the first error abandons the result being built.
 */
#include "core/wire_schema.h"

#include <algorithm>

#include "core/big_endian.h"
#include "core/wire_try.h"

namespace velmor::wire {
namespace {

constexpr uint64_t kU32Limit = uint64_t{1} << 32;

// A byte that must not exceed `max`, else InvalidField with `field`.
std::expected<uint8_t, WireError> read_bounded_byte(Decoder& dec, uint8_t max, std::string_view field) {
  // The bound is inclusive: with max 2 the bytes 0, 1 and 2 pass and 3 fails.
  WIRE_TRY(b, dec.read_byte());
  if (b > max) return std::unexpected(WireError::invalid_field(field));
  return b;
}

std::expected<uint32_t, WireError> read_u32_varint(Decoder& dec) {
  WIRE_TRY(n, dec.read_varint());
  // Tested before narrowing, since the cast would turn 4294967296 into 0 without notice.
  if (n >= kU32Limit) return std::unexpected(WireError::out_of_range());
  return static_cast<uint32_t>(n);
}

// One wire value that must be a keyword.
std::expected<Edn, WireError> read_keyword_value(Decoder& dec, std::string_view field) {
  WIRE_TRY(v, decode_edn(dec));
  if (!v.is(EdnKind::Keyword)) return std::unexpected(WireError::invalid_field(field));
  return v;
}

std::expected<Attribute, WireError> read_attribute(Decoder& dec) {
  Attribute a;
  WIRE_TRY(id, dec.read_varint());
  WIRE_TRY(vtype, read_bounded_byte(dec, kValueTypeCount - 1, kFieldValueType));
  WIRE_TRY(card, read_bounded_byte(dec, 1, kFieldCardinality));
  WIRE_TRY(unique, read_bounded_byte(dec, 2, kFieldUnique));
  WIRE_TRY(flags, dec.read_byte());
  a.id = id;
  a.value_type = static_cast<ValueType>(vtype);
  a.cardinality = static_cast<Cardinality>(card);
  // Byte 0 leaves the attribute's unique field at its default, and the bounded read has already
  // refused values above 2.
  if (unique == 1) a.unique = Unique::Identity;
  if (unique == 2) a.unique = Unique::Value;
  // Each flag is one bit: 5 sets is_component and no_history but not indexed. Higher bits are
  // ignored.
  a.is_component = flags & 1;
  a.indexed = flags & 2;
  a.no_history = flags & 4;
  return a;
}

std::expected<ProtectionClass, WireError> read_class(Decoder& dec) {
  ProtectionClass c;
  WIRE_TRY(id, dec.read_varint());
  WIRE_TRY(key, decode_edn(dec));
  if (!key.is(EdnKind::Str)) return std::unexpected(WireError::invalid_field(kFieldClassKey));
  // Charged before the text is copied into key_id below, so a section over its allowance fails
  // without making that copy.
  if (!dec.charge_copy(key.text().size())) return std::unexpected(WireError::out_of_range());
  // A maximum of 0 admits a single algorithm byte, 0.
  WIRE_TRY(algorithm, read_bounded_byte(dec, 0, kFieldAlgorithm));
  WIRE_TRY(scope, read_bounded_byte(dec, 1, kFieldScope));
  WIRE_TRY(padding, read_u32_varint(dec));
  WIRE_TRY(on_missing, read_bounded_byte(dec, 2, kFieldOnMissingKey));
  WIRE_TRY(legacy, read_bounded_byte(dec, 1, kFieldLegacyPlaintext));
  WIRE_TRY(epoch, read_u32_varint(dec));
  c.id = id;
  c.key_id = std::string(key.text());
  c.algorithm = static_cast<ProtectionAlgorithm>(algorithm);
  c.scope = static_cast<ProtectionScope>(scope);
  // Zero on the wire means no padding value is given, so the field keeps its default.
  if (padding != 0) c.padding = padding;
  c.on_missing_key = static_cast<OnMissingKey>(on_missing);
  c.legacy_plaintext = static_cast<LegacyPlaintext>(legacy);
  c.current_epoch = epoch;
  return c;
}

std::expected<SchemaSection, WireError> read_schema_section(Decoder& dec) {
  SchemaSection out;
  WIRE_TRY(first, dec.read_varint());
  // The first varint is either the attribute count of a plain section or the marker, in which case
  // the real count follows the version.
  uint64_t attr_count = first;
  bool has_protection = false;
  if (first == kSchemaVersionMarker) {
    WIRE_TRY(version, dec.read_varint());
    // Checked before anything after the version is read, because a newer layout could not be
    // parsed reliably. Version 3 fails here, while 0 and 1 go on exactly like a plain section.
    if (version > kSchemaFormatVersion) return std::unexpected(WireError{WireError::Code::SchemaTooNew, version});
    has_protection = version == 2;
    WIRE_TRY(count, dec.read_varint());
    attr_count = count;
  }
  for (uint64_t i = 0; i < attr_count; ++i) {
    WIRE_TRY(a, read_attribute(dec));
    // A repeated attribute id replaces the earlier attribute.
    out.schema.attrs[a.id] = a;
  }
  WIRE_TRY(ident_count, dec.read_varint());
  for (uint64_t i = 0; i < ident_count; ++i) {
    WIRE_TRY(v, read_keyword_value(dec, kFieldIdentKeyword));
    WIRE_TRY(id, dec.read_varint());
    // Idents keeps its own copy of every keyword it maps an id to.
    const Keyword& k = v.as_keyword();
    // Counts name and namespace without a separator: db/txInstant charges 9 + 2 = 11 bytes. A
    // keyword without a namespace charges its name alone.
    if (!dec.charge_copy(k.name.size() + (k.ns ? k.ns->size() : 0))) {
      return std::unexpected(WireError::out_of_range());
    }
    out.idents.insert(k, id);
  }
  // Continues on the same Decoder, so class key copies draw on the allowance that the idents have
  // already used.
  if (has_protection) WIRE_CHECK(decode_protection_section(dec, out.schema));
  if (!dec.at_end()) return std::unexpected(WireError::trailing());
  return out;
}

std::expected<KeywordInterner, WireError> read_interner(Decoder& dec) {
  KeywordInterner interner;  // a new one has a new, empty local table
  WIRE_TRY(count, dec.read_varint());
  for (uint64_t i = 0; i < count; ++i) {
    WIRE_TRY(v, read_keyword_value(dec, kFieldInternerKeyword));
    // Ids come from insertion order, so the wire order must be kept. The sequence a, b, a, c
    // yields a = 0, b = 1 and c = 2, the repeat using up no number.
    interner.insert(v.as_keyword());
  }
  if (!dec.at_end()) return std::unexpected(WireError::trailing());
  return interner;
}

}  // namespace

// Writes into the schema as it reads, so after a failure the classes and timelines already decoded
// remain in it. The schema section reader drops its whole result in that case; another caller has
// to allow for the partial state.
std::expected<void, WireError> decode_protection_section(Decoder& dec, Schema& schema) {
  WIRE_TRY(class_count, dec.read_varint());
  for (uint64_t i = 0; i < class_count; ++i) {
    WIRE_TRY(c, read_class(dec));
    uint64_t id = c.id;
    schema.classes[id] = std::move(c);
  }
  WIRE_TRY(timeline_count, dec.read_varint());
  for (uint64_t i = 0; i < timeline_count; ++i) {
    WIRE_TRY(attr, dec.read_varint());
    WIRE_TRY(k, dec.read_varint());
    ProtectionTimeline timeline;
    // Caps the reservation, not the length: a longer timeline still loads, and a false count runs
    // into a failed read instead of a huge allocation.
    timeline.reserve(std::min<uint64_t>(k, kMaxTimelineReserve));
    for (uint64_t j = 0; j < k; ++j) {
      WIRE_TRY(t, dec.read_varint());
      WIRE_TRY(klass, dec.read_varint());
      // Class id 0 stands for no class from t on, so the pair (7, 0) becomes an entry at 7 holding
      // nullopt.
      timeline.push_back(TimelineEntry{t, klass == 0 ? std::nullopt : std::optional<uint64_t>(klass)});
    }
    // A second timeline for the same attribute replaces the first one whole; entries are not
    // merged.
    schema.protection[attr] = std::move(timeline);
  }
  return {};
}

std::expected<KeywordInterner, WireError> decode_interner(std::string_view bytes) {
  Decoder dec(bytes);
  return read_interner(dec);
}

std::expected<SchemaSection, WireError> decode_schema_section(std::string_view bytes) {
  Decoder dec(bytes);
  return read_schema_section(dec);
}

std::expected<SchemaBlob, WireError> decode_schema_blob(std::string_view bytes) {
  if (bytes.size() < 4) return std::unexpected(WireError::truncated());
  uint64_t l1 = load_u32_be(bytes.data());
  // The size test above keeps this subtraction from wrapping below zero.
  if (bytes.size() - 4 < l1) return std::unexpected(WireError::truncated());
  std::string_view schema_bytes = bytes.substr(4, l1);
  std::string_view rest = bytes.substr(4 + l1);
  if (rest.size() < 4) return std::unexpected(WireError::truncated());
  uint64_t l2 = load_u32_be(rest.data());
  if (rest.size() - 4 < l2) return std::unexpected(WireError::truncated());
  // The second length must use up the blob exactly. With 24 bytes and a first length of 10, rest
  // has 10 bytes, so only a second length of 6 is accepted.
  if (rest.size() - 4 > l2) return std::unexpected(WireError::trailing());
  WIRE_TRY(section, decode_schema_section(schema_bytes));
  WIRE_TRY(interner, decode_interner(rest.substr(4)));
  return SchemaBlob{std::move(section.schema), std::move(section.idents), std::move(interner)};
}

}  // namespace velmor::wire
