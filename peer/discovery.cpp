/*
 * Finds a database's storage by asking endpoints in turn, then turns the protocol's reply into the
 * store's own type. Each pass of the loop either records its failure and moves on, or leaves an
 * answer that ends the search. Only the latest failure is kept, so earlier ones are lost to the
 * caller.
 */
#include "peer/discovery.h"

#include "peer/channel.h"
#include "protocol/clients.h"

namespace velmor::peer {

std::string DiscoveryError::message() const {
  // A Peer error gives the nested error's text; its own kMessage is only a placeholder and is not
  // used here.
  if (const Peer* p = get<Peer>()) return p->error.message();
  if (is<NoBackend>()) return std::string(NoBackend::kMessage);
  return std::string(NoEndpointAccepted::kMessage);
}

store::StorageConnection to_store_connection(protocol::StorageConnection connection) {
  store::StorageConnection out;
  auto& b = connection.backend;
  if (std::holds_alternative<protocol::MemoryStorage>(b)) {
    out.backend = store::MemoryStorage{};
  } else if (auto* fs = std::get_if<protocol::FilesystemStorage>(&b)) {
    out.backend = store::FilesystemStorage{std::move(fs->data_dir)};
  } else if (auto* pg = std::get_if<protocol::PostgreSqlStorage>(&b)) {
    out.backend = store::PostgreSqlStorage{std::move(pg->connection_string)};
  } else if (auto* turso = std::get_if<protocol::TursoStorage>(&b)) {
    out.backend = store::TursoStorage{std::move(turso->path)};
  } else if (auto* s3 = std::get_if<protocol::S3Storage>(&b)) {
    // Filled by position, so the order must follow the fields of store::S3Storage; two swapped
    // values of one type would still compile.
    out.backend = store::S3Storage{std::move(s3->bucket),        std::move(s3->prefix),
                                   std::move(s3->access_key_id), std::move(s3->secret_access_key),
                                   std::move(s3->session_token), std::move(s3->region),
                                   std::move(s3->endpoint_url),  s3->expires_unix_seconds};
  }
  // If no branch matched, the backend is still the default one, and no error is raised here.
  return out;
}

asio::awaitable<std::expected<store::StorageConnection, DiscoveryError>> discover_storage(
    std::vector<std::string> endpoints, std::string database, std::optional<std::string> token,
    std::optional<TlsOptions> tls) {
  // This value survives only an empty list. With two failing endpoints, the second's error
  // replaces the first's.
  DiscoveryError last_error = DiscoveryError::NoEndpointAccepted{};
  for (std::string& endpoint : endpoints) {
    // Declared outside the block so that the reply outlives the client that fetched it. Both
    // failure paths continue the loop, so it is set whenever the code after the block runs.
    std::optional<protocol::GetStorageInfoResponse> answer;
    {
      // The settings, channel and client of this endpoint live in this
      // block only: they are gone before the next endpoint or the result.
      PeerConfig config = PeerConfig::for_endpoint(endpoint, "");
      config.token = token;
      if (tls) config.tls = client_tls_config(*tls);
      // The settings hold their own copy of the endpoint text, so the list's element can be moved
      // from.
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
