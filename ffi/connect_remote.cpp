#include "ffi/operations.h"

namespace velmor::ffi {

// The remote client is not linked into this build yet: a blank endpoint is
// refused as the remote connect refuses it, anything else fails to connect.
asio::awaitable<ApiResult<std::shared_ptr<PeerBackendState>>> connect_remote(ConnectRemoteOptions options) {
  if (options.endpoint.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
    co_return std::unexpected(ApiError{std::string(kNoPeerServerMessage), std::nullopt, ErrorKind::ConnectionFailed});
  }
  co_return std::unexpected(ApiError{"transport error", std::nullopt, ErrorKind::ConnectionFailed});
}

}  // namespace velmor::ffi
