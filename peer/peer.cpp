#include "peer/peer.h"

#include <cstdio>
#include <cstdlib>
#include <limits>
#include <utility>
#include <vector>

#include "core/wire.h"
#include "core/wire_datoms.h"
#include "core/wire_schema.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace velmor::peer {
namespace {

// The transaction's instant: the report's, unless the datoms assert
// :db/txInstant for the transaction entity (and do not retract that value
// again).
int64_t settle_instant(uint64_t t, int64_t report_instant, const std::vector<Datom>& datoms) {
  const EntityId tx = tx_entity(t);
  std::optional<int64_t> candidate;
  for (const Datom& d : datoms) {
    if (d.e != tx || d.a != kTxInstantAttr || !d.v.is(ValueKind::Instant)) continue;
    int64_t instant = d.v.as_long();
    if (d.added) {
      candidate = instant;
    } else if (candidate && *candidate == instant) {
      candidate.reset();
    }
  }
  return candidate.value_or(report_instant);
}

[[noreturn]] void missing_database() {
  std::fputs("internal invariant failed: connection is initialized\n", stderr);
  std::abort();
}

}  // namespace

WaitLimit WaitLimit::from_duration(std::chrono::nanoseconds d) {
  int64_t ns = std::max<int64_t>(d.count(), 0);
  return {static_cast<uint64_t>(ns / 1'000'000'000), static_cast<uint32_t>(ns % 1'000'000'000)};
}

std::optional<std::chrono::steady_clock::time_point> WaitLimit::deadline_after(
    std::chrono::steady_clock::time_point now) const {
  using Clock = std::chrono::steady_clock;
  // Room left on the clock, in whole seconds and nanoseconds.
  const auto room = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now).count();
  if (room < 0) return std::nullopt;
  const uint64_t room_seconds = static_cast<uint64_t>(room) / 1'000'000'000;
  if (seconds > room_seconds) return std::nullopt;
  const uint64_t total = seconds * 1'000'000'000 + nanos;  // seconds <= room_seconds: no overflow
  if (total > static_cast<uint64_t>(room)) return std::nullopt;
  return now + std::chrono::nanoseconds(static_cast<int64_t>(total));
}

PeerShared::PeerShared(PeerConfig config, uint64_t start_basis, std::optional<PeerState> state,
                       protocol::TransactorClient client, size_t endpoint_index)
    : config_(std::move(config)),
      basis_watch_(runtime::Watch::make(start_basis)),
      state_(std::move(state)),
      client_(std::move(client)),
      endpoint_index_(endpoint_index) {}

PeerShared::~PeerShared() { basis_watch_->close(); }

Db PeerShared::current_db() const {
  std::shared_lock lock(state_mu_);
  if (!state_) missing_database();
  return state_->db;
}

std::optional<Db> PeerShared::db_if_any() const {
  std::shared_lock lock(state_mu_);
  if (!state_) return std::nullopt;
  return state_->db;
}

std::optional<PeerState> PeerShared::state_copy() const {
  std::shared_lock lock(state_mu_);
  return state_;
}

protocol::TransactorClient PeerShared::client() const {
  std::lock_guard lock(client_mu_);
  return client_;
}

void PeerShared::install_client(protocol::TransactorClient client) {
  // The old client is released after the lock.
  {
    std::lock_guard lock(client_mu_);
    std::swap(client_, client);
  }
}

std::optional<WaitLimit> PeerShared::idle_timeout() const {
  if (config_.idle_timeout) return WaitLimit::from_duration(*config_.idle_timeout);
  const uint64_t interval = heartbeat_interval_ms();
  if (interval == 0) return std::nullopt;
  const uint64_t limit =
      interval > std::numeric_limits<uint64_t>::max() / 3 ? std::numeric_limits<uint64_t>::max() : interval * 3;
  return WaitLimit::from_millis(limit);
}

std::expected<void, PeerError> apply_item(PeerShared& shared, const protocol::SubscribeItem::Item& item) {
  const auto* report = std::get_if<protocol::TxReport>(&item);
  // Handshakes (after the first item), heartbeats and index bases change
  // nothing here.
  if (!report) return {};

  std::lock_guard writer(shared.writer_mu_);
  // Only this writer replaces the state, so a copy taken under the read
  // lock stays current while the report is decoded and applied unlocked;
  // readers are held up only for the copy and the swap.
  std::optional<PeerState> base;
  {
    std::shared_lock lock(shared.state_mu_);
    if (!shared.state_) return std::unexpected(PeerError::protocol("report before handshake"));
    if (report->t <= shared.state_->db.basis_t()) return {};
    base = shared.state_;
  }

  // Decoded against a copy: keywords interned by a report that fails stay
  // out of the state's interner, so a later report that brings them again
  // still re-derives the database that must resolve them.
  KeywordInterner interner = base->interner;
  const size_t known = interner.size();
  auto datoms = wire::decode_datoms(report->datoms, interner);
  if (!datoms) return std::unexpected(PeerError::wire(datoms.error()));
  const int64_t instant = settle_instant(report->t, report->tx_instant, *datoms);

  Db db = std::move(base->db);
  if (interner.size() > known) db = Db::with_idents(std::move(db), base->idents, interner);
  // The state still holds the old value, so its indexes are path-copied and
  // stay as they are for readers; moving only spares a copy of the value.
  db = std::move(db).apply_tx(report->t, instant, *datoms);

  {
    std::unique_lock lock(shared.state_mu_);
    std::swap(shared.state_->db, db);
    std::swap(shared.state_->interner, interner);
  }
  // The replaced values (now in `db`, `interner`, `base`) are released
  // after the lock, and the watch is sent after it too.
  shared.basis_watch_->send(report->t);
  return {};
}

