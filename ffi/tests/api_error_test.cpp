#include "ffi/api_error.h"

#include <gtest/gtest.h>

namespace velmor::ffi {
namespace {

TEST(ApiErrorTest, error_kinds_have_their_codes_in_order) {
  const ErrorKind kinds[] = {ErrorKind::ConnectionFailed, ErrorKind::Authentication, ErrorKind::PermissionDenied,
                             ErrorKind::Protocol,         ErrorKind::Query,          ErrorKind::Transaction,
                             ErrorKind::Decode,           ErrorKind::Storage,        ErrorKind::FuelExhausted,
                             ErrorKind::Closed};
  for (size_t i = 0; i < std::size(kinds); ++i) EXPECT_EQ(static_cast<size_t>(kinds[i]), i);
}

TEST(ApiErrorTest, store_errors_and_refusals_become_storage_errors_without_a_grpc_code) {
  store::StoreError invalid = store::StoreError::InvalidRootName{"a\"b"};
  EXPECT_EQ(ApiError::from_store_error(invalid), (ApiError{"invalid root name \"a\\\"b\"", std::nullopt, ErrorKind::Storage}));
  EXPECT_EQ(ApiError::from_open_direct_store_error(invalid), ApiError::from_store_error(invalid));
  store::discovery::Refusal memory{std::string(store::discovery::kMemoryMessage)};
  EXPECT_EQ(ApiError::from_open_direct_store_error(memory),
            (ApiError{"memory storage is confined to the transactor process", std::nullopt, ErrorKind::Storage}));
}

}  // namespace
}  // namespace velmor::ffi
