// The state a connection shares with every database handle made from it.
//
// PeerBackendState holds the Connection until close and a weak register of
// every DbSlot handed out, so that closing the connection also empties the
// slots of database handles that callers still hold. A DbSlot holds one
// DbHandle until close empties it. PeerBackend (inside a connection object)
// closes the state when it is dropped; DbBackend (inside a database object,
// and taken along by a running read) only releases its references.
//
// Thread safety: every member may be used from any thread at once. Locks:
// `connection_mu_` and `dbs_mu_` per state, one per slot. The only nesting
// is dbs then connection (register_db); nothing is held across an await or
// while an operation of the Connection or Database runs, and objects taken
// out under a lock (the connection, slot handles) are destroyed after it is
// released, so closing never runs a subscription abort or frees a channel
// inside a lock.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/client.h"
#include "ffi/api_error.h"

namespace velmor::ffi {

class DbSlot {
 public:
  explicit DbSlot(client::DbHandle handle) : handle_(std::move(handle)) {}

  // A copy of the handle, or nothing once emptied.
  std::optional<client::DbHandle> get() const;
  // Takes the handle out and releases it (after the lock is released).
  void clear();
  // Takes the handle out for the caller to release.
  std::optional<client::DbHandle> take();

 private:
  mutable std::mutex mu_;
  std::optional<client::DbHandle> handle_;  // guarded by mu_
};

class DbBackend;

class PeerBackendState {
 public:
  // Copies the connection's database name once.
  static std::shared_ptr<PeerBackendState> create(std::shared_ptr<client::Connection> connection);

  const std::string& database_name() const { return database_name_; }
  // One more reference to the connection, or Closed "peer is closed".
  std::expected<std::shared_ptr<client::Connection>, ApiError> connection() const;
  bool is_open() const;
  // A DbBackend over a new slot holding `handle`. After close the slot is
  // empty from birth. Never fails.
  static DbBackend register_db(const std::shared_ptr<PeerBackendState>& state, client::DbHandle handle);
  // Empties the connection and every registered slot; idempotent. What it
  // takes out is released after the locks, on the calling thread.
  void close();
  // The same, but the connection and the slots' databases are released on
  // a worker of the AsyncRuntime: for callers that must not run that
  // release themselves (a Python object's deallocation, which holds the
  // interpreter lock; the last release of a local connection aborts its
  // subscription, of a remote one frees its channel).
  void close_releasing_elsewhere();

  // Live registrations (for tests of pruning).
  size_t registered_count() const;

  explicit PeerBackendState(std::shared_ptr<client::Connection> connection, std::string name)
      : database_name_(std::move(name)), connection_(std::move(connection)) {}

 private:
  struct Taken {
    std::shared_ptr<client::Connection> connection;
    std::vector<client::DbHandle> handles;
  };
  Taken take_all();

  const std::string database_name_;
  mutable std::mutex connection_mu_;
  std::shared_ptr<client::Connection> connection_;  // guarded by connection_mu_
  mutable std::mutex dbs_mu_;
  std::vector<std::weak_ptr<DbSlot>> dbs_;  // guarded by dbs_mu_
};

class DbBackend {
 public:
  DbBackend(std::shared_ptr<DbSlot> slot, std::shared_ptr<PeerBackendState> state)
      : slot_(std::move(slot)), state_(std::move(state)) {}

  const std::string& database_name() const { return state_->database_name(); }
  const std::shared_ptr<PeerBackendState>& state() const { return state_; }
  const std::shared_ptr<DbSlot>& slot() const { return slot_; }

  // A copy of the slot's handle, or Closed "peer is closed" when the
  // connection is closed or the slot emptied.
  std::expected<client::DbHandle, ApiError> handle() const;

  // Derived views: the same Database under a new selector (replacing, not
  // combining, this handle's), registered with the state.
  std::expected<DbBackend, ApiError> view_as_of(uint64_t t) const;
  std::expected<DbBackend, ApiError> view_since(uint64_t t) const;
  std::expected<DbBackend, ApiError> view_history() const;
  std::expected<DbBackend, ApiError> view_as_of_instant(int64_t ms) const;
  std::expected<DbBackend, ApiError> view_since_instant(int64_t ms) const;

 private:
  std::expected<DbBackend, ApiError> derive(client::DbSelector selector) const;

  std::shared_ptr<DbSlot> slot_;
  std::shared_ptr<PeerBackendState> state_;
};

// The payload of a connection object: closes the state when dropped.
class PeerBackend {
 public:
  explicit PeerBackend(std::shared_ptr<PeerBackendState> state) : state_(std::move(state)) {}
  PeerBackend(PeerBackend&&) noexcept = default;
  PeerBackend& operator=(PeerBackend&&) noexcept = default;
  ~PeerBackend() {
    if (state_) state_->close_releasing_elsewhere();
  }
  const std::shared_ptr<PeerBackendState>& state() const { return state_; }

 private:
  std::shared_ptr<PeerBackendState> state_;
};

}  // namespace velmor::ffi
