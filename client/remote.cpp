/*
 * Carries out the connection and database operations by calls to a peer server. One RemoteClient
 * plays both parts: a handle pairs it with a selector, and that selector travels with each read,
 * so db and sync need no call. The other operations encode their EDN arguments, await the call and
 * decode the reply or its stream of chunks. A failed call becomes Status and an undecodable reply
 * Wire, except in a query, where it becomes Invalid; malformed tempids become Protocol.
 */
#include "client/remote.h"

#include <utility>

#include "core/edn_convert.h"
#include "core/wire.h"
#include "core/wire_datoms.h"
#include "peer/channel.h"

namespace velmor::client {
namespace {

ClientError status_error(protocol::Status s) { return ClientError::status(std::move(s)); }

}  // namespace

// ---- Pieces ----

namespace remote {

protocol::DatabaseSelector database_selector(const std::string& database_name, DbSelector selector) {
  protocol::DatabaseSelector s;
  s.database = database_name;
  switch (selector.kind) {
    // The view keeps its default state, which is how a request for the current database is sent.
    case DbSelector::Kind::Current: break;
    case DbSelector::Kind::AsOf: s.view = protocol::AsOf{selector.t()}; break;
    case DbSelector::Kind::Since: s.view = protocol::Since{selector.t()}; break;
    case DbSelector::Kind::History: s.view = protocol::History{}; break;
    case DbSelector::Kind::AsOfInstant: s.view = protocol::AsOfInstant{selector.instant_ms()}; break;
    case DbSelector::Kind::SinceInstant: s.view = protocol::SinceInstant{selector.instant_ms()}; break;
  }
  return s;
}

// Only the first chunk's shape counts. A stream without chunks, or a shape other than 2, 3 or 4,
// is taken as a relation.
FindSpec::Kind find_spec_kind(const std::vector<QueryChunk>& chunks) {
  if (chunks.empty()) return FindSpec::Kind::Rel;
  switch (static_cast<uint32_t>(chunks.front().shape)) {
    case 2: return FindSpec::Kind::Coll;
    case 3: return FindSpec::Kind::Tuple;
    case 4: return FindSpec::Kind::Scalar;
    default: return FindSpec::Kind::Rel;
  }
}

// For shapes 3 and 4 the first chunk holds the whole value, and later chunks are not read.
// Otherwise each chunk is a vector whose items are appended in order: [[1] [2]] followed by [[3]]
// gives [[1] [2] [3]]. No chunks at all give an empty vector, not an error.
std::expected<Edn, std::string> assemble_query_result(const std::vector<QueryChunk>& chunks) {
  if (!chunks.empty() && (chunks.front().shape == 3 || chunks.front().shape == 4)) {
    auto value = wire::decode_value(chunks.front().rows);
    if (!value) return std::unexpected(value.error().message());
    return std::move(*value);
  }
  std::vector<Edn> rows;
  for (const QueryChunk& chunk : chunks) {
    auto value = wire::decode_value(chunk.rows);
    if (!value) return std::unexpected(value.error().message());
    // Tested before items() is used, so a chunk holding some other kind of value is reported with
    // its text.
    if (!value->is(EdnKind::Vector)) return std::unexpected("bad result chunk " + value->to_string());
    for (const Edn& row : value->items()) rows.push_back(row);
  }
  return Edn::vector(std::move(rows));
}

// The interner must be the one the value was decoded with, since a keyword value is resolved
// through it. A keyword it cannot resolve becomes nil; the other kinds take the general
// conversion.
Edn value_to_edn(const Value& value, const KeywordInterner& interner) {
  if (value.kind() == ValueKind::Keyword) {
    if (auto k = interner.resolve(value.as_keyword())) return Edn::keyword(std::move(*k));
    return Edn::nil();
  }
  // No idents: a sealed value's class shows as its number. Never destroyed:
  // a call may still be converting a reply on a runtime worker while the
  // process exits.
  static const Idents& no_idents = *new Idents();
  return velmor::value_to_edn(interner, no_idents, value);
}

}  // namespace remote

// ---- RemoteClient ----

std::shared_ptr<RemoteClient> RemoteClient::make(protocol::PeerServerClient client, std::string database_name) {
  return std::make_shared<RemoteClient>(std::move(client), std::move(database_name));
}

RemoteClient::RemoteClient(protocol::PeerServerClient client, std::string database_name)
    : client_(std::move(client)), database_name_(std::move(database_name)) {}

// The parameters are taken by value because the coroutine may still need them after the caller's
// own variables are gone.
asio::awaitable<ClientResult<std::shared_ptr<RemoteClient>>> RemoteClient::connect(
    std::string endpoint, std::string database_name, std::optional<std::string> token,
    std::optional<peer::TlsClientSettings> tls, std::chrono::nanoseconds connect_timeout) {
  auto channel = co_await peer::open_channel(std::move(endpoint), std::move(tls), connect_timeout);
  if (!channel) {
    // An error in the endpoint itself is reported as Protocol with its message; failures at other
    // steps become Transport, whose detail is kept apart from the displayed text.
    if (channel.error().step == peer::ConnectError::Step::Endpoint) {
      co_return std::unexpected(ClientError::protocol(channel.error().message()));
    }
    co_return std::unexpected(
        ClientError::transport(peer::PeerError::TransportKind::Transport, std::move(channel.error().detail)));
  }
  protocol::PeerServerClient client(std::move(*channel), std::move(token));
  // Nothing is asked of the server about the database name here, so an unknown name can only show
  // in a later call.
  co_return make(std::move(client), std::move(database_name));
}

// Like the slots below, this needs a client owned by a shared_ptr, as make provides; the operation
// holds that reference while it runs.
ClientOp<DbHandle> RemoteClient::db() { return run_db(shared_from_this()); }
// The same as db: there is no local copy that could lag behind, and the handle pins no basis, so
// each read through it asks for the current view anew.
ClientOp<DbHandle> RemoteClient::sync() { return run_db(shared_from_this()); }

ClientOp<TxReportData> RemoteClient::transact(std::vector<Edn> tx_data) {
  return run_transact(shared_from_this(), std::move(tx_data));
}

ClientOp<QueryOutput> RemoteClient::query(DbSelector selector, Edn query, std::vector<Edn> args,
                                          std::optional<uint64_t> fuel) {
  return run_query(shared_from_this(), selector, std::move(query), std::move(args), fuel);
}

ClientOp<Edn> RemoteClient::pull(DbSelector selector, Edn pattern, Edn entity) {
  return run_pull(shared_from_this(), selector, std::move(pattern), std::move(entity));
}

ClientOp<std::vector<DatomRow>> RemoteClient::datoms(DbSelector selector, IndexKind index,
                                                     std::vector<Edn> components, uint64_t limit) {
  return run_datoms(shared_from_this(), selector, index, std::move(components), limit);
}

ClientOp<DbStats> RemoteClient::stats(DbSelector selector) { return run_stats(shared_from_this(), selector); }

ClientOp<DbHandle> RemoteClient::run_db(std::shared_ptr<RemoteClient> self) {
  DbHandle handle;
  handle.selector = DbSelector::current();
  // The client is its own Database, so the handle takes over the reference and keeps it alive.
  handle.database = std::move(self);
  co_return handle;
}

ClientOp<TxReportData> RemoteClient::run_transact(std::shared_ptr<RemoteClient> self, std::vector<Edn> tx_data) {
  protocol::TransactRequest request;
  request.database = self->database_name_;
  request.tx_data = wire::encode_value(Edn::vector(std::move(tx_data)));
  // A copy for this call, held in the coroutine frame until the call ends, so operations running
  // at once do not share one client object. The other calls do the same.
  protocol::PeerServerClient client = self->client_;
  auto reply = co_await client.transact(request);
  if (!reply) co_return std::unexpected(status_error(std::move(reply.error())));

  auto tempids = wire::decode_value(reply->tempids);
  if (!tempids) co_return std::unexpected(ClientError::wire(tempids.error()));
  // pairs() below relies on this test.
  if (!tempids->is(EdnKind::Map)) co_return std::unexpected(ClientError::protocol("tempids must be a map"));
  TxReportData report;
  // A reply of {"new-user" 1001} gives the tempid "new-user" the entity id 1001. One bad entry
  // fails the operation, although the server has already answered the transaction call with
  // success.
  for (const auto& [key, value] : tempids->pairs()) {
    if (!key.is(EdnKind::Str) || !value.is(EdnKind::Long)) {
      co_return std::unexpected(ClientError::protocol("bad tempid entry"));
    }
    // Tested before the cast to unsigned, where -1 would become 18446744073709551615.
    if (value.as_long() < 0) co_return std::unexpected(ClientError::protocol("bad entity id"));
    report.tempids.emplace(std::string(key.text()), static_cast<uint64_t>(value.as_long()));
  }
  report.basis_before = reply->basis_before;
  report.basis_t = reply->basis_t;
  report.tx_instant = reply->tx_instant;
  // Pinned to the basis of this transaction: if basis_t is 57, reads through db_after ask for the
  // view as of 57, even after later transactions.
  report.db_after.selector = DbSelector::as_of(reply->basis_t);
  // Leaves self empty, so it must follow the last use of self.
  report.db_after.database = std::move(self);
  co_return report;
}

ClientOp<QueryOutput> RemoteClient::run_query(std::shared_ptr<RemoteClient> self, DbSelector selector, Edn query,
                                              std::vector<Edn> args, std::optional<uint64_t> fuel) {
  protocol::QueryRequest request;
  // The request can hold several selectors, but this call sends exactly one.
  request.selectors.push_back(remote::database_selector(self->database_name_, selector));
  request.query = wire::encode_value(query);
  // The arguments travel as one vector. Their number is not compared with the query's inputs here,
  // unlike in the local client.
  request.inputs = wire::encode_value(Edn::vector(std::move(args)));
  // No fuel is sent as 0, so an explicit 0 and an absent value look the same to the server.
  request.fuel = fuel.value_or(0);
  protocol::PeerServerClient client = self->client_;
  auto stream = co_await client.query(request);
  if (!stream) co_return std::unexpected(status_error(std::move(stream.error())));
  std::vector<remote::QueryChunk> chunks;
  // next() has three outcomes: an error, an empty optional at the end of the stream, or a chunk.
  // An error midway discards the chunks already received, and the loop ends with the stream, not
  // at a chunk marked last.
  for (;;) {
    auto chunk = co_await stream->next();
    if (!chunk) co_return std::unexpected(status_error(std::move(chunk.error())));
    if (!*chunk) break;
    chunks.push_back(remote::QueryChunk{std::move((*chunk)->rows), (*chunk)->shape, (*chunk)->last});
  }
  // Only the kind can be told from the reply; the other parts of the spec keep their defaults.
  FindSpec spec;
  spec.kind = remote::find_spec_kind(chunks);
  auto value = remote::assemble_query_result(chunks);
  // The assembly reports plain text for both a decoding failure and a wrong chunk, so both become
  // Invalid.
  if (!value) co_return std::unexpected(ClientError::invalid(std::move(value.error())));
  QueryOutput out;
  out.value = std::move(*value);
  out.find_spec = std::move(spec);
  co_return out;
}

ClientOp<Edn> RemoteClient::run_pull(std::shared_ptr<RemoteClient> self, DbSelector selector, Edn pattern,
                                     Edn entity) {
  protocol::PullRequest request;
  request.selector = remote::database_selector(self->database_name_, selector);
  request.pattern = wire::encode_value(pattern);
  // Sent as the caller wrote it; idents and lookup refs are not resolved on this side.
  request.entity = wire::encode_value(entity);
  protocol::PeerServerClient client = self->client_;
  auto reply = co_await client.pull(request);
  if (!reply) co_return std::unexpected(status_error(std::move(reply.error())));
  auto value = wire::decode_value(reply->result);
  if (!value) co_return std::unexpected(ClientError::wire(value.error()));
  co_return std::move(*value);
}

ClientOp<std::vector<DatomRow>> RemoteClient::run_datoms(std::shared_ptr<RemoteClient> self, DbSelector selector,
                                                         IndexKind index, std::vector<Edn> components,
                                                         uint64_t limit) {
  protocol::DatomsRequest request;
  request.selector = remote::database_selector(self->database_name_, selector);
  // The index goes by name, so the request does not depend on the enum's numbering.
  request.index = std::string(index_kind_name(index));
  request.components = wire::encode_value(Edn::vector(std::move(components)));
  request.limit = limit;  // the server applies it; every row it sends is returned
  protocol::PeerServerClient client = self->client_;
  auto stream = co_await client.datoms(request);
  if (!stream) co_return std::unexpected(status_error(std::move(stream.error())));
  // One keyword table per call, dropped with it.
  KeywordInterner interner;
  std::vector<DatomRow> rows;
  for (;;) {
    auto chunk = co_await stream->next();
    if (!chunk) co_return std::unexpected(status_error(std::move(chunk.error())));
    if (!*chunk) break;
    // Chunks of one stream share the interner, so keywords from earlier chunks stay resolvable
    // while later ones are decoded.
    auto datoms = wire::decode_datoms((*chunk)->datoms, interner);
    if (!datoms) co_return std::unexpected(ClientError::wire(datoms.error()));
    for (const Datom& d : *datoms) {
      // Converted to EDN while the interner still exists; the returned rows do not depend on it.
      rows.push_back(DatomRow{d.e, d.a, remote::value_to_edn(d.v, interner), d.tx, d.added});
    }
  }
  co_return rows;
}

ClientOp<DbStats> RemoteClient::run_stats(std::shared_ptr<RemoteClient> self, DbSelector selector) {
  protocol::DbStatsRequest request;
  request.selector = remote::database_selector(self->database_name_, selector);
  protocol::PeerServerClient client = self->client_;
  auto reply = co_await client.db_stats(request);
  if (!reply) co_return std::unexpected(status_error(std::move(reply.error())));
  // The values are matched by position, so this order must follow the fields of DbStats.
  co_return DbStats{reply->basis_t, reply->datom_count, reply->entity_count, reply->attribute_count};
}

}  // namespace velmor::client