std::expected<uint64_t, PeerError> accept_handshake(
    PeerShared& shared, std::expected<std::optional<protocol::SubscribeItem>, protocol::Status> first) {
  if (!first) return std::unexpected(PeerError::status(std::move(first.error())));
  if (!*first || std::holds_alternative<std::monostate>((*first)->item)) {
    return std::unexpected(PeerError::protocol("subscription ended before handshake"));
  }
  const auto* handshake = std::get_if<protocol::Handshake>(&(*first)->item);
  if (!handshake) return std::unexpected(PeerError::protocol("subscription must begin with a handshake"));

  const uint64_t local = shared.basis_watch_->value();
  if (handshake->basis_t < local) {
    return std::unexpected(PeerError::protocol("published snapshot basis " + std::to_string(local) +
                                               " is newer than transactor basis " +
                                               std::to_string(handshake->basis_t)));
  }
  auto section = wire::decode_schema_section(handshake->schema);
  if (!section) return std::unexpected(PeerError::wire(section.error()));
  shared.heartbeat_interval_ms_.store(handshake->heartbeat_interval_ms, std::memory_order_relaxed);

  std::lock_guard writer(shared.writer_mu_);
  std::optional<PeerState> fresh;
  if (!shared.db_if_any()) {
    KeywordInterner interner;
    Db db = Db::with_idents(Db::new_(section->schema), section->idents, interner);
    fresh = PeerState{std::move(db), std::move(interner), std::move(section->idents)};
  }
  Idents replaced;
  {
    std::unique_lock lock(shared.state_mu_);
    if (fresh) {
      std::swap(shared.state_, fresh);
    } else {
      // The database keeps its schema; it takes these idents when a later
      // report brings new keywords and re-derives it.
      std::swap(shared.state_->idents, section->idents);
    }
  }
  return handshake->basis_t;
}

bool is_retryable(const PeerError& error) {
  if (error.is<PeerError::Transport>()) return true;
  const auto* status = error.get<PeerError::Status>();
  if (!status) return false;
  const std::string& message = status->status.message;
  switch (static_cast<protocol::StatusCode>(status->status.code)) {
    case protocol::StatusCode::FailedPrecondition:
      return message.find("standby") != std::string::npos || message.find("deposed") != std::string::npos;
    case protocol::StatusCode::Unavailable:
      return message.find("connect") != std::string::npos;
    default:
      return false;
  }
}

std::expected<std::map<std::string, uint64_t>, PeerError> decode_tempids(std::string_view bytes) {
  auto value = wire::decode_value(bytes);
  if (!value) return std::unexpected(PeerError::wire(value.error()));
  if (!value->is(EdnKind::Map)) return std::unexpected(PeerError::protocol("tempids must be a map"));
  std::map<std::string, uint64_t> out;
  for (const EdnPair& pair : value->pairs()) {
    if (!pair.first.is(EdnKind::Str) || !pair.second.is(EdnKind::Long)) {
      return std::unexpected(PeerError::protocol("bad tempid entry"));
    }
    const int64_t id = pair.second.as_long();
    if (id < 0) return std::unexpected(PeerError::protocol("bad entity id"));
    out[std::string(pair.first.text())] = static_cast<uint64_t>(id);
  }
  return out;
}

asio::awaitable<std::expected<Db, PeerError>> Peer::wait_for_basis(uint64_t t) const {
  // Taken before the first suspension; the caller's Peer may go meanwhile.
  std::shared_ptr<runtime::Watch> watch = shared_->basis_watch();
  std::weak_ptr<PeerShared> weak = shared_;
  auto waited = co_await watch->wait_at_least(t);
  if (waited.status != runtime::Watch::WaitStatus::Reached) co_return std::unexpected(PeerError::closed());
  std::shared_ptr<PeerShared> shared = weak.lock();
  if (!shared) co_return std::unexpected(PeerError::closed());
  co_return shared->current_db();
}

}  // namespace velmor::peer
