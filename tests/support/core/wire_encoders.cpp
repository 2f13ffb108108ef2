/*
 * Serialises datoms, keywords and schemas to bytes by appending to the buffer of a WireWriter,
 * whose methods return the writer so that chained calls read in output order. Strings pass through
 * a table held by the writer, so a repeated text shrinks to a number. The encode functions each
 * start a fresh writer, and with it an empty table, and put a count or length before
 * variable-sized parts.
 */
#include "tests/support/core/wire_encoders.h"

#include <bit>
#include <cstdlib>

namespace velmor::testing {

WireWriter& WireWriter::byte(uint8_t b) {
  out_.push_back(static_cast<char>(b));
  return *this;
}

WireWriter& WireWriter::raw(std::string_view bytes) {
  out_.append(bytes);
  return *this;
}

// Writes seven bits at a time, lowest first, with the high bit set on every byte but the last: 300
// becomes 0xAC 0x02. The do loop makes zero still produce one byte.
WireWriter& WireWriter::varint(uint64_t n) {
  do {
    uint8_t low = n & 0x7f;
    n >>= 7;
    byte(n ? (low | 0x80) : low);
  } while (n);
  return *this;
}

// Maps 0, -1, 1, -2 to 0, 1, 2, 3, so small negative numbers stay short. Working on the unsigned
// form keeps the shift defined for the lowest int64_t.
WireWriter& WireWriter::zigzag(int64_t n) {
  uint64_t u = static_cast<uint64_t>(n);
  return varint(n < 0 ? ~(u << 1) : (u << 1));
}

WireWriter& WireWriter::u32be(uint32_t n) {
  for (int shift = 24; shift >= 0; shift -= 8) byte(static_cast<uint8_t>(n >> shift));
  return *this;
}

WireWriter& WireWriter::u64be(uint64_t n) {
  for (int shift = 56; shift >= 0; shift -= 8) byte(static_cast<uint8_t>(n >> shift));
  return *this;
}

// Makes unsigned byte order follow numeric order: positives get the sign bit set, negatives have
// all bits flipped. 1.0 starts 0xBFF0 and -1.0 starts 0x400F, so -1.0 sorts first.
WireWriter& WireWriter::f64(double d) {
  uint64_t bits = std::bit_cast<uint64_t>(d);
  bool negative = bits >> 63;
  return u64be(negative ? ~bits : bits ^ (uint64_t{1} << 63));
}

// Ids start at 1 because 0 announces a new text. Writing "ab" first gives 0, 2, then the two
// bytes; writing it again gives just 1.
WireWriter& WireWriter::string(std::string_view text) {
  if (auto it = ids_.find(text); it != ids_.end()) return varint(it->second);
  uint64_t id = ids_.size() + 1;
  ids_.emplace(std::string(text), id);
  varint(0);
  varint(text.size());
  return raw(text);
}

// Shares the string table with str_value, so the keyword a/b and the string "a/b" use one id and
// differ only in the tag byte.
WireWriter& WireWriter::keyword_value(const Keyword& k) {
  byte(0x61);
  return string(k.ns ? *k.ns + "/" + k.name : k.name);
}

WireWriter& WireWriter::str_value(std::string_view s) {
  byte(0x71);
  return string(s);
}

// Writes a tag byte, then the payload. names is needed only for keywords, and a null one aborts on
// the first keyword.
WireWriter& WireWriter::datom_value(const Value& v, const KeywordInterner* names) {
  switch (v.kind()) {
    case ValueKind::Bool:
      return byte(0x10).byte(v.as_bool() ? 1 : 0);
    case ValueKind::Long:
      return byte(0x20).zigzag(v.as_long());
    case ValueKind::Double:
      return byte(0x30).f64(v.as_double());
    case ValueKind::Instant:
      return byte(0x40).zigzag(v.as_long());
    case ValueKind::Uuid:
      return byte(0x50).u64be(v.as_uuid().hi).u64be(v.as_uuid().lo);
    case ValueKind::Keyword: {
      std::optional<Keyword> k = names ? names->resolve(v.as_keyword()) : std::nullopt;
      if (!k) std::abort();  // a test bug: every keyword id must have a name
      return keyword_value(*k);
    }
    case ValueKind::Str:
      return str_value(v.as_bytes_view());
    case ValueKind::Bytes:
      // Unlike Str, Bytes bypass the string table and are written in full each time.
      return byte(0x81).varint(v.as_bytes_view().size()).raw(v.as_bytes_view());
    case ValueKind::Ref:
      return byte(0x90).varint(v.as_ref());
    case ValueKind::Sealed: {
      const Sealed& s = v.as_sealed();
      byte(0xA6).u64be(s.klass).u32be(s.epoch).byte(static_cast<uint8_t>(s.vtype));
      return varint(s.body.size()).raw(s.body.view());
    }
    case ValueKind::Absent:
      break;
  }
  std::abort();  // Absent never goes on the wire
}

std::string encode_datoms(std::span<const Datom> datoms, const KeywordInterner* names) {
  WireWriter w;
  w.varint(datoms.size());
  for (const Datom& d : datoms) {
    w.varint(d.e).varint(d.a).varint(d.tx).byte(d.added ? 1 : 0);
    w.datom_value(d.v, names);
  }
  return w.take();
}

std::string encode_interner_section(std::span<const Keyword> keywords) {
  WireWriter w;
  w.varint(keywords.size());
  for (const Keyword& k : keywords) w.keyword_value(k);
  return w.take();
}

std::string encode_schema_section(const SchemaSectionSpec& desc) {
  WireWriter w;
  // The all-ones number stands where the attribute count would otherwise be, which marks a
  // versioned section; without a version the count comes first.
  if (desc.version) w.varint(~uint64_t{0}).varint(*desc.version);
  w.varint(desc.attrs.size());
  for (const Attribute& a : desc.attrs) {
    uint8_t unique = !a.unique ? 0 : *a.unique == Unique::Identity ? 1 : 2;
    // One bit per property: a component without history gives 1 | 4 = 5.
    uint8_t flags = (a.is_component ? 1 : 0) | (a.indexed ? 2 : 0) | (a.no_history ? 4 : 0);
    w.varint(a.id).byte(static_cast<uint8_t>(a.value_type)).byte(static_cast<uint8_t>(a.cardinality));
    w.byte(unique).byte(flags);
  }
  w.varint(desc.idents.size());
  for (const auto& [k, id] : desc.idents) w.keyword_value(k).varint(id);
  // An empty version compares unequal to 2, so unversioned sections end after the idents.
  if (desc.version == 2) {
    w.varint(desc.classes.size());
    for (const ProtectionClass& c : desc.classes) {
      w.varint(c.id).str_value(c.key_id).byte(static_cast<uint8_t>(c.algorithm)).byte(static_cast<uint8_t>(c.scope));
      w.varint(c.padding.value_or(0)).byte(static_cast<uint8_t>(c.on_missing_key));
      w.byte(static_cast<uint8_t>(c.legacy_plaintext)).varint(c.current_epoch);
    }
    w.varint(desc.timelines.size());
    for (const auto& [attr, timeline] : desc.timelines) {
      w.varint(attr).varint(timeline.size());
      // A missing class is written as 0, the same bytes as a class id of 0.
      for (const TimelineEntry& e : timeline) w.varint(e.t).varint(e.klass.value_or(0));
    }
  }
  return w.take();
}

// Lengths are fixed four-byte fields, so each section must stay below 4 GiB.
std::string encode_schema_blob(std::string_view schema_section, std::string_view interner_section) {
  WireWriter w;
  w.u32be(static_cast<uint32_t>(schema_section.size())).raw(schema_section);
  w.u32be(static_cast<uint32_t>(interner_section.size())).raw(interner_section);
  return w.take();
}

}  // namespace velmor::testing
