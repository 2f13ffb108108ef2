/*
 * Pins how errors from the store, peer, client and query layers turn into an ApiError: its
 * message, its optional gRPC code and its kind. Most checks compare whole ApiError values, so a
 * change of wording fails just as a change of kind does. The numeric order of the kinds, the names
 * of the storage backends and the error class names are pinned as well.
 */
#include "ffi/api_error.h"

#include <gtest/gtest.h>

namespace velmor::ffi {
namespace {

// The array position is the expected number, so ConnectionFailed must be 0 and Closed must be 9.
// Inserting a kind in the middle of the enum shifts the later ones and fails here.
TEST(ApiErrorTest, error_kinds_have_their_codes_in_order) {
  const ErrorKind kinds[] = {ErrorKind::ConnectionFailed, ErrorKind::Authentication, ErrorKind::PermissionDenied,
                             ErrorKind::Protocol,         ErrorKind::Query,          ErrorKind::Transaction,
                             ErrorKind::Decode,           ErrorKind::Storage,        ErrorKind::FuelExhausted,
                             ErrorKind::Closed};
  for (size_t i = 0; i < std::size(kinds); ++i) EXPECT_EQ(static_cast<size_t>(kinds[i]), i);
}

TEST(ApiErrorTest, store_errors_and_refusals_become_storage_errors_without_a_grpc_code) {
  // The name holds a quote character, which has to come out escaped in the message.
  store::StoreError invalid = store::StoreError::InvalidRootName{"a\"b"};
  EXPECT_EQ(ApiError::from_store_error(invalid), (ApiError{"invalid root name \"a\\\"b\"", std::nullopt, ErrorKind::Storage}));
  // Opening a direct store can fail with a store error or with a Refusal. The first must give the
  // same result as from_store_error, the second keeps its text and becomes a Storage error too.
  EXPECT_EQ(ApiError::from_open_direct_store_error(invalid), ApiError::from_store_error(invalid));
  store::discovery::Refusal memory{std::string(store::discovery::kMemoryMessage)};
  EXPECT_EQ(ApiError::from_open_direct_store_error(memory),
            (ApiError{"memory storage is confined to the transactor process", std::nullopt, ErrorKind::Storage}));
}

}  // namespace
}  // namespace velmor::ffi

