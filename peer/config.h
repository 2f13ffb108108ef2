// PeerConfig: the settings from which every link to a transactor is opened
// (the endpoints and the database, the bearer token, the TLS settings), the
// fixed timings of a peer, and the optional storage through which a local
// peer loads its published snapshot. Also the TLS records (TlsOptions as a
// caller gives them, TlsClientSettings as a channel uses them), the segment
// cache options, and StorageKeySource, the interface of an optional source
// of key material.
//
// A PeerConfig is filled once, moved into the peer, and read-only from then
// on; any number of threads may read one that nobody changes.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/blob_envelope.h"
#include "store/segment_cache.h"
#include "store/store.h"
#include "store/store_error.h"

namespace velmor::peer {

// The fixed timings of every peer. No production caller changes them; tests
// shorten them through the PeerConfig fields.
inline constexpr std::chrono::nanoseconds kReconnectInitialBackoff = std::chrono::milliseconds(100);
inline constexpr std::chrono::nanoseconds kReconnectMaxBackoff = std::chrono::seconds(5);
inline constexpr std::chrono::nanoseconds kTransactRetryWindow = std::chrono::seconds(30);
// Bounds the opening of a channel's connection (see peer/channel.h).
inline constexpr std::chrono::nanoseconds kConnectTimeout = std::chrono::seconds(10);

// TLS options as the caller gives them.
struct TlsOptions {
  std::optional<std::string> ca;      // CA certificate bytes, read as PEM text when a channel is set up
  std::optional<std::string> domain;  // the server name to verify
  friend bool operator==(const TlsOptions&, const TlsOptions&) = default;
};

// The TLS settings of a channel. The certificates are the only trusted
// roots: never the operating system's, never a built-in list. Every channel
// has no client certificate, no time limit on the handshake, HTTP/2 through
// ALPN required of the server, and no logging of session keys.
struct TlsClientSettings {
  std::vector<std::string> certificates;   // PEM texts; this system puts at most one
  std::optional<std::string> server_name;  // none: the endpoint's host
  friend bool operator==(const TlsClientSettings&, const TlsClientSettings&) = default;
};

// Starts from empty settings, adds `ca` unchanged as the one certificate
// text and `domain` as the server name. Never fails; the text is not looked
// at here.
TlsClientSettings client_tls_config(const TlsOptions& options);

// A segment cache as the caller asks for it.
struct SegmentCacheOptions {
  std::filesystem::path directory;
  uint64_t capacity_bytes = 0;
  uint64_t memory_bytes = 0;
};

// The opened segment cache's statistics block and byte limits.
struct SegmentCacheInfo {
  std::shared_ptr<store::SegmentCacheStats> stats;
  uint64_t capacity_bytes = 0;
  uint64_t memory_bytes = 0;
};

// 32 bytes of key material.
using KeyMaterial = std::array<uint8_t, 32>;

// An optional source of key material, shared by reference counting and
// usable from any task. Nothing in this system implements it or sets one in
// a PeerConfig. Slot order: resolve, then unwrap_storage_key.
class StorageKeySource {
 public:
  virtual ~StorageKeySource() = default;

  // The protection class key of `key_id` at `epoch`. `key_id` is borrowed
  // for the duration of the call.
  virtual asio::awaitable<std::expected<KeyMaterial, crypto::KeyError>> resolve(std::string_view key_id, uint32_t epoch) = 0;

  // The storage key wrapped under the key-encryption key `kek_id` at
  // `kek_epoch`. The arguments are borrowed for the duration of the call.
  virtual asio::awaitable<std::expected<KeyMaterial, store::StoreError>> unwrap_storage_key(
      std::string_view kek_id, uint32_t kek_epoch, std::span<const uint8_t> wrapped_key) = 0;
};

struct PeerConfig {
  std::vector<std::string> endpoints;  // transactor endpoint texts, tried in order
  std::string database;
  std::optional<std::string> token;  // bearer token; never shown or logged
  std::optional<TlsClientSettings> tls;

  // Fixed timings: every constructor sets these values.
  std::chrono::nanoseconds reconnect_initial_backoff = kReconnectInitialBackoff;
  std::chrono::nanoseconds reconnect_max_backoff = kReconnectMaxBackoff;
  std::chrono::nanoseconds transact_retry_window = kTransactRetryWindow;
  std::optional<std::chrono::nanoseconds> idle_timeout;  // none: the heartbeat rule

  std::shared_ptr<store::Store> store;  // where the published snapshot is read from
  std::shared_ptr<StorageKeySource> storage_key_source;
  std::optional<SegmentCacheInfo> segment_cache_info;

  // How long opening a channel's connection may take. Always kConnectTimeout
  // in production; tests shorten it.
  std::chrono::nanoseconds connect_timeout = kConnectTimeout;

  // The settings of a local peer over `endpoints`; everything else default.
  static PeerConfig make(std::vector<std::string> endpoints, std::string database);
  // The settings for one endpoint: [endpoint], the database, no token, no
  // TLS, the fixed timings, no store, no key source, no segment cache.
  static PeerConfig for_endpoint(std::string endpoint, std::string database);

  // Sets `store` (releasing any previous one) and clears segment_cache_info.
  static PeerConfig with_store(PeerConfig config, std::shared_ptr<store::Store> store);

  // Opens the segment cache and puts a CachedStore of it over `store` in the
  // settings, with the cache's statistics block and limits. A failed open
  // releases the store and the settings and gives the cache's error
  // unchanged (for example InvalidInput "memory cache exceeds total
  // capacity").
  static std::expected<PeerConfig, store::CacheIoError> with_cached_store(PeerConfig config,
                                                                         std::shared_ptr<store::Store> store,
                                                                         const SegmentCacheOptions& options);
};

}  // namespace velmor::peer
