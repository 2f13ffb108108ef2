// PostgresStore is the read-only backend over a PostgreSQL database that a
// transactor writes:
//
//   velmor_roots (name text, data bytea)   one row per root
//   velmor_blobs (id text, data bytea)     one row per blob, named by its BlobId
//
// Each read is one SELECT on a pooled connection, with the name or id bound
// as a text parameter of explicit length and the data read as binary bytea.
// Blob bytes are checked against their id before they are given. Nothing is
// cached; the store never writes.
//
// The pool is our own over libpq. It holds at most twice the number of
// processors connections; callers wait for a free slot without a time limit
// and are served in the order they began to wait; the connection idle
// longest is reused first, after a check that it is still open which runs
// no statement. Every blocking libpq call runs on the AsyncRuntime's
// blocking pool. A connection whose query is still running belongs to that
// query until it ends, also when its reader has gone; only then does it go
// back to the pool, and only when it is idle and healthy.
//
// How the connection string is read and how TLS is set up: see
// postgres_settings.h and postgres_roots.h.
//
// A PostgresStore never changes after connect(); any number of reads may run
// at once from any thread. The pool is shared by the store and by the
// connections it lent out; the last of them closes its connections.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "store/store.h"
#include "store/store_error.h"

struct pg_conn;

namespace velmor::store {

namespace postgres_store {

class PoolState;

// A connection lent by the pool, with its slot. Destroying it hands both
// back: the connection to the idle list when it is healthy and idle,
// otherwise it is closed.
class PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&& other) noexcept;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  pg_conn* get() const noexcept { return conn_; }

 private:
  friend class PoolState;
  PooledConnection(std::shared_ptr<PoolState> pool, pg_conn* conn) noexcept : pool_(std::move(pool)), conn_(conn) {}

  std::shared_ptr<PoolState> pool_;
  pg_conn* conn_ = nullptr;
};

class Pool {
 public:
  explicit Pool(std::shared_ptr<PoolState> state) : state_(std::move(state)) {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  // Closes the idle connections; lent ones are closed when handed back.
  ~Pool();

  // Waits for a slot, then reuses the connection idle longest that is still
  // open or makes a new one. StoreError::PostgresPool when a connection
  // cannot be made. Can stop at the wait for a slot and at the wait for a
  // new connection (which is then kept idle, not lost).
  asio::awaitable<std::expected<PooledConnection, StoreError>> get();

  size_t max_size() const noexcept;
  // Connections open now, idle or lent; for tests and diagnostics.
  size_t size() const noexcept;
  size_t idle_count() const;
  // Callers of get() waiting for a slot now.
  size_t waiting_count() const;

 private:
  std::shared_ptr<PoolState> state_;
};

// Loads the trusted roots, reads the connection string and makes the pool;
// opens no connection. StoreError::NativeRoots, or
// StoreError::PostgresPoolConfig for a string that cannot be used. The roots
// are loaded before the string is looked at, so also when it switches TLS
// off.
std::expected<std::shared_ptr<Pool>, StoreError> build_pool(std::string_view connection_string);

}  // namespace postgres_store

class PostgresStore final : public Store {
 public:
  explicit PostgresStore(std::shared_ptr<postgres_store::Pool> pool) : pool_(std::move(pool)) {}

  // build_pool, then takes one connection and hands it back, so that an
  // unreachable or refusing server fails the open and the first read finds
  // a connection ready. Can stop at the waits of Pool::get.
  static asio::awaitable<std::expected<std::shared_ptr<PostgresStore>, StoreError>> connect(
      std::string connection_string);

  // A connection of the pool: see Pool::get.
  asio::awaitable<std::expected<postgres_store::PooledConnection, StoreError>> connection();

  // Absent when no row has the id; StoreError::Postgres when the query
  // fails, more than one row matches or the data is NULL or not bytea;
  // StoreError::DigestMismatch when the bytes do not hash to `id` exactly
  // (an upper-case id never matches). Can stop at the waits for a
  // connection and for the query.
  asio::awaitable<StoreResult> get_blob(const BlobId& id) override;
  // Any name, the empty one included, is looked up unchanged; otherwise as
  // get_blob, without a digest check.
  asio::awaitable<StoreResult> get_root(std::string_view name) override;
  asio::awaitable<StoreResult> read_root(std::string_view name);

  const postgres_store::Pool& pool() const noexcept { return *pool_; }

 private:
  asio::awaitable<StoreResult> select_data(const char* sql, std::string_view key);

  std::shared_ptr<postgres_store::Pool> pool_;
};

}  // namespace velmor::store
