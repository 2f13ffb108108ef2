#include "client/local_client.h"

#include <string>
#include <utility>

#include "peer/transact.h"

// g++ 12 warns, wrongly, that Asio's coroutine frames are freed by a delete
// that does not match their allocation; the frame's own operator new and
// delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace velmor::client {

std::shared_ptr<LocalClient> LocalClient::make(peer::Peer peer) {
  return std::make_shared<LocalClient>(std::move(peer));
}

LocalClient::LocalClient(peer::Peer peer) : peer_(std::move(peer)) {}

std::string_view LocalClient::database_name() const { return peer_.shared()->config().database; }

DbHandle LocalClient::handle_over(Db db) {
  return LocalDatabase::new_(shared_from_this(), std::string(database_name()), std::move(db));
}

// Each slot takes a reference to this client into the operation; the body
// runs when the operation is awaited.

ClientOp<DbHandle> LocalClient::db() { return run_db(shared_from_this()); }

ClientOp<TxReportData> LocalClient::transact(std::vector<Edn> tx_data) {
  return run_transact(shared_from_this(), std::move(tx_data));
}

ClientOp<DbHandle> LocalClient::sync() { return run_sync(shared_from_this()); }

asio::awaitable<std::expected<std::shared_ptr<const Unsealer>, peer::PeerError>> LocalClient::load_unsealer() {
  return run_load_unsealer(shared_from_this());
}

ClientOp<DbHandle> LocalClient::run_db(std::shared_ptr<LocalClient> self) {
  co_return self->handle_over(self->peer_.current_db());
}

ClientOp<TxReportData> LocalClient::run_transact(std::shared_ptr<LocalClient> self, std::vector<Edn> tx_data) {
  // Made in a statement of its own: g++ 12 copies class temporaries of a
  // co_await expression bitwise.
  auto op = peer::transact(self->peer_, std::move(tx_data));
  auto result = co_await std::move(op);
  if (!result) co_return std::unexpected(ClientError::peer(std::move(result.error())));
  co_return TxReportData{result->basis_before, result->basis_t, result->tx_instant, std::move(result->tempids),
                         self->handle_over(std::move(result->db_after))};
}

ClientOp<DbHandle> LocalClient::run_sync(std::shared_ptr<LocalClient> self) {
  auto db = co_await peer::sync(self->peer_);
  if (!db) co_return std::unexpected(ClientError::peer(std::move(db.error())));
  co_return self->handle_over(std::move(*db));
}

asio::awaitable<std::expected<std::shared_ptr<const Unsealer>, peer::PeerError>> LocalClient::run_load_unsealer(
    std::shared_ptr<LocalClient> self) {
  co_return co_await self->peer_.load_unsealer();
}

}  // namespace velmor::client
