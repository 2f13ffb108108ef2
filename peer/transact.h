// The local peer's two transactor calls: sync (catch up with the basis the
// transactor reports) and transact (seal, send with a bounded retry, then
// wait until the peer's own subscription has applied the transaction).
//
// Both call the TransactorClient that the peer currently holds, copied anew
// for every call and every attempt, so they follow a reconnect of the
// subscription task without reconnecting themselves. Both end by waiting on
// the basis watch without a time limit: the Db they give contains the
// awaited basis and possibly later transactions.
//
// Any number of calls may run at once on one peer, on any threads; the peer
// must outlive each call. Each holds a lock of the peer only to copy the
// client or the database value, never across a wait. A call can stop at
// each of its waits (the call, the pause between attempts, the basis wait);
// a request already sent is not recalled.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "core/edn.h"
#include "db/db.h"
#include "peer/peer.h"
#include "peer/peer_error.h"

namespace velmor::peer {

// What a transaction gave: the reply's numbers and tempids, and the
// database once the peer has applied the transaction.
struct TransactResult {
  uint64_t basis_before = 0;
  uint64_t basis_t = 0;
  int64_t tx_instant = 0;  // 0 when the reply carries none
  std::map<std::string, uint64_t> tempids;
  Db db_after;  // basis at least basis_t
};

// Asks the transactor for its basis and waits until the peer has applied
// it. A failed call is PeerError::Status, never retried.
asio::awaitable<std::expected<Db, PeerError>> sync(const Peer& peer);

// Commits `tx_data` (the transaction forms):
//   1. when the current schema protects any attribute, loads the peer's
//      protection keys and seals every protected value (TxForm,
//      CannotSeal or Protect on failure); otherwise sends the forms as
//      they are and loads no keys;
//   2. encodes the forms once, as one wire vector;
//   3. sends Transact; a failure that is_retryable() accepts is tried again
//      after a fixed pause of `reconnect_initial_backoff` while less than
//      `transact_retry_window` has passed since the first attempt (an
//      attempt that fails at or after that point is final, and its
//      failure is the one returned); any other failure returns at once;
//   4. decodes the tempids (a committed transaction still fails here when
//      they are malformed) and waits for the reply's basis.
asio::awaitable<std::expected<TransactResult, PeerError>> transact(const Peer& peer, std::vector<Edn> tx_data);

}  // namespace velmor::peer
