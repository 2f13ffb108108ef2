// LocalClient: the Connection of an embedded peer. It reads from the peer's
// in-memory database and sends writes to the transactor:
//   db        the peer's current database, no I/O, never fails;
//   sync      asks the transactor for its basis and waits until the peer
//             has applied it;
//   transact  seals, sends with a bounded retry, and waits until the peer
//             has applied the transaction, so db_after always contains it.
// Every failure of the peer link or the transactor is ClientError::Peer.
//
// A LocalClient is owned through std::shared_ptr; it holds the Peer (the
// shared state and the guard of the subscription task), so the last
// reference, held by the connection or by any LocalDatabase made from it,
// aborts the subscription task when it goes.
//
// Thread safety: no locks of its own; any number of operations may run at
// once on any threads, alongside the subscription task.
#pragma once

#include <expected>
#include <memory>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "client/client.h"
#include "client/local_database.h"
#include "core/edn.h"
#include "peer/peer.h"

namespace velmor::client {

class LocalClient final : public Connection,
                          public UnsealerSource,
                          public std::enable_shared_from_this<LocalClient> {
 public:
  // `peer` is a started peer (peer::start has succeeded).
  static std::shared_ptr<LocalClient> make(peer::Peer peer);
  explicit LocalClient(peer::Peer peer);

  // The database name of the peer's settings.
  std::string_view database_name() const override;
  ClientOp<DbHandle> db() override;
  ClientOp<TxReportData> transact(std::vector<Edn> tx_data) override;
  ClientOp<DbHandle> sync() override;

  // The peer's protection keys, built once and shared by every caller.
  asio::awaitable<std::expected<std::shared_ptr<const Unsealer>, peer::PeerError>> load_unsealer() override;

  const peer::Peer& peer() const { return peer_; }

 private:
  static ClientOp<DbHandle> run_db(std::shared_ptr<LocalClient> self);
  static ClientOp<TxReportData> run_transact(std::shared_ptr<LocalClient> self, std::vector<Edn> tx_data);
  static ClientOp<DbHandle> run_sync(std::shared_ptr<LocalClient> self);
  static asio::awaitable<std::expected<std::shared_ptr<const Unsealer>, peer::PeerError>> run_load_unsealer(
      std::shared_ptr<LocalClient> self);

  // A handle with selector Current over `db`, keeping this client alive.
  DbHandle handle_over(Db db);

  const peer::Peer peer_;
};

}  // namespace velmor::client
