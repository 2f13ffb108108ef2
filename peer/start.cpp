/*
 * Builds a Peer by handing ownership along one coroutine: the optional snapshot becomes the
 * PeerState, then the configuration, that state and the client move into one PeerShared, and the
 * open stream ends up with the subscription task. The snapshot's basis is read before the snapshot
 * is moved, because the Subscribe request needs it. The handshake comes before the backfill loop,
 * since it yields the target basis at which that loop stops.
 */
#include "peer/start.h"

#include <optional>
#include <utility>

#include "peer/channel.h"
#include "peer/snapshot.h"
#include "peer/subscription.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace velmor::peer {

asio::awaitable<std::expected<Peer, PeerError>> start(PeerConfig config) {
  // This check also guarantees that the endpoint loop runs at least once, which the use of
  // last_error after it relies on.
  if (config.endpoints.empty()) co_return std::unexpected(PeerError::protocol("no endpoints configured"));

  std::optional<Db> snapshot;
  if (config.store) {
    auto loaded = co_await load_snapshot(config);
    if (!loaded) co_return std::unexpected(PeerError::snapshot(std::move(loaded.error())));
    snapshot = std::move(*loaded);
  }
  const uint64_t start_basis = snapshot ? snapshot->basis_t() : 0;

  std::optional<PeerError> last_error;
  std::optional<protocol::TransactorClient> client;
  std::optional<SubscribeStream> stream;
  size_t chosen = 0;
  for (size_t i = 0; i < config.endpoints.size(); ++i) {
    const std::string endpoint = config.endpoints[i];
    auto channel = co_await connect_endpoint(config, endpoint);
    if (!channel) {
      // A later failure replaces an earlier one: if three endpoints fail, the caller gets the
      // third one's error.
      last_error = std::move(channel.error());
      continue;
    }
    protocol::TransactorClient candidate(std::move(*channel), config.token);
    protocol::SubscribeRequest request;
    request.database = config.database;
    request.protocol_version = protocol::kProtocolVersion;
    request.basis_t = start_basis;
    auto subscribed = co_await candidate.subscribe(std::move(request));
    if (!subscribed) {
      last_error = PeerError::status(std::move(subscribed.error()));
      continue;
    }
    client.emplace(std::move(candidate));
    stream.emplace(std::move(*subscribed));
    chosen = i;
    break;
  }
  // Without a stream, each endpoint left the loop through a continue, and both of those set
  // last_error first.
  if (!stream) co_return std::unexpected(std::move(*last_error));

  std::optional<PeerState> state;
  if (snapshot) {
    // Taken before the snapshot itself is moved into the state.
    KeywordInterner interner = snapshot->interner();
    Idents idents = snapshot->idents();
    state = PeerState{std::move(*snapshot), std::move(interner), std::move(idents)};
    snapshot.reset();
  }
  auto shared = std::make_shared<PeerShared>(std::move(config), start_basis, std::move(state), std::move(*client),
                                             chosen);
  client.reset();

  auto first = co_await stream->next();
  auto target = accept_handshake(*shared, std::move(first));
  if (!target) co_return std::unexpected(std::move(target.error()));

  // Backfill until the basis the transactor had at the handshake.
  while (shared->basis_watch()->value() < *target) {
    auto next = co_await stream->next();
    if (!next) co_return std::unexpected(PeerError::status(std::move(next.error())));
    if (!*next) co_return std::unexpected(PeerError::protocol("subscription ended during backfill"));
    const protocol::SubscribeItem::Item& item = (*next)->item;
    if (std::holds_alternative<std::monostate>(item)) continue;
    auto applied = apply_item(*shared, item);
    if (!applied) co_return std::unexpected(std::move(applied.error()));
  }

  // Passes a copy of shared, so the task and the Peer returned next hold the same state.
  SubscriptionGuard guard = SubscriptionTask::spawn(shared, std::move(*stream));
  co_return Peer(std::move(shared), std::move(guard));
}

}  // namespace velmor::peer
