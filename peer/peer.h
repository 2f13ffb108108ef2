// The embedded peer's shared state and the operations on it.
//
// PeerShared is the one allocation that the Peer handle, the subscription
// task and the local client share: the settings, the basis watch, the
// current database value (PeerState, behind a reader-writer lock), the
// transactor client in use, and the once-only protection-key cell. It has
// one writer at a time (peer start until it returns, then the subscription
// task), which writes only through accept_handshake and apply_item; every
// other task reads through current_db() or waits on the basis watch.
//
// Locks: `state_mu_` guards the state and is held only to copy or to
// replace the database value, never across a suspension point; the basis
// watch is sent after it is released, so a woken waiter always finds a
// database at least as new as the basis it saw. `client_mu_` guards only
// the copy or the replacement of the client. The heartbeat interval and the
// endpoint position are single words.
//
// Peer is the handle that peer start returns: the shared state and the
// guard of the subscription task. Dropping the last Peer aborts the task at
// its next suspension point (without waiting for it), and the task then
// releases its own reference to the shared state.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "core/keyword.h"
#include "db/db.h"
#include "db/protect.h"
#include "peer/config.h"
#include "peer/peer_error.h"
#include "protocol/clients.h"
#include "protocol/messages.h"
#include "protocol/status.h"
#include "runtime/async_once.h"
#include "runtime/watch.h"

namespace velmor::peer {

// The database value of a peer and the decoding context of report datoms.
struct PeerState {
  Db db;
  KeywordInterner interner;  // keyword values of report datoms are interned here
  Idents idents;             // of the last handshake's schema (at first the snapshot's)
};

// A wait limit as wide as 2^64 - 1 milliseconds: seconds and nanoseconds.
struct WaitLimit {
  uint64_t seconds = 0;
  uint32_t nanos = 0;  // below 10^9

  static WaitLimit from_millis(uint64_t ms) { return {ms / 1000, static_cast<uint32_t>(ms % 1000) * 1'000'000u}; }
  static WaitLimit from_duration(std::chrono::nanoseconds d);
  // The point `this` after `now`, or none when that cannot be represented
  // (a limit too large for a timer means no limit).
  std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::steady_clock::time_point now) const;
  friend bool operator==(const WaitLimit&, const WaitLimit&) = default;
};

class PeerShared {
 public:
  // `state` absent: no snapshot was loaded; the first handshake builds it.
  PeerShared(PeerConfig config, uint64_t start_basis, std::optional<PeerState> state,
             protocol::TransactorClient client, size_t endpoint_index);
  // Closes the basis watch: waits still queued end with Closed.
  ~PeerShared();
  PeerShared(const PeerShared&) = delete;
  PeerShared& operator=(const PeerShared&) = delete;

  const PeerConfig& config() const { return config_; }
  const std::shared_ptr<runtime::Watch>& basis_watch() const { return basis_watch_; }

  // A copy of the current database. Aborts the process when there is none
  // (only a started peer is read, and a started peer always has one).
  Db current_db() const;
  // The state record's database when there is one.
  std::optional<Db> db_if_any() const;
  // Copies of the state record (tests and benchmarks).
  std::optional<PeerState> state_copy() const;

  // The transactor client in use, copied under its lock.
  protocol::TransactorClient client() const;
  void install_client(protocol::TransactorClient client);

  size_t endpoint_index() const { return endpoint_index_.load(std::memory_order_relaxed); }
  void set_endpoint_index(size_t i) { endpoint_index_.store(i, std::memory_order_relaxed); }
  uint64_t heartbeat_interval_ms() const { return heartbeat_interval_ms_.load(std::memory_order_relaxed); }

  // The subscription's per-item wait limit: the configured idle timeout,
  // else none while no heartbeat interval is known, else three intervals
  // (saturating at 2^64 - 1 ms).
  std::optional<WaitLimit> idle_timeout() const;

  // The connection's Unsealer, built once (see peer/unsealer.h).
  runtime::AsyncOnce<std::shared_ptr<const Unsealer>>& unsealer_cell() { return unsealer_; }

