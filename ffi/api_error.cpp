#include "ffi/api_error.h"

#include <variant>

namespace velmor::ffi {

ApiError ApiError::from_store_error(const store::StoreError& error) {
  return ApiError{error.message(), std::nullopt, ErrorKind::Storage};
}

ApiError ApiError::from_open_direct_store_error(const store::discovery::OpenDirectStoreError& error) {
  return ApiError{store::discovery::message_of(error), std::nullopt, ErrorKind::Storage};
}

}  // namespace velmor::ffi
