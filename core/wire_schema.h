// Readers of the snapshot's schema and keyword numbering:
//  - the interner section: a varint count of wire keywords, numbered 0, 1,
//    2, ... in order;
//  - the schema section, plain (attribute count first) or versioned (the
//    marker 2^64 - 1, a format version 0..2, then the same fields, with the
//    protection section after the idents in version 2);
//  - the schema blob: a u32 big-endian length and a schema section, then a
//    u32 length and an interner section, filling the blob exactly.
//
// The system only reads these formats. Stateless functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "core/keyword.h"
#include "core/schema.h"
#include "core/wire.h"

namespace velmor::wire {

// The marker that opens a versioned schema section, and the newest format.
inline constexpr uint64_t kSchemaVersionMarker = ~uint64_t{0};
inline constexpr uint64_t kSchemaFormatVersion = 2;
// Timeline entries reserved up front, whatever the entry count says.
inline constexpr size_t kMaxTimelineReserve = 1024;

// A new interner with a new, empty local table; keywords carry the ids 0,
// 1, 2, ... in section order (a repeat keeps its first id).
std::expected<KeywordInterner, WireError> decode_interner(std::string_view bytes);

struct SchemaSection {
  Schema schema;
  Idents idents;
};
// Idents and class key ids hold their own copies of texts; a section whose
// copies would exceed the decoder's allowance (eight times its size plus
// 1 MiB) is refused with LengthOutOfRange rather than multiplying memory.
std::expected<SchemaSection, WireError> decode_schema_section(std::string_view bytes);

// Reads a protection section into `schema`'s classes and protection maps.
std::expected<void, WireError> decode_protection_section(Decoder& dec, Schema& schema);

struct SchemaBlob {
  Schema schema;
  Idents idents;
  KeywordInterner interner;
};
std::expected<SchemaBlob, WireError> decode_schema_blob(std::string_view bytes);

}  // namespace velmor::wire
