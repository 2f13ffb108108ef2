// Test-only writers of the byte formats the system only reads: datom lists,
// interner sections, schema sections (plain and versioned, with protection
// sections) and schema blobs. Written from the format description alone and
// sharing no code with the decoders in core/, so each checks the other.
//
// WireWriter is also the tool for building malformed and hostile payloads by
// hand: every primitive is public.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/keyword.h"
#include "core/schema.h"
#include "core/value.h"

namespace velmor::testing {

class WireWriter {
 public:
  WireWriter& byte(uint8_t b);
  WireWriter& raw(std::string_view bytes);
  WireWriter& varint(uint64_t n);
  WireWriter& zigzag(int64_t n);
  WireWriter& u32be(uint32_t n);
  WireWriter& u64be(uint64_t n);
  WireWriter& f64(double d);  // the 8 big-endian bytes of the total-order key
  // An interned string: 0, length and bytes the first time, its id after.
  WireWriter& string(std::string_view text);
  WireWriter& keyword_value(const Keyword& k);  // 0x61 and the keyword text
  WireWriter& str_value(std::string_view s);    // 0x71 and the text
  // A typed datom value; keyword ids are turned into texts by `names`.
  WireWriter& datom_value(const Value& v, const KeywordInterner* names);

  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
  std::map<std::string, uint64_t, std::less<>> ids_;
};

// A datom list; keyword values are written as the texts `names` resolves.
std::string encode_datoms(std::span<const Datom> datoms, const KeywordInterner* names = nullptr);

std::string encode_interner_section(std::span<const Keyword> keywords);

struct SchemaSectionSpec {
  // Absent: the plain layout. Present: the versioned layout with this
  // format version; version 2 carries the protection section.
  std::optional<uint64_t> version;
  std::vector<Attribute> attrs;
  std::vector<std::pair<Keyword, uint64_t>> idents;
  std::vector<ProtectionClass> classes;
  std::vector<std::pair<uint64_t, ProtectionTimeline>> timelines;
};
std::string encode_schema_section(const SchemaSectionSpec& desc);

// Frames the two sections with their u32 big-endian lengths.
std::string encode_schema_blob(std::string_view schema_section, std::string_view interner_section);

}  // namespace velmor::testing
