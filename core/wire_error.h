// WireError: the failures of the wire codec (EDN values, datom lists,
// interner and schema sections, schema blobs). A plain value; messages:
//   Truncated           "truncated wire payload"
//   UnknownTag          "unknown wire tag {:#x}"                 (number: the byte)
//   InvalidInternRef    "invalid intern reference {}"            (number: the id)
//   InvalidUtf8         "invalid UTF-8 string"
//   KeywordNotInterned  "keyword id {} is not interned"          (number: the id)
//   LengthOutOfRange    "wire length out of range"
//   TrailingBytes       "trailing bytes after wire payload"
//   InvalidField        "invalid wire field: {}"                 (field: fixed name)
//   SchemaTooNew        "schema format {} is newer than this build understands;
//                        upgrade Velmor to read this database"  (number: version)
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace velmor {

struct WireError {
  enum class Code : uint8_t {
    Truncated = 0,
    UnknownTag = 1,
    InvalidInternRef = 2,
    InvalidUtf8 = 3,
    KeywordNotInterned = 4,
    LengthOutOfRange = 5,
    TrailingBytes = 6,
    InvalidField = 7,
    SchemaTooNew = 8,
  };
  Code code = Code::Truncated;
  uint64_t number = 0;     // tag byte, intern id, keyword id or format version
  std::string_view field;  // InvalidField: one of the fixed field names (static text)

  WireError(Code c = Code::Truncated, uint64_t n = 0, std::string_view f = {}) : code(c), number(n), field(f) {}

  std::string message() const;
  friend bool operator==(const WireError&, const WireError&) = default;

  static WireError truncated() { return {Code::Truncated}; }
  static WireError out_of_range() { return {Code::LengthOutOfRange}; }
  static WireError trailing() { return {Code::TrailingBytes}; }
  static WireError invalid_field(std::string_view name) { return {Code::InvalidField, 0, name}; }
};

namespace wire {

// Field names of WireError::InvalidField.
inline constexpr std::string_view kFieldValueType = "value type";
inline constexpr std::string_view kFieldCardinality = "cardinality";
inline constexpr std::string_view kFieldUnique = "unique";
inline constexpr std::string_view kFieldIdentKeyword = "ident keyword";
inline constexpr std::string_view kFieldInternerKeyword = "interner keyword";
inline constexpr std::string_view kFieldClassKey = "protection class key";
inline constexpr std::string_view kFieldAlgorithm = "protection algorithm";
inline constexpr std::string_view kFieldScope = "protection scope";
inline constexpr std::string_view kFieldOnMissingKey = "on-missing-key policy";
inline constexpr std::string_view kFieldLegacyPlaintext = "legacy-plaintext policy";

}  // namespace wire
}  // namespace velmor
