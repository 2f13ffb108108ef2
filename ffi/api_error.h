// ApiError is the error record the API layer hands to the language binding:
// a message, an optional gRPC status code and a kind. The binding raises the
// exception class that the kind names, with the message and the code.
//
// A plain value; any number of threads may read one that nobody changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "store/discovery.h"
#include "store/store_error.h"

namespace velmor::ffi {

// The kind byte of an ApiError; the value is the code the binding sees.
enum class ErrorKind : uint8_t {
  ConnectionFailed = 0,
  Authentication = 1,
  PermissionDenied = 2,
  Protocol = 3,
  Query = 4,
  Transaction = 5,
  Decode = 6,
  Storage = 7,
  FuelExhausted = 8,
  Closed = 9,
};

struct ApiError {
  std::string message;
  std::optional<int32_t> grpc_code;
  ErrorKind kind = ErrorKind::Storage;

  // The StoreError's display text, kind Storage, no gRPC code; nothing else
  // of the StoreError is kept.
  static ApiError from_store_error(const store::StoreError& error);
  // A failed open of direct storage: the refusal message or the
  // StoreError's text, kind Storage, no gRPC code.
  static ApiError from_open_direct_store_error(const store::discovery::OpenDirectStoreError& error);

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

}  // namespace velmor::ffi