namespace velmor::ffi {
namespace {

using client::ClientError;
using peer::PeerError;

// Shortens the expected values below; the arguments follow the field order of ApiError.
ApiError api(std::string message, std::optional<int32_t> code, ErrorKind kind) {
  return ApiError{std::move(message), code, kind};
}

TEST(ApiErrorTest, status_codes_map_to_kinds_and_keep_their_code) {
  // Indexed by gRPC status code, 0 to 16: for example 3 gives Query, 7 PermissionDenied, 9 and 10
  // Transaction, 16 Authentication. Codes without a kind of their own, even 0, fall to Protocol.
  const ErrorKind expected[] = {
      ErrorKind::Protocol,         ErrorKind::Protocol,      ErrorKind::Protocol,       ErrorKind::Query,
      ErrorKind::ConnectionFailed, ErrorKind::Protocol,      ErrorKind::Protocol,       ErrorKind::PermissionDenied,
      ErrorKind::FuelExhausted,    ErrorKind::Transaction,   ErrorKind::Transaction,    ErrorKind::Protocol,
      ErrorKind::Protocol,         ErrorKind::Protocol,      ErrorKind::ConnectionFailed, ErrorKind::Protocol,
      ErrorKind::Authentication,
  };
  for (int32_t code = 0; code <= 16; ++code) {
    ApiError e = ApiError::from_client_error(ClientError::status(protocol::Status{code, "m", std::nullopt}));
    EXPECT_EQ(e.kind, expected[code]) << code;
    EXPECT_EQ(e.grpc_code, code);
  }
  // Values on both sides of the known range, and one far outside it, fall back to Protocol, yet
  // the error still reports the raw number it was given.
  for (int32_t code : {-1, 17, 1000}) {
    EXPECT_EQ(kind_of_status_code(code), ErrorKind::Protocol);
    EXPECT_EQ(ApiError::from_status(protocol::Status{code, "", std::nullopt}).grpc_code, code);
  }
}

TEST(ApiErrorTest, status_text_quotes_the_message_and_keeps_code) {
  EXPECT_EQ(ApiError::from_client_error(ClientError::status(protocol::Status{14, "down", std::nullopt})),
            api("code: 'The service is currently unavailable', message: \"down\"", 14, ErrorKind::ConnectionFailed));
  // With an empty message the text ends after the code's description, with no message part at all.
  EXPECT_EQ(ApiError::from_client_error(ClientError::status(protocol::Status{8, "", std::nullopt})),
            api("code: 'Some resource has been exhausted'", 8, ErrorKind::FuelExhausted));
  // A transactor status arrives inside the peer range and maps the same way.
  EXPECT_EQ(ApiError::from_client_error(ClientError::peer(PeerError::status(protocol::Status{7, "no", std::nullopt}))),
            api("code: 'The caller does not have permission to execute the specified operation', message: \"no\"", 7,
                ErrorKind::PermissionDenied));
}

TEST(ApiErrorTest, client_and_peer_variants_map_by_code) {
  struct Case {
    ClientError error;
    ApiError expected;
  };
  // Each case pairs an error with its full expected translation. None of them carries a gRPC
  // status, so each expects an empty code.
  std::vector<Case> cases;
  // The detail given to a transport error must not reach the caller: only the fixed text remains.
  // The InvalidUri case below drops its detail in the same way.
  cases.push_back({ClientError::peer(PeerError::transport("secret detail")),
                   api("transport error", std::nullopt, ErrorKind::ConnectionFailed)});
  cases.push_back({ClientError::peer(PeerError::protocol("subscription ended before handshake")),
                   api("subscription ended before handshake", std::nullopt, ErrorKind::Protocol)});
  cases.push_back({ClientError::peer(PeerError::closed()), api("connection closed", std::nullopt, ErrorKind::Closed)});
  cases.push_back({ClientError::peer(PeerError::wire(WireError::truncated())),
                   api("truncated wire payload", std::nullopt, ErrorKind::Decode)});
  // The 5 is a protection class and shows up only in the text; it must not be taken for a status
  // code.
  cases.push_back({ClientError::peer(PeerError::cannot_seal(5)),
                   api("cannot seal for protection class 5: this peer holds no key for it", std::nullopt,
                       ErrorKind::Transaction)});
  cases.push_back({ClientError::peer(PeerError::snapshot(peer::SnapshotError::NoMetadataRoot{"db"})),
                   api("published snapshot for database db has no metadata root", std::nullopt, ErrorKind::Storage)});
  // Running out of fuel has its own kind, so callers can tell it from a faulty query, which the
  // next case maps to Query.
  cases.push_back({ClientError::query(QueryError::fuel_exhausted()),
                   api("query fuel exhausted", std::nullopt, ErrorKind::FuelExhausted)});
  // The expected text comes from QueryError itself, so this case checks that the message passes
  // through unchanged without fixing its wording.
  cases.push_back({ClientError::query(QueryError::parse("bad query")),
                   api(QueryError::parse("bad query").message(), std::nullopt, ErrorKind::Query)});
  cases.push_back({ClientError::transport(PeerError::TransportKind::InvalidUri, "detail"),
                   api("invalid URI", std::nullopt, ErrorKind::ConnectionFailed)});
  cases.push_back({ClientError::wire(WireError::trailing()),
                   api("trailing bytes after wire payload", std::nullopt, ErrorKind::Decode)});
  cases.push_back({ClientError::invalid("bad lookup ref"), api("bad lookup ref", std::nullopt, ErrorKind::Decode)});
  cases.push_back({ClientError::protocol("bad endpoint: invalid URI"),
                   api("bad endpoint: invalid URI", std::nullopt, ErrorKind::Protocol)});
  for (auto& c : cases) {
    // Taken before the error is moved into the conversion, so that a failure can still name its
    // case.
    std::string what = c.error.message();
    EXPECT_EQ(ApiError::from_client_error(std::move(c.error)), c.expected) << what;
  }
}

TEST(ApiErrorTest, storage_names_and_cache_errors) {
  EXPECT_EQ(*storage_backend_name(store::MemoryStorage{}), "memory");
  EXPECT_EQ(*storage_backend_name(store::FilesystemStorage{"/d"}), "filesystem");
  // The name depends on the type of storage alone; nothing of the connection string, password
  // included, appears in it.
  EXPECT_EQ(*storage_backend_name(store::PostgreSqlStorage{"postgres://u:secret@h/db"}), "postgres");
  EXPECT_EQ(*storage_backend_name(store::TursoStorage{}), "turso");
  EXPECT_EQ(*storage_backend_name(store::S3Storage{}), "s3");
  // An empty description is an error and not a name, so a transactor that reports no backend is
  // told apart from a known one.
  EXPECT_EQ(storage_backend_name(std::monostate{}).error(),
            api("transactor returned no direct-storage backend", std::nullopt, ErrorKind::Storage));
  auto cache = store::CacheIoError::with_message(store::CacheIoError::Kind::InvalidInput,
                                                 "memory cache exceeds total capacity");
  // A cache error keeps its own message and is filed under Storage, like a store error.
  EXPECT_EQ(ApiError::from_storage_error(cache), api(cache.message(), std::nullopt, ErrorKind::Storage));
}

// Samples three kinds, among them the first and the last, whose class name is the kind's name
// followed by Error.
TEST(ApiErrorTest, class_names_follow_the_kind_codes) {
  EXPECT_EQ(error_class_name(ErrorKind::ConnectionFailed), "ConnectionFailedError");
  EXPECT_EQ(error_class_name(ErrorKind::Decode), "DecodeError");
  EXPECT_EQ(error_class_name(ErrorKind::Closed), "ClosedError");
}

}  // namespace
}  // namespace velmor::ffi
