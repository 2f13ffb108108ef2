#include "peer/transact.h"

#include <chrono>
#include <utility>

#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "core/wire.h"
#include "peer/seal.h"
#include "protocol/messages.h"

// g++ 12 warns, wrongly, that Asio's coroutine frames are freed by a delete
// that does not match their allocation; the frame's own operator new and
// delete pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace velmor::peer {

namespace {

// The transaction forms as they leave for the transactor: sealed when the
// schema protects anything, then wire-encoded as one vector.
asio::awaitable<std::expected<std::string, PeerError>> encode_tx_data(const Peer& peer, std::vector<Edn> tx_data) {
  Db db = peer.current_db();
  if (db.schema().protects_any()) {
    auto unsealer = co_await peer.load_unsealer();
    if (!unsealer) co_return std::unexpected(std::move(unsealer.error()));
    auto sealed = seal::seal_tx_data(db, (*unsealer)->keys(), std::move(tx_data));
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    tx_data = std::move(*sealed);
  }
  co_return wire::encode_value(Edn::vector(std::move(tx_data)));
}

// Sleeps `pause`; false when the wait was cancelled.
asio::awaitable<bool> pause_for(std::chrono::nanoseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  asio::error_code ec;
  co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

}  // namespace

asio::awaitable<std::expected<Db, PeerError>> sync(const Peer& peer) {
  protocol::SyncRequest request{peer.shared()->config().database};
  protocol::TransactorClient client = peer.shared()->client();
  auto reply = co_await client.sync(std::move(request));
  if (!reply) co_return std::unexpected(PeerError::status(std::move(reply.error())));
  co_return co_await peer.wait_for_basis(reply->basis_t);
}

asio::awaitable<std::expected<TransactResult, PeerError>> transact(const Peer& peer, std::vector<Edn> tx_data) {
  const PeerConfig& config = peer.shared()->config();
  // Made in a statement of its own: g++ 12 copies class temporaries of a
  // co_await expression bitwise.
  auto encoding = encode_tx_data(peer, std::move(tx_data));
  auto encoded = co_await std::move(encoding);
  if (!encoded) co_return std::unexpected(std::move(encoded.error()));

  // The window runs from the first attempt, after sealing and encoding.
  const auto deadline = std::chrono::steady_clock::now() + config.transact_retry_window;
  protocol::TransactResponse reply;
  for (;;) {
    // The client is taken anew for every attempt, so an attempt after a
    // reconnect goes to the new connection.
    protocol::TransactorClient client = peer.shared()->client();
    protocol::TransactRequest request;
    request.database = config.database;
    request.tx_data = *encoded;
    auto attempt = co_await client.transact(std::move(request));
    if (attempt) {
      reply = std::move(*attempt);
      break;
    }
    PeerError failure = PeerError::status(std::move(attempt.error()));
    if (!is_retryable(failure)) co_return std::unexpected(std::move(failure));
    if (std::chrono::steady_clock::now() >= deadline) co_return std::unexpected(std::move(failure));
    // The pause is the same every time; a cancelled pause ends the call
    // with the failure in hand.
    if (!co_await pause_for(config.reconnect_initial_backoff)) co_return std::unexpected(std::move(failure));
  }

  auto tempids = decode_tempids(reply.tempids);
  if (!tempids) co_return std::unexpected(std::move(tempids.error()));
  auto db_after = co_await peer.wait_for_basis(reply.basis_t);
  if (!db_after) co_return std::unexpected(std::move(db_after.error()));
  co_return TransactResult{reply.basis_before, reply.basis_t, reply.tx_instant, std::move(*tempids),
                           std::move(*db_after)};
}

}  // namespace velmor::peer
