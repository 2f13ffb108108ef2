// UTF-8 validation for texts that arrive as bytes (wire strings, sortable
// Str payloads). The one validator of the system.
#pragma once

#include <string_view>

namespace velmor::utf8 {

// True when `text` is well-formed UTF-8: shortest forms only, no surrogate
// code points, nothing above U+10FFFF.
bool valid(std::string_view text) noexcept;

}  // namespace velmor::utf8
