/*
 * Builds the settings a peer starts from. Each function takes its input by value or const
 * reference and returns a new value, so calls can be chained. The two functions that set a store
 * also set or clear the cache info, which keeps the two in step.
 */
#include "peer/config.h"

#include <utility>

#include "store/store_layers.h"

namespace velmor::peer {

TlsClientSettings client_tls_config(const TlsOptions& options) {
  TlsClientSettings settings;
  // An absent option leaves its default: no certificates, or no server name.
  if (options.ca) settings.certificates.push_back(*options.ca);
  if (options.domain) settings.server_name = *options.domain;
  return settings;
}

PeerConfig PeerConfig::make(std::vector<std::string> endpoints, std::string database) {
  PeerConfig config;
  config.endpoints = std::move(endpoints);
  config.database = std::move(database);
  return config;
}

PeerConfig PeerConfig::for_endpoint(std::string endpoint, std::string database) {
  std::vector<std::string> endpoints;
  endpoints.push_back(std::move(endpoint));
  return make(std::move(endpoints), std::move(database));
}

PeerConfig PeerConfig::with_store(PeerConfig config, std::shared_ptr<store::Store> store) {
  config.store = std::move(store);
  // Info left by an earlier with_cached_store would describe a cache that the new store does not
  // read through.
  config.segment_cache_info.reset();
  return config;
}

std::expected<PeerConfig, store::CacheIoError> PeerConfig::with_cached_store(PeerConfig config,
                                                                            std::shared_ptr<store::Store> store,
                                                                            const SegmentCacheOptions& options) {
  store::SegmentCacheConfig cache_config;
  cache_config.directory = options.directory;
  cache_config.capacity_bytes = options.capacity_bytes;
  cache_config.memory_bytes = options.memory_bytes;
  auto cache = store::SegmentCache::open(cache_config);
  if (!cache) return std::unexpected(std::move(cache.error()));
  config.segment_cache_info.reset();
  // The statistics must be taken before the next statement moves the cache pointer away into the
  // CachedStore.
  config.segment_cache_info = SegmentCacheInfo{(*cache)->stats(), options.capacity_bytes, options.memory_bytes};
  config.store = std::make_shared<store::CachedStore>(std::move(*cache), std::move(store));
  return config;
}

}  // namespace velmor::peer
