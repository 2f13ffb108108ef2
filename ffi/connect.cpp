/*
 * Starts a peer and wraps it as a PeerBackendState, or only asks which storage backend lies behind
 * a database. Starting goes in a fixed order: build the config, discover and attach a store if
 * direct storage is wanted, start the peer, wrap it. The first step that fails ends the coroutine
 * with its error turned into an ApiError.
 */
#include <utility>

#include "client/local_client.h"
#include "ffi/operations.h"
#include "peer/discovery.h"
#include "peer/start.h"
#include "store/discovery.h"

namespace velmor::ffi {

namespace {

// A wrapped peer error keeps the kind and code that from_peer_error gives it. The other cases
// carry no gRPC code, and whatever is not NoBackend counts as a failed connection.
ApiError from_discovery_error(peer::DiscoveryError error) {
  using D = peer::DiscoveryError;
  if (auto* p = std::get_if<D::Peer>(&error.variant())) return ApiError::from_peer_error(std::move(p->error));
  if (error.is<D::NoBackend>()) return ApiError{error.message(), std::nullopt, ErrorKind::Storage};
  return ApiError{error.message(), std::nullopt, ErrorKind::ConnectionFailed};
}

}  // namespace

asio::awaitable<ApiResult<std::shared_ptr<PeerBackendState>>> connect_local(ConnectLocalOptions options) {
  if (options.endpoints.empty()) {
    co_return std::unexpected(ApiError{std::string(kNoEndpointMessage), std::nullopt, ErrorKind::ConnectionFailed});
  }
  // The options are not moved from here, because discovery below needs the same endpoints,
  // database and token again.
  peer::PeerConfig config = peer::PeerConfig::make(options.endpoints, options.database);
  config.token = options.token;
  if (options.tls) config.tls = peer::client_tls_config(*options.tls);
  if (options.direct_storage) {
    auto description =
        co_await peer::discover_storage(options.endpoints, options.database, options.token, options.tls);
    if (!description) co_return std::unexpected(from_discovery_error(std::move(description.error())));
    auto store = co_await store::discovery::open_direct_store(std::move(*description));
    if (!store) co_return std::unexpected(ApiError::from_open_direct_store_error(store.error()));
    if (options.segment_cache) {
      // The config is moved in and handed back with the store attached; on failure the moved-from
      // config is abandoned by the return.
      auto cached = peer::PeerConfig::with_cached_store(std::move(config), std::move(*store), *options.segment_cache);
      if (!cached) co_return std::unexpected(ApiError::from_storage_error(cached.error()));
      config = std::move(*cached);
    } else {
      config = peer::PeerConfig::with_store(std::move(config), std::move(*store));
    }
  }
  auto started = co_await peer::start(std::move(config));
  if (!started) co_return std::unexpected(ApiError::from_peer_error(std::move(started.error())));
  std::shared_ptr<client::Connection> connection = client::LocalClient::make(std::move(*started));
  co_return PeerBackendState::create(std::move(connection));
}

asio::awaitable<ApiResult<std::string_view>> discover_storage_backend(DiscoverOptions options) {
  auto description = co_await peer::discover_storage(std::move(options.endpoints), std::move(options.database),
                                                     std::move(options.token), std::move(options.tls));
  if (!description) co_return std::unexpected(from_discovery_error(std::move(description.error())));
  co_return storage_backend_name(description->backend);
}

}  // namespace velmor::ffi
