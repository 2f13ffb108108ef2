// Readers of datom lists, the byte form in which transaction reports and
// datoms results arrive. Built on the wire primitives: a varint count, then
// per datom varint e, a and tx, an `added` byte and a typed datom value. All
// strings of one list share one string table.
//
// The system only reads this format. Stateless functions; the interner
// passed in is owned by the caller for the duration of the call.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "core/keyword.h"
#include "core/value.h"
#include "core/wire.h"

namespace velmor::wire {

// Tag bytes of datom values; 0x10, 0x20, 0x30, 0x61 and 0x71 are shared with
// Edn values.
inline constexpr uint8_t kTagInstant = 0x40;
inline constexpr uint8_t kTagUuid = 0x50;
inline constexpr uint8_t kTagBytes = 0x81;
inline constexpr uint8_t kTagRef = 0x90;
inline constexpr uint8_t kTagSealed = 0xA6;

// Datoms reserved up front for a list, whatever its count says.
inline constexpr size_t kMaxDatomReserve = 65536;

// Reads one datom value. Keywords are entered with KeywordInterner::insert,
// so one the interner lacks gets its next id.
std::expected<Value, WireError> decode_datom_value(Decoder& dec, KeywordInterner& interner);

// Reads a whole datom list. On failure the list is discarded; keywords
// already entered in `interner` stay entered.
std::expected<std::vector<Datom>, WireError> decode_datoms(std::string_view bytes, KeywordInterner& interner);

}  // namespace velmor::wire
