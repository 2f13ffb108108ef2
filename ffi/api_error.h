// ApiError is the error record the API layer hands to the language binding:
// a message, an optional gRPC status code and a kind. The binding raises the
// exception class that the kind names, with the message and the code.
//
// Every failure of the layers below maps here by the rules in this file:
// a ClientError or PeerError by its code byte, a gRPC status by its code
// (the code is kept in grpc_code whatever kind it maps to), storage and
// segment-cache failures as Storage. The conversions never fail and take no
// lock.
//
// A plain value; any number of threads may read one that nobody changes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "client/client_error.h"
#include "peer/peer_error.h"
#include "store/storage_connection.h"
#include "protocol/status.h"
#include "store/discovery.h"
#include "store/segment_cache.h"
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

// The class of the binding's error module that each kind names, by code.
inline constexpr std::array<std::string_view, 10> kErrorClassNames = {
    "ConnectionFailedError", "AuthenticationError", "PermissionDeniedError", "ProtocolError",
    "QueryError",            "TransactionError",    "DecodeError",           "StorageError",
    "FuelExhaustedError",    "ClosedError",
};

inline std::string_view error_class_name(ErrorKind kind) { return kErrorClassNames[static_cast<uint8_t>(kind)]; }

// Texts the API layer builds into errors itself.
inline constexpr std::string_view kPeerClosedMessage = "peer is closed";
inline constexpr std::string_view kNoEndpointMessage = "at least one transactor endpoint is required";
inline constexpr std::string_view kNoPeerServerMessage = "a peer-server endpoint is required";
inline constexpr std::string_view kTxDataNotVectorMessage = "transaction data must be a vector of forms";
inline constexpr std::string_view kFuelExhaustedMessage = "query fuel exhausted";

// The kind a gRPC status code maps to: 3 to 16 by table, everything else
// (OK, CANCELLED, UNKNOWN and codes outside the standard) Protocol.
ErrorKind kind_of_status_code(int32_t code) noexcept;

struct ApiError {
  std::string message;
  std::optional<int32_t> grpc_code;
  ErrorKind kind = ErrorKind::Storage;

  static ApiError closed() { return {std::string(kPeerClosedMessage), std::nullopt, ErrorKind::Closed}; }

  // A status by its code, with the status text and the code kept.
  static ApiError from_status(protocol::Status status);
  // The mapping of a client failure by its code byte (peer range included).
  static ApiError from_client_error(client::ClientError error);
  // The same mapping for a failure of the peer link.
  static ApiError from_peer_error(peer::PeerError error);
  // The StoreError's display text, kind Storage, no gRPC code; nothing else
  // of the StoreError is kept.
  static ApiError from_store_error(const store::StoreError& error);
  // A failed open of direct storage: the refusal message or the
  // StoreError's text, kind Storage, no gRPC code.
  static ApiError from_open_direct_store_error(const store::discovery::OpenDirectStoreError& error);
  // A segment cache that cannot be opened: the I/O error's text, Storage.
  static ApiError from_storage_error(const store::CacheIoError& error);

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

// The name of a discovered storage backend: "memory", "filesystem",
// "postgres", "turso" or "s3"; a description without a backend is Storage
// "transactor returned no direct-storage backend".
std::expected<std::string_view, ApiError> storage_backend_name(const store::StorageConnection::Backend& backend);

}  // namespace velmor::ffi
