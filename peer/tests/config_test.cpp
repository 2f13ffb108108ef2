/*
 * Checks how peer settings are built: the defaults for a single endpoint, the turning of TLS
 * options into client settings, and the attaching of a store with or without a disk cache. The
 * store builders take finished settings by value and hand back changed ones, so the tests feed the
 * result of one builder into the next. Attaching a cached store can fail and returns an expected,
 * while attaching a plain store returns the settings directly. The stub store is never queried
 * here; only its identity and lifetime matter.
 */
#include "peer/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "store/store_layers.h"

namespace velmor::peer {
namespace {

// A store that holds nothing; the settings only keep it.
class EmptyStore final : public store::Store {
 public:
  asio::awaitable<store::StoreResult> get_blob(const store::BlobId&) override { co_return std::nullopt; }
  asio::awaitable<store::StoreResult> get_root(std::string_view) override { co_return std::nullopt; }
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp needs the six trailing X characters and overwrites them in place, so the template
    // has to be a writable string and not a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmor-config-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

TEST(PeerConfig, ForEndpointHasOneEndpointAndTheFixedTimings) {
  PeerConfig c = PeerConfig::for_endpoint("http://127.0.0.1:4334", "");
  EXPECT_EQ(c.endpoints, std::vector<std::string>{"http://127.0.0.1:4334"});
  EXPECT_EQ(c.database, "");
  EXPECT_FALSE(c.token);
  EXPECT_FALSE(c.tls);
  EXPECT_EQ(c.reconnect_initial_backoff, std::chrono::milliseconds(100));
  EXPECT_EQ(c.reconnect_max_backoff, std::chrono::seconds(5));
  EXPECT_EQ(c.transact_retry_window, std::chrono::seconds(30));
  EXPECT_FALSE(c.idle_timeout);
  EXPECT_EQ(c.connect_timeout, std::chrono::seconds(10));
  EXPECT_FALSE(c.store);
  EXPECT_FALSE(c.storage_key_source);
  EXPECT_FALSE(c.segment_cache_info);
}

TEST(ClientTlsConfig, CopiesTheCaUnchangedAndTheDomain) {
  EXPECT_EQ(client_tls_config({}), TlsClientSettings{});
  // The CA text is neither parsed nor checked at this step, so even text that is not PEM must come
  // through byte for byte.
  TlsClientSettings s = client_tls_config({"not even PEM \x01", "db.example"});
  EXPECT_EQ(s.certificates, std::vector<std::string>{"not even PEM \x01"});
  EXPECT_EQ(s.server_name, "db.example");
  EXPECT_EQ(client_tls_config({std::nullopt, "db.example"}).certificates.size(), 0u);
}

TEST(PeerConfig, CachedStoreThenStore) {
  TempDir dir;
  auto inner = std::make_shared<EmptyStore>();
  auto cached = PeerConfig::with_cached_store(PeerConfig::for_endpoint("http://h:1", "db"), inner,
                                              {dir.path() / "cache", 1 << 20, 1 << 10});
  ASSERT_TRUE(cached.has_value()) << cached.error().message();
  ASSERT_TRUE(cached->segment_cache_info);
  EXPECT_EQ(cached->segment_cache_info->capacity_bytes, 1u << 20);
  EXPECT_EQ(cached->segment_cache_info->memory_bytes, 1u << 10);
  EXPECT_TRUE(cached->segment_cache_info->stats);
  auto* layer = dynamic_cast<store::CachedStore*>(cached->store.get());
  ASSERT_NE(layer, nullptr);
  // The settings and the live cache must share one stats object, otherwise the reported figures
  // would not follow the cache.
  EXPECT_EQ(layer->cache().stats(), cached->segment_cache_info->stats);

  // This replaces the cached store and must clear the cache info with it. The raw pointer layer
  // came from the old store, so it is used only before this move.
  PeerConfig plain = PeerConfig::with_store(std::move(*cached), inner);
  EXPECT_EQ(plain.store, inner);
  EXPECT_FALSE(plain.segment_cache_info);
}

TEST(PeerConfig, CachedStoreWithMemoryAboveCapacityFails) {
  TempDir dir;
  auto inner = std::make_shared<EmptyStore>();
  std::weak_ptr<EmptyStore> watch = inner;
  // Memory of 101 against a capacity of 100 is the smallest excess. Moving inner in leaves the
  // settings as its owner, which the weak pointer then observes.
  auto r = PeerConfig::with_cached_store(PeerConfig::for_endpoint("http://h:1", "db"), std::move(inner),
                                         {dir.path() / "cache", 100, 101});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, store::CacheIoError::Kind::InvalidInput);
  EXPECT_EQ(r.error().message(), "memory cache exceeds total capacity");
  EXPECT_TRUE(watch.expired());  // the store was released with the settings
}

}  // namespace
}  // namespace velmor::peer
