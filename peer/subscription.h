// The subscription task: the one long-lived task of a local peer that owns
// the live Transactor/Subscribe stream from the end of peer start until the
// Peer handle goes away.
//
// It waits for each item under the idle limit (recomputed for every item,
// so a heartbeat interval announced by a later handshake applies from the
// next wait; a limit too large for a timer means none) and applies it.
// When the stream fails (an error status, its end, the idle deadline, or an
// item that does not apply) it drops the stream, sleeps the backoff and
// reconnects: first to the endpoint it was using, then, after each failed
// attempt, to the next endpoint in list order, wrapping after the last. The
// backoff starts at the configured initial value, doubles after every
// attempt up to the configured maximum, and returns to the initial value
// only after an item that was handled (applied, or skipped for carrying no
// member); an item that fails to apply does not return it, so a report that
// can never apply does not make the task reconnect at the shortest pause
// forever. A reconnect subscribes from the current basis, runs the
// handshake checks (no backfill: the missed reports follow on the stream),
// installs the new client for sync and transact and records the endpoint.
//
// Nothing the task meets is reported. It runs on a strand of the
// AsyncRuntime and never ends by itself; its handle (in the Peer's
// SubscriptionGuard) aborts it by posting a cancellation to that strand,
// without waiting, and the task stops at its next suspension point (waiting
// for an item, sleeping, connecting, subscribing, or waiting for a
// handshake), then releases the stream, any half-made client and its
// reference to the shared state. The task holds the shared state, never the
// reverse, so there is no reference cycle.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "peer/peer.h"
#include "protocol/clients.h"

namespace velmor::peer {

using SubscribeStream = protocol::ClientStream<protocol::SubscribeItem>;

class SubscriptionTask {
 public:
  // Spawns the task on a new strand of the AsyncRuntime with the live
  // stream (positioned after the items peer start consumed) and a
  // reference to the shared state; the guard aborts it.
  static SubscriptionGuard spawn(std::shared_ptr<PeerShared> shared, SubscribeStream stream);
};

}  // namespace velmor::peer
