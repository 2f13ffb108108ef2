// UTF-8 for texts that arrive as bytes (wire strings, sortable Str payloads,
// printed strings, paths shown in messages). The one validator and decoder
// of the system.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmor::utf8 {

// True when `text` is well-formed UTF-8: shortest forms only, no surrogate
// code points, nothing above U+10FFFF.
bool valid(std::string_view text) noexcept;

// One step of decoding at the start of a non-empty `text`: the code point
// and its length in bytes; for an ill-formed start, code_point is -1 and
// length covers the maximal ill-formed subpart (at least one byte), so that
// replacing each such part by U+FFFD follows the Unicode recommendation.
struct Decoded {
  int32_t code_point;
  size_t length;
};
Decoded decode(std::string_view text) noexcept;

// Appends the UTF-8 form of a scalar value (not a surrogate, at most
// U+10FFFF).
void append(char32_t code_point, std::string& out);

// `text` with each maximal ill-formed subpart replaced by U+FFFD.
std::string lossy(std::string_view text);

inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace velmor::utf8
