// The sortable encoding of values: a byte form whose plain (unsigned,
// shorter-first) byte order is the total order of Value. Index keys, storage
// segments and seal plaintexts are built from it.
//
// Layout: one tag byte rising with the kind order, then a fixed-width
// big-endian payload, or escaped bytes for Str, Bytes and sealed bodies
// (0x00 written as 0x00 0xFF, the end marked by 0x00 0x00), so every value
// is self-delimiting and a string sorts before its extensions.
//
// Stateless functions; safe to call from any number of threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/big_endian.h"
#include "core/value.h"

namespace velmor {

// Failures of the sortable reader. Messages:
//   Truncated         "truncated sortable value"
//   UnknownTag        "unknown value tag {:#x}"        (byte)
//   InvalidEscape     "invalid escaped bytes"
//   InvalidUtf8       "invalid UTF-8 string"
//   TrailingBytes     "trailing bytes after sortable value"
//   UnknownValueType  "unknown value type tag {:#x}"   (byte)
struct SortableError {
  enum class Code : uint8_t {
    Truncated = 0,
    UnknownTag = 1,
    InvalidEscape = 2,
    InvalidUtf8 = 3,
    TrailingBytes = 4,
    UnknownValueType = 5,
  };
  Code code = Code::Truncated;
  uint8_t byte = 0;  // the offending byte of UnknownTag and UnknownValueType

  SortableError(Code c = Code::Truncated, uint8_t b = 0) : code(c), byte(b) {}

  std::string message() const;
  friend bool operator==(const SortableError&, const SortableError&) = default;
};

namespace sortable {

// Tag bytes, one per kind, rising with the kind order.
inline constexpr uint8_t kTagBool = 0x10;
inline constexpr uint8_t kTagLong = 0x20;
inline constexpr uint8_t kTagDouble = 0x30;
inline constexpr uint8_t kTagInstant = 0x40;
inline constexpr uint8_t kTagUuid = 0x50;
inline constexpr uint8_t kTagKeyword = 0x60;
inline constexpr uint8_t kTagStr = 0x70;
inline constexpr uint8_t kTagBytes = 0x80;
inline constexpr uint8_t kTagRef = 0x90;
inline constexpr uint8_t kTagSealed = 0xA0;

// Appends the encoding of a present value (never Absent) to `out`.
void encode_value(const Value& v, std::string& out);
std::string encode_value(const Value& v);

struct DecodedValue {
  Value value;
  size_t used = 0;  // bytes consumed: tag, fixed parts, escaped bytes with terminator
};
// Decodes one value from the front of `bytes`; bytes may follow it.
std::expected<DecodedValue, SortableError> decode_value(std::string_view bytes);

// Number of bytes the value at the front of `bytes` occupies, checking its
// structure but building nothing (no allocation, no UTF-8 check).
std::expected<size_t, SortableError> skip_value(std::string_view bytes);

// Appends the escaped form of `bytes` with its terminator.
void escape(std::string_view bytes, std::string& out);

struct Unescaped {
  std::string bytes;
  size_t used = 0;  // input bytes consumed, terminator included
};
std::expected<Unescaped, SortableError> unescape(std::string_view bytes);

}  // namespace sortable
}  // namespace velmor
