// The Store layers the peer reads storage through, each wrapping the next:
//
//   DecryptingStore  checks each blob against its id and opens its
//                    encrypted envelope with the storage key of its epoch;
//   CachedStore      serves blobs from a SegmentCache, fetching a missing
//                    blob from the next layer once however many tasks ask
//                    for it at the same time, and admitting what it fetched;
//   DirectStore      the opened backend.
//
// Roots pass through every layer unchanged and are never cached or
// decrypted. A layer never changes after construction; each is held in
// shared ownership as a Store and allows any number of concurrent reads from
// any worker thread of the AsyncRuntime.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <variant>

#include <absl/container/flat_hash_map.h>

#include "store/filesystem_store.h"
#include "store/postgres_store.h"
#include "store/segment_cache.h"
#include "store/store.h"

namespace velmor::store {

// The opened backend, a filesystem or a PostgreSQL store; reads are handed
// to it unchanged.
class DirectStore final : public Store {
 public:
  using Backend = std::variant<FilesystemStore, std::shared_ptr<PostgresStore>>;

  explicit DirectStore(Backend backend) : backend_(std::move(backend)) {}

  asio::awaitable<StoreResult> get_blob(const BlobId& id) override;
  asio::awaitable<StoreResult> get_root(std::string_view name) override;

 private:
  Backend backend_;
};

// Opens the blobs of an encrypted database. Every blob read through it must
// be an envelope whose stored bytes hash to the requested id. Holds no
// mutable state.
class DecryptingStore final : public Store {
 public:
  using StorageKey = std::array<uint8_t, 32>;

  DecryptingStore(std::shared_ptr<Store> inner, std::map<uint32_t, StorageKey> keys)
      : inner_(std::move(inner)), keys_(std::move(keys)) {}

  // The plaintext; StoreError::DigestMismatch when the envelope does not
  // hash to `id`, StoreError::EncryptedBlob when it is not an envelope or
  // fails to open, StoreError::UnavailableEpoch when no key has its epoch.
  asio::awaitable<StoreResult> get_blob(const BlobId& id) override;
  asio::awaitable<StoreResult> get_root(std::string_view name) override;

 private:
  const std::shared_ptr<Store> inner_;
  const std::map<uint32_t, StorageKey> keys_;
};

// Serves blobs from the memory tier, then the disk tier of its cache, and
// otherwise fetches them from `inner`. For one id at most one fetch is in
// progress: requests that miss both tiers meanwhile wait, without blocking a
// thread, on that fetch's gate and take its result. A fetch that fails
// leaves nothing behind, so the next waiter fetches itself. Owns its cache;
// destroying the CachedStore releases it (index saved, directory unlocked).
class CachedStore final : public Store {
 public:
  CachedStore(std::unique_ptr<SegmentCache> cache, std::shared_ptr<Store> inner);
  ~CachedStore() override;

  // StoreError::DigestMismatch when fetched bytes do not hash to `id` (then
  // nothing is cached); inner errors unchanged. Can stop while reading the
  // disk tier, while waiting for the gate and while fetching.
  asio::awaitable<StoreResult> get_blob(const BlobId& id) override;
  // The inner root, every time.
  asio::awaitable<StoreResult> get_root(std::string_view name) override;

  SegmentCache& cache() { return *cache_; }

 private:
  struct InFlightFetch;

  const std::unique_ptr<SegmentCache> cache_;
  const std::shared_ptr<Store> inner_;
  std::mutex in_flight_mu_;
  // Fetches in progress, held weakly: an entry is live while a request
  // holds its fetch, and dead ones are swept by the next miss.
  absl::flat_hash_map<BlobId, std::weak_ptr<InFlightFetch>, BlobIdHash> in_flight_;  // guarded by in_flight_mu_
};

}  // namespace velmor::store
