/*
 * Forwards both directions to the wire codec, translating only its decode error.
 */
#include "ffi/value_codec.h"

#include "core/wire.h"

namespace velmor::ffi {

std::string encode_value(const Edn& value) { return wire::encode_value(value); }

std::expected<Edn, ApiError> decode_value(std::string_view bytes) {
  auto decoded = wire::decode_value(bytes);
  if (!decoded) return std::unexpected(ApiError{decoded.error().message(), std::nullopt, ErrorKind::Decode});
  // `*decoded` is an lvalue, so without the move the Edn would be copied.
  return std::move(*decoded);
}

}  // namespace velmor::ffi
