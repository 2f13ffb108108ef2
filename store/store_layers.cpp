#include "store/store_layers.h"

#include <optional>
#include <utility>

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/blob_envelope.h"
#include "runtime/async_semaphore.h"

namespace velmor::store {

namespace {

// Releases a held gate when the request ends, also when its coroutine is
// dropped while fetching.
class GatePermit {
 public:
  explicit GatePermit(runtime::AsyncSemaphore& gate) : gate_(&gate) {}
  GatePermit(const GatePermit&) = delete;
  GatePermit& operator=(const GatePermit&) = delete;
  ~GatePermit() { gate_->release(); }

 private:
  runtime::AsyncSemaphore* gate_;
};

// The description of a request cancelled while it waited for a fetch, worded
// like the runtime's for a cancelled blocking wait.
constexpr std::string_view kWaitCancelled = "task was cancelled";

StoreError cancelled_error() { return StoreError::BlockingTask{std::string(kWaitCancelled)}; }

void bump(std::atomic<uint64_t>& counter, uint64_t by = 1) { counter.fetch_add(by, std::memory_order_relaxed); }

}  // namespace

// ---------------------------------------------------------------------------
// DirectStore

namespace {

FilesystemStore& backend_store(FilesystemStore& store) { return store; }
PostgresStore& backend_store(const std::shared_ptr<PostgresStore>& store) { return *store; }

}  // namespace

asio::awaitable<StoreResult> DirectStore::get_blob(const BlobId& id) {
  co_return co_await std::visit([&](auto& backend) { return backend_store(backend).get_blob(id); }, backend_);
}

asio::awaitable<StoreResult> DirectStore::get_root(std::string_view name) {
  co_return co_await std::visit([&](auto& backend) { return backend_store(backend).get_root(name); }, backend_);
}

// ---------------------------------------------------------------------------
// DecryptingStore

asio::awaitable<StoreResult> DecryptingStore::get_blob(const BlobId& id) {
  StoreResult got = co_await inner_->get_blob(id);
  if (!got || !*got) co_return got;
  // The envelope is dropped on every path out of here; only the plaintext
  // (or an error) is given.
  SharedBytes envelope = std::move(**got);
  if (blob_id_of(envelope.span()) != id) co_return std::unexpected(StoreError(StoreError::DigestMismatch{id}));
  auto header = crypto::parse_blob_header(envelope.span());
  if (!header) co_return std::unexpected(StoreError(StoreError::EncryptedBlob{header.error()}));
  auto key = keys_.find(header->key_epoch);
  if (key == keys_.end()) co_return std::unexpected(StoreError(StoreError::UnavailableEpoch{header->key_epoch}));
  auto plaintext = crypto::open_blob(key->second, envelope.span());
  if (!plaintext) co_return std::unexpected(StoreError(StoreError::EncryptedBlob{plaintext.error()}));
  co_return SharedBytes(plaintext->data(), plaintext->size());
}

asio::awaitable<StoreResult> DecryptingStore::get_root(std::string_view name) {
  co_return co_await inner_->get_root(name);
}

// ---------------------------------------------------------------------------
// CachedStore

// Shared by every request for one blob while its fetch is in progress.
struct CachedStore::InFlightFetch {
  std::mutex mu;
  // Unset until a fetch completes; then the bytes, or absent. Set once, by
  // the request that fetched; a failed fetch leaves it unset.
  std::optional<std::optional<SharedBytes>> result;  // guarded by mu
  // One permit: held by the request that fetches, handed in arrival order
  // to the joined requests; a cancelled waiter never takes it with it.
  runtime::AsyncSemaphore gate{1};
};

CachedStore::CachedStore(std::unique_ptr<SegmentCache> cache, std::shared_ptr<Store> inner)
    : cache_(std::move(cache)), inner_(std::move(inner)) {}

CachedStore::~CachedStore() = default;

asio::awaitable<StoreResult> CachedStore::get_blob(const BlobId& id) {
  SegmentCacheStats& stats = *cache_->stats();
  MemoryTier& memory = cache_->memory();

  if (auto hit = memory.get(id)) co_return std::move(*hit);
  if (auto hit = co_await cache_->read(id)) {
    memory.put(id, *hit);
    co_return std::move(*hit);
  }
  // A cancelled request stops before its next wait, where Asio would throw;
  // the same check guards each wait below.
  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    co_return std::unexpected(cancelled_error());

  // Join the fetch in progress for this id, or lead a new one.
  std::shared_ptr<InFlightFetch> fetch;
  bool joined = false;
  {
    std::lock_guard lock(in_flight_mu_);
    absl::erase_if(in_flight_, [](const auto& entry) { return entry.second.expired(); });
    if (auto it = in_flight_.find(id); it != in_flight_.end()) fetch = it->second.lock();
    joined = fetch != nullptr;
    if (!joined) {
      fetch = std::make_shared<InFlightFetch>();
      in_flight_.emplace(id, fetch);
    }
  }
  if (joined) bump(stats.fetch_joined);

  bool admitted = co_await fetch->gate.acquire();
  if (!admitted) co_return std::unexpected(cancelled_error());
  // Declared after `fetch`, so the gate is released before the reference.
  GatePermit permit(fetch->gate);

  if (joined) {
    std::optional<std::optional<SharedBytes>> result;
    {
      std::lock_guard lock(fetch->mu);
      result = fetch->result;
    }
    if (result) {
      if (*result) bump(stats.fetched_bytes, (*result)->size());
      co_return std::move(*result);
    }
    // The fetch waited for failed or was dropped: look again before
    // fetching while holding the gate.
    if (auto hit = memory.get(id)) co_return std::move(*hit);
    if (auto hit = co_await cache_->read(id)) co_return std::move(*hit);
  }

  if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
    co_return std::unexpected(cancelled_error());
  StoreResult got = co_await inner_->get_blob(id);
  if (!got) {
    bump(stats.fetch_errors);
    co_return got;
  }
  if (!*got) {
    bump(stats.fetch_absent);
    std::lock_guard lock(fetch->mu);
    fetch->result.emplace(std::nullopt);
    co_return got;
  }
  bump(stats.fetch_found);
  SharedBytes bytes = std::move(**got);
  if (blob_id_of(bytes.span()) != id) co_return std::unexpected(StoreError(StoreError::DigestMismatch{id}));
  bump(stats.fetched_bytes, bytes.size());
  cache_->admit(id, bytes.span());
  memory.put(id, bytes);
  {
    std::lock_guard lock(fetch->mu);
    fetch->result.emplace(bytes);
  }
  co_return bytes;
}

asio::awaitable<StoreResult> CachedStore::get_root(std::string_view name) {
  co_return co_await inner_->get_root(name);
}

}  // namespace velmor::store
