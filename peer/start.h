// Starting a local peer: load the published snapshot (with a store), find
// the first endpoint that accepts a Subscribe call from the snapshot's
// basis, check the stream's handshake, apply reports until the transactor's
// basis at the handshake is reached, and hand the stream to the
// subscription task.
//
// Only connecting and the Subscribe call move on to the next endpoint; once
// an endpoint has accepted the call, the start stands or falls with it.
// Abandoning the start (cancelling the awaiting coroutine) releases
// everything made so far at the current suspension point; no task is left
// behind, since the subscription task is spawned only as the last step.
#pragma once

#include <expected>

#include <asio/awaitable.hpp>

#include "peer/config.h"
#include "peer/peer.h"
#include "peer/peer_error.h"

namespace velmor::peer {

// Consumes the configuration, which moves into the peer's shared state. Can
// stop at every read of storage, every connect, every Subscribe call and
// every wait for an item.
asio::awaitable<std::expected<Peer, PeerError>> start(PeerConfig config);

}  // namespace velmor::peer
