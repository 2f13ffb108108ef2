/*
 * Connects to a remote peer server and wraps the client as a PeerBackendState, with failures
 * mapped to ApiError.
 */
#include <utility>

#include "client/remote.h"
#include "ffi/operations.h"

namespace velmor::ffi {

asio::awaitable<ApiResult<std::shared_ptr<PeerBackendState>>> connect_remote(ConnectRemoteOptions options) {
  // The trimmed text is only tested for being blank; the channel gets the
  // endpoint exactly as given.
  if (options.endpoint.find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
    co_return std::unexpected(ApiError{std::string(kNoPeerServerMessage), std::nullopt, ErrorKind::ConnectionFailed});
  }
  // Stays empty when the caller gave no TLS options, which differs from settings filled with
  // defaults.
  std::optional<peer::TlsClientSettings> tls;
  if (options.tls) tls = peer::client_tls_config(*options.tls);
  auto client = co_await client::RemoteClient::connect(std::move(options.endpoint), std::move(options.database),
                                                       std::move(options.token), std::move(tls));
  if (!client) co_return std::unexpected(ApiError::from_client_error(std::move(client.error())));
  // Held as the Connection interface, so operations on the state need not know whether the peer is
  // local or remote.
  std::shared_ptr<client::Connection> connection = std::move(*client);
  co_return PeerBackendState::create(std::move(connection));
}

}  // namespace velmor::ffi
