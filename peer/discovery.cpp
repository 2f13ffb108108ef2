#include "peer/discovery.h"

#include "peer/channel.h"
#include "protocol/clients.h"

namespace velmor::peer {
namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

std::string DiscoveryError::message() const {
  return std::visit(Overloaded{
                        [](const NoEndpointAccepted&) { return std::string(NoEndpointAccepted::kMessage); },
                        [](const Peer& e) { return e.error.message(); },
                        [](const NoBackend&) { return std::string(NoBackend::kMessage); },
                    },
                    v_);
}

store::StorageConnection to_store_connection(protocol::StorageConnection connection) {
  store::StorageConnection out;
  std::visit(Overloaded{
                 [&](std::monostate) {},
                 [&](protocol::MemoryStorage&) { out.backend = store::MemoryStorage{}; },
                 [&](protocol::FilesystemStorage& s) { out.backend = store::FilesystemStorage{std::move(s.data_dir)}; },
                 [&](protocol::PostgreSqlStorage& s) {
                   out.backend = store::PostgreSqlStorage{std::move(s.connection_string)};
                 },
                 [&](protocol::TursoStorage& s) { out.backend = store::TursoStorage{std::move(s.path)}; },
                 [&](protocol::S3Storage& s) {
                   out.backend = store::S3Storage{std::move(s.bucket),         std::move(s.prefix),
                                                  std::move(s.access_key_id),  std::move(s.secret_access_key),
                                                  std::move(s.session_token),  std::move(s.region),
                                                  std::move(s.endpoint_url),   s.expires_unix_seconds};
                 },
             },
             connection.backend);
  return out;
}

asio::awaitable<std::expected<store::StorageConnection, DiscoveryError>> discover_storage(
    std::vector<std::string> endpoints, std::string database, std::optional<std::string> token,
    std::optional<TlsOptions> tls) {
  DiscoveryError last_error = DiscoveryError::NoEndpointAccepted{};
  for (std::string& endpoint : endpoints) {
    std::optional<protocol::GetStorageInfoResponse> answer;
    {
      // The settings, channel and client of this endpoint live in this
      // block only: they are gone before the next endpoint or the result.
      PeerConfig config = PeerConfig::for_endpoint(endpoint, "");
      config.token = token;
      if (tls) config.tls = client_tls_config(*tls);
      auto channel = co_await connect_endpoint(config, std::move(endpoint));
      if (!channel) {
        last_error = DiscoveryError::Peer{std::move(channel.error())};
        continue;
      }
      protocol::CatalogClient client(std::move(*channel), config.token);
      protocol::GetStorageInfoRequest request;
      request.database = database;
      auto reply = co_await client.get_storage_info(std::move(request));
      if (!reply) {
        last_error = DiscoveryError::Peer{PeerError::status(std::move(reply.error()))};
        continue;
      }
      answer = std::move(*reply);
    }
    // The first answer decides; basis_t is not used.
    if (!answer->storage) co_return std::unexpected(DiscoveryError(DiscoveryError::NoBackend{}));
    co_return to_store_connection(std::move(*answer->storage));
  }
  co_return std::unexpected(std::move(last_error));
}

}  // namespace velmor::peer
