/*
 * Flattens the error types of the lower layers into ApiError, picking a kind for each and keeping
 * only its text. Client errors that wrap a peer error are passed on to the peer mapping, and both
 * mappings send gRPC statuses through from_status, so a failure gets the same kind by either
 * route. Only from_status fills in grpc_code. Storage errors skip the variant dispatch and become
 * Storage directly.
 */
#include "ffi/api_error.h"

#include <type_traits>
#include <utility>
#include <variant>

namespace velmor::ffi {

namespace {

// Codes 3 (INVALID_ARGUMENT) to 16 (UNAUTHENTICATED).
constexpr std::array<ErrorKind, 14> kStatusKinds = {
    ErrorKind::Query,             // 3 INVALID_ARGUMENT
    ErrorKind::ConnectionFailed,  // 4 DEADLINE_EXCEEDED
    ErrorKind::Protocol,          // 5 NOT_FOUND
    ErrorKind::Protocol,          // 6 ALREADY_EXISTS
    ErrorKind::PermissionDenied,  // 7 PERMISSION_DENIED
    ErrorKind::FuelExhausted,     // 8 RESOURCE_EXHAUSTED
    ErrorKind::Transaction,       // 9 FAILED_PRECONDITION
    ErrorKind::Transaction,       // 10 ABORTED
    ErrorKind::Protocol,          // 11 OUT_OF_RANGE
    ErrorKind::Protocol,          // 12 UNIMPLEMENTED
    ErrorKind::Protocol,          // 13 INTERNAL
    ErrorKind::ConnectionFailed,  // 14 UNAVAILABLE
    ErrorKind::Protocol,          // 15 DATA_LOSS
    ErrorKind::Authentication,    // 16 UNAUTHENTICATED
};

// Builds the errors that have no gRPC status behind them, so the code stays empty.
ApiError plain(std::string message, ErrorKind kind) { return ApiError{std::move(message), std::nullopt, kind}; }

}  // namespace

ErrorKind kind_of_status_code(int32_t code) noexcept {
  // The range test must come before the subtraction, which would otherwise index outside the
  // table. Code 8 reads entry 5, FuelExhausted; codes 2 and 17 give Protocol.
  if (code < 3 || code > 16) return ErrorKind::Protocol;
  return kStatusKinds[static_cast<size_t>(code - 3)];
}

ApiError ApiError::from_status(protocol::Status status) {
  // The original code is kept beside the kind because several codes share one: 4 and 14 both
  // become ConnectionFailed.
  int32_t code = status.code;
  return ApiError{peer::status_text(status), code, kind_of_status_code(code)};
}

ApiError ApiError::from_peer_error(peer::PeerError error) {
  using P = peer::PeerError;
  // The visitor takes each alternative by mutable reference, so text can be moved out of the
  // by-value parameter instead of copied.
  return std::visit(
      [&](auto& e) -> ApiError {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, P::Snapshot>) {
          return plain(e.error.message(), ErrorKind::Storage);
        } else if constexpr (std::is_same_v<T, P::Transport>) {
          // The kind's description alone; the cause stays out of the text.
          return plain(std::string(peer::transport_kind_text(e.kind)), ErrorKind::ConnectionFailed);
        } else if constexpr (std::is_same_v<T, P::Status>) {
          return from_status(std::move(e.status));
        } else if constexpr (std::is_same_v<T, P::Wire>) {
          return plain(e.error.message(), ErrorKind::Decode);
        } else if constexpr (std::is_same_v<T, P::Protocol>) {
          // The carried text without the "protocol error: " prefix.
          return plain(std::move(e.text), ErrorKind::Protocol);
        } else if constexpr (std::is_same_v<T, P::Closed>) {
          return plain(std::string(P::Closed::kMessage), ErrorKind::Closed);
        } else {
          // TxForm, CannotSeal, Protect.
          return plain(error.message(), ErrorKind::Transaction);
        }
      },
      error.variant());
}

ApiError ApiError::from_client_error(client::ClientError error) {
  using C = client::ClientError;
  return std::visit(
      [&](auto& e) -> ApiError {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, C::Peer>) {
          // Delegated whole, so a status nested in a peer error still keeps its gRPC code.
          return from_peer_error(std::move(e.error));
        } else if constexpr (std::is_same_v<T, C::Query>) {
          // Running out of fuel gets its own kind and a fixed text, so the binding can raise a
          // different class for it than for other query errors.
          if (e.error.kind() == QueryError::Kind::FuelExhausted) {
            return plain(std::string(kFuelExhaustedMessage), ErrorKind::FuelExhausted);
          }
          return plain(e.error.message(), ErrorKind::Query);
        } else if constexpr (std::is_same_v<T, C::Status>) {
          return from_status(std::move(e.status));
        } else if constexpr (std::is_same_v<T, C::Transport>) {
          return plain(std::string(peer::transport_kind_text(e.kind)), ErrorKind::ConnectionFailed);
        } else if constexpr (std::is_same_v<T, C::Wire>) {
          return plain(e.error.message(), ErrorKind::Decode);
        } else if constexpr (std::is_same_v<T, C::Invalid>) {
          return plain(std::move(e.message), ErrorKind::Decode);
        } else {
          // Takes every alternative not named above, and compiles only if each has a message
          // member.
          return plain(std::move(e.message), ErrorKind::Protocol);
        }
      },
      error.variant());
}

ApiError ApiError::from_store_error(const store::StoreError& error) { return plain(error.message(), ErrorKind::Storage); }

ApiError ApiError::from_open_direct_store_error(const store::discovery::OpenDirectStoreError& error) {
  return plain(store::discovery::message_of(error), ErrorKind::Storage);
}

ApiError ApiError::from_storage_error(const store::CacheIoError& error) {
  return plain(error.message(), ErrorKind::Storage);
}

std::expected<std::string_view, ApiError> storage_backend_name(const store::StorageConnection::Backend& backend) {
  // The cases are positions in Backend's list of alternatives, so reordering that list would
  // change the names given out. The returned views point at string literals and stay valid.
  switch (backend.index()) {
    case 1: return "memory";
    case 2: return "filesystem";
    case 3: return "postgres";
    case 4: return "turso";
    case 5: return "s3";
    default:
      return std::unexpected(plain(std::string(store::discovery::kNoBackendMessage), ErrorKind::Storage));
  }
}

}  // namespace velmor::ffi
