/*
 * Runs the operations of an open connection and of its database handles as coroutines. Connection
 * operations borrow the connection from the state, await one call and register the resulting
 * handle with the state, so that a later close reaches it. Reads copy the handle out of their
 * DbBackend and await one call on its Database. A closed state or emptied slot ends either kind
 * early with the Closed error.
 */
#include "ffi/operations.h"

#include <utility>

namespace velmor::ffi {

namespace {

// Shared body of db and sync, which differ only in the call awaited.
asio::awaitable<ApiResult<DbBackend>> current_db(std::shared_ptr<PeerBackendState> state, bool sync_first) {
  auto connection = state->connection();
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  std::shared_ptr<client::Connection> c = std::move(*connection);
  // One co_await per statement: g++ 12 destroys the temporaries of a
  // conditional expression holding two co_awaits twice.
  client::ClientResult<client::DbHandle> handle = std::unexpected(client::ClientError::invalid({}));
  if (sync_first) {
    handle = co_await c->sync();
  } else {
    handle = co_await c->db();
  }
  // Gives up the borrowed reference as soon as the call is done. If close ran during the await,
  // this may be the last one, and the connection is then released here.
  c.reset();
  if (!handle) co_return std::unexpected(ApiError::from_client_error(std::move(handle.error())));
  // A close during the await does not turn this into an error: the caller gets a DbBackend whose
  // slot is empty, and its first use reports Closed.
  co_return PeerBackendState::register_db(state, std::move(*handle));
}

}  // namespace

asio::awaitable<ApiResult<DbBackend>> db(std::shared_ptr<PeerBackendState> state) {
  return current_db(std::move(state), false);
}

asio::awaitable<ApiResult<DbBackend>> sync(std::shared_ptr<PeerBackendState> state) {
  return current_db(std::move(state), true);
}

asio::awaitable<ApiResult<TxReport>> transact(std::shared_ptr<PeerBackendState> state, Edn tx_data) {
  // The shape is checked before the closed check.
  if (!tx_data.is(EdnKind::Vector)) {
    co_return std::unexpected(ApiError{std::string(kTxDataNotVectorMessage), std::nullopt, ErrorKind::Decode});
  }
  auto connection = state->connection();
  if (!connection) co_return std::unexpected(std::move(connection.error()));
  std::shared_ptr<client::Connection> c = std::move(*connection);
  // Copies the forms out of the vector; an empty vector passes the check above and is sent as a
  // transaction with no forms.
  std::vector<Edn> forms(tx_data.items().begin(), tx_data.items().end());
  auto report = co_await c->transact(std::move(forms));
  c.reset();
  if (!report) co_return std::unexpected(ApiError::from_client_error(std::move(report.error())));
  // The handle must be moved out before the whole report is moved below. Callers use the
  // registered TxReport::db_after, not the moved-from one left inside data.
  DbBackend after = PeerBackendState::register_db(state, std::move(report->db_after));
  co_return TxReport{std::move(*report), std::move(after)};
}

asio::awaitable<ApiResult<std::monostate>> close(std::shared_ptr<PeerBackendState> state) {
  // Runs when the awaitable is awaited, not when close is called, since asio coroutines start
  // suspended.
  state->close();
  co_return std::monostate{};
}

asio::awaitable<ApiResult<client::QueryOutput>> query(DbBackend db, Edn query, std::vector<Edn> args,
                                                      std::optional<uint64_t> fuel) {
  // This copy lives in the coroutine frame, so a close during the await empties the slot but
  // leaves the Database alive until the query ends. The other reads below rely on the same.
  auto handle = db.handle();
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  auto out = co_await handle->database->query(handle->selector, std::move(query), std::move(args), fuel);
  if (!out) co_return std::unexpected(ApiError::from_client_error(std::move(out.error())));
  co_return std::move(*out);
}

asio::awaitable<ApiResult<Edn>> pull(DbBackend db, Edn pattern, Edn entity) {
  auto handle = db.handle();
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  auto out = co_await handle->database->pull(handle->selector, std::move(pattern), std::move(entity));
  if (!out) co_return std::unexpected(ApiError::from_client_error(std::move(out.error())));
  co_return std::move(*out);
}

asio::awaitable<ApiResult<std::vector<client::DatomRow>>> datoms(DbBackend db, IndexKind index,
                                                                 std::vector<Edn> components, uint64_t limit) {
  auto handle = db.handle();
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  auto out = co_await handle->database->datoms(handle->selector, index, std::move(components), limit);
  if (!out) co_return std::unexpected(ApiError::from_client_error(std::move(out.error())));
  co_return std::move(*out);
}

asio::awaitable<ApiResult<client::DbStats>> stats(DbBackend db) {
  auto handle = db.handle();
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  auto out = co_await handle->database->stats(handle->selector);
  if (!out) co_return std::unexpected(ApiError::from_client_error(std::move(out.error())));
  co_return *out;
}

}  // namespace velmor::ffi
