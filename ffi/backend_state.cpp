/*
 * Tracks the database handles given out for one connection so that closing the connection also
 * empties them. Each DbBackend shares a DbSlot with callers, while the state lists the slots only
 * weakly, so dropped views free themselves. Closing takes the connection first and then the
 * handles, and from then on calls report closed. Taken objects are destroyed after the locks are
 * released.
 */
#include "ffi/backend_state.h"

#include <utility>

#include <asio/post.hpp>

#include "runtime/async_runtime.h"

namespace velmor::ffi {

std::optional<client::DbHandle> DbSlot::get() const {
  std::lock_guard lock(mu_);
  // Returns a copy, so a caller already working with a handle keeps it when the slot is emptied.
  return handle_;
}

std::optional<client::DbHandle> DbSlot::take() {
  std::optional<client::DbHandle> taken;
  std::lock_guard lock(mu_);
  taken.swap(handle_);
  return taken;
}

void DbSlot::clear() {
  std::optional<client::DbHandle> taken;
  {
    std::lock_guard lock(mu_);
    taken.swap(handle_);
  }
  // `taken` (and with it possibly the last reference to the Database) dies here,
  // outside the lock.
}

std::shared_ptr<PeerBackendState> PeerBackendState::create(std::shared_ptr<client::Connection> connection) {
  // The name is copied in its own statement because the connection is moved away in the next one.
  // The connection must not be null.
  std::string name(connection->database_name());
  return std::make_shared<PeerBackendState>(std::move(connection), std::move(name));
}

std::expected<std::shared_ptr<client::Connection>, ApiError> PeerBackendState::connection() const {
  std::shared_ptr<client::Connection> c;
  {
    std::lock_guard lock(connection_mu_);
    c = connection_;
  }
  if (!c) return std::unexpected(ApiError::closed());
  return c;
}

bool PeerBackendState::is_open() const {
  std::lock_guard lock(connection_mu_);
  return connection_ != nullptr;
}

DbBackend PeerBackendState::register_db(const std::shared_ptr<PeerBackendState>& state, client::DbHandle handle) {
  auto slot = std::make_shared<DbSlot>(std::move(handle));
  bool open;
  {
    // The open check and the insertion share dbs_mu_. take_all clears the connection before it
    // takes this lock, so a new slot is either seen by its sweep or finds the connection gone.
    // take_all never holds both locks, so this nesting cannot deadlock with it.
    std::lock_guard dbs_lock(state->dbs_mu_);
    {
      std::lock_guard connection_lock(state->connection_mu_);
      open = state->connection_ != nullptr;
    }
    if (open) {
      // Dead entries are dropped on each registration, which keeps the list from growing with
      // every view ever made.
      std::erase_if(state->dbs_, [](const std::weak_ptr<DbSlot>& w) { return w.expired(); });
      state->dbs_.push_back(slot);
    }
  }
  // The caller still gets a DbBackend, but its handle() answers closed.
  if (!open) slot->clear();
  return DbBackend(std::move(slot), state);
}

PeerBackendState::Taken PeerBackendState::take_all() {
  Taken taken;
  {
    std::lock_guard lock(connection_mu_);
    taken.connection.swap(connection_);
  }
  std::vector<std::weak_ptr<DbSlot>> slots;
  {
    std::lock_guard lock(dbs_mu_);
    slots.swap(dbs_);
  }
  for (auto& weak : slots) {
    // A slot whose views are all gone fails to lock and is skipped.
    if (auto slot = weak.lock()) {
      if (auto handle = slot->take()) taken.handles.push_back(std::move(*handle));
    }
  }
  return taken;
}

void PeerBackendState::close() {
  // Everything taken out dies here, after every lock was released: for a
  // local connection the last release aborts the subscription, for a
  // remote one it frees the channel.
  Taken taken = take_all();
}

void PeerBackendState::close_releasing_elsewhere() {
  Taken taken = take_all();
  // A repeated close finds nothing and posts no work.
  if (!taken.connection && taken.handles.empty()) return;
  // The post moves the releases off the calling thread; handles go before the connection.
  asio::post(runtime::AsyncRuntime::instance().executor(), [taken = std::move(taken)]() mutable {
    taken.handles.clear();
    taken.connection.reset();
  });
}

size_t PeerBackendState::registered_count() const {
  std::lock_guard lock(dbs_mu_);
  size_t n = 0;
  for (const auto& w : dbs_) n += w.expired() ? 0 : 1;
  return n;
}

std::expected<client::DbHandle, ApiError> DbBackend::handle() const {
  if (!state_->is_open()) return std::unexpected(ApiError::closed());
  std::optional<client::DbHandle> h = slot_->get();
  // A close can fall between the two checks, so an empty slot also means closed.
  if (!h) return std::unexpected(ApiError::closed());
  return std::move(*h);
}

std::expected<DbBackend, ApiError> DbBackend::derive(client::DbSelector selector) const {
  auto h = handle();
  if (!h) return std::unexpected(std::move(h.error()));
  // Changes only the local copy, so the view this came from keeps its own selector.
  h->selector = selector;
  return PeerBackendState::register_db(state_, std::move(*h));
}

std::expected<DbBackend, ApiError> DbBackend::view_as_of(uint64_t t) const { return derive(client::DbSelector::as_of(t)); }
std::expected<DbBackend, ApiError> DbBackend::view_since(uint64_t t) const { return derive(client::DbSelector::since(t)); }
std::expected<DbBackend, ApiError> DbBackend::view_history() const { return derive(client::DbSelector::history()); }
std::expected<DbBackend, ApiError> DbBackend::view_as_of_instant(int64_t ms) const {
  return derive(client::DbSelector::as_of_instant(ms));
}
std::expected<DbBackend, ApiError> DbBackend::view_since_instant(int64_t ms) const {
  return derive(client::DbSelector::since_instant(ms));
}

}  // namespace velmor::ffi
