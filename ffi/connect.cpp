#include "ffi/operations.h"

namespace velmor::ffi {

// Connecting needs the peer start, storage discovery and the remote client;
// until those are linked in, every connect fails as unreachable.
asio::awaitable<ApiResult<std::shared_ptr<PeerBackendState>>> connect_local(ConnectLocalOptions options) {
  if (options.endpoints.empty()) {
    co_return std::unexpected(ApiError{std::string(kNoEndpointMessage), std::nullopt, ErrorKind::ConnectionFailed});
  }
  co_return std::unexpected(ApiError{"transport error", std::nullopt, ErrorKind::ConnectionFailed});
}

asio::awaitable<ApiResult<std::shared_ptr<PeerBackendState>>> connect_remote(ConnectRemoteOptions options) {
  if (options.endpoint.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
    co_return std::unexpected(ApiError{std::string(kNoPeerServerMessage), std::nullopt, ErrorKind::ConnectionFailed});
  }
  co_return std::unexpected(ApiError{"transport error", std::nullopt, ErrorKind::ConnectionFailed});
}

asio::awaitable<ApiResult<std::string_view>> discover_storage_backend(DiscoverOptions) {
  co_return std::unexpected(ApiError{"no transactor endpoint accepted storage discovery", std::nullopt,
                                     ErrorKind::ConnectionFailed});
}

}  // namespace velmor::ffi
