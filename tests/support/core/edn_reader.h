// A small EDN text reader for tests and benchmarks, so queries, patterns and
// data can be written as text. Test-only: the product builds Edn values from
// the wire and from Python objects and has no text reader.
//
// It reads what Edn::display writes: nil, true, false, longs, doubles
// (including NaN, inf, -inf and exponent forms such as 1e16), strings with
// the printer's escapes (\" \\ \0 \t \r \n \u{hex}), keywords, symbols,
// lists, vectors, maps (commas are whitespace), sets and tagged values
// (#inst 5, #uuid "...", #velmor/redacted {...}); ";" starts a comment that
// runs to the end of the line. Tagged literals stay Tagged Edn values (tag
// text and value), which is what the conversions to native values expect.
// Maps and sets are sorted like every other producer's. Nesting deeper
// than kMaxEdnDepth is refused.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/edn.h"

namespace velmor::testing {

// Exactly one value, surrounded by nothing but whitespace and comments.
std::expected<Edn, std::string> read_edn(std::string_view text);

// read_edn for test code: throws std::invalid_argument with the message.
Edn edn(std::string_view text);

}  // namespace velmor::testing
