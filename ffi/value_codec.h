// The wire check every value crossing the binding passes once: encoding
// with the wire codec, and decoding with its failure as an ApiError of kind
// Decode (the wire error's message, no gRPC code).
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/edn.h"
#include "ffi/api_error.h"

namespace velmor::ffi {

// Never fails.
std::string encode_value(const Edn& value);
std::expected<Edn, ApiError> decode_value(std::string_view bytes);

}  // namespace velmor::ffi