 private:
  friend std::expected<void, PeerError> apply_item(PeerShared& shared, const protocol::SubscribeItem::Item& item);
  friend std::expected<uint64_t, PeerError> accept_handshake(
      PeerShared& shared, std::expected<std::optional<protocol::SubscribeItem>, protocol::Status> first);

  const PeerConfig config_;
  const std::shared_ptr<runtime::Watch> basis_watch_;
  // Serialises the writers (peer start, then the subscription task) so that
  // a report is decoded and applied outside `state_mu_`.
  std::mutex writer_mu_;
  mutable std::shared_mutex state_mu_;
  std::optional<PeerState> state_;  // guarded by state_mu_; written under writer_mu_ too
  mutable std::mutex client_mu_;
  protocol::TransactorClient client_;  // guarded by client_mu_
  std::atomic<size_t> endpoint_index_;
  std::atomic<uint64_t> heartbeat_interval_ms_{0};
  runtime::AsyncOnce<std::shared_ptr<const Unsealer>> unsealer_;
};

// Applies one streamed item. A report at or below the current basis changes
// nothing; a newer one is decoded against a copy of the interner, which
// replaces the state's only when the report applies, and its basis is sent
// on the watch after the state lock is released. Every failure leaves the
// database, the interner and the watch as they were.
std::expected<void, PeerError> apply_item(PeerShared& shared, const protocol::SubscribeItem::Item& item);

// Handles the first item of a Subscribe stream: it must be a handshake whose
// basis is not older than the local one; its schema's idents replace the
// state's (or, without a state, its schema builds the first database). Gives
// the handshake's basis.
std::expected<uint64_t, PeerError> accept_handshake(
    PeerShared& shared, std::expected<std::optional<protocol::SubscribeItem>, protocol::Status> first);

// Whether a local transaction that failed with `error` is tried again.
bool is_retryable(const PeerError& error);

// TransactResponse.tempids: one wire-encoded map of tempid text to entity id.
std::expected<std::map<std::string, uint64_t>, PeerError> decode_tempids(std::string_view bytes);

// The handle of a spawned subscription task. Aborting it posts the abort to
// the task's strand and returns at once; the task stops at its next
// suspension point.
class SubscriptionHandle {
 public:
  virtual ~SubscriptionHandle() = default;
  virtual void abort() = 0;
};

// Aborts the task when dropped.
class SubscriptionGuard {
 public:
  SubscriptionGuard() = default;
  explicit SubscriptionGuard(std::unique_ptr<SubscriptionHandle> handle) : handle_(std::move(handle)) {}
  SubscriptionGuard(SubscriptionGuard&&) noexcept = default;
  SubscriptionGuard& operator=(SubscriptionGuard&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_->abort();
      handle_ = std::move(other.handle_);
    }
    return *this;
  }
  ~SubscriptionGuard() {
    if (handle_) handle_->abort();
  }

 private:
  std::unique_ptr<SubscriptionHandle> handle_;
};

class Peer {
 public:
  // An empty handle, holding no peer (for results that must be
  // default-constructible, such as futures); only assign to it or drop it.
  Peer() = default;
  Peer(std::shared_ptr<PeerShared> shared, SubscriptionGuard subscription)
      : shared_(std::move(shared)), subscription_(std::move(subscription)) {}
  Peer(Peer&&) noexcept = default;
  Peer& operator=(Peer&&) noexcept = default;

  const std::shared_ptr<PeerShared>& shared() const { return shared_; }

  // A copy of the current database (shares its data; copies the schema).
  Db current_db() const { return shared_->current_db(); }

  // Waits until the peer has applied basis t, then gives the current
  // database (which may be newer). PeerError::Closed when the shared state
  // goes away meanwhile. The wait holds the shared state only weakly. Can
  // stop at the wait.
  asio::awaitable<std::expected<Db, PeerError>> wait_for_basis(uint64_t t) const;

  // The connection's Unsealer (peer/unsealer.cpp).
  asio::awaitable<std::expected<std::shared_ptr<const Unsealer>, PeerError>> load_unsealer() const;

 private:
  // Destroyed in reverse order: the task is aborted first, then the
  // handle's reference to the shared state goes.
  std::shared_ptr<PeerShared> shared_;
  SubscriptionGuard subscription_;
};

}  // namespace velmor::peer
