// RemoteClient: the Connection and also the Database of a peer server
// reached over gRPC. It does no database work of its own: transact, query,
// pull, datoms and stats are each exactly one call to velmor.v1.PeerServer,
// with values, forms, queries, results and tempids as wire-codec bytes; db
// and sync make no call and hand back a handle on this same object, so the
// server decides what "current" is at each read. A transaction's db_after
// is this object as of the reported basis.
//
// Every failed call is ClientError::Status with the status unchanged (the
// server's, the transport's, or the call layer's own: "Service was not
// ready: {}", "Missing response message.", the 4 MiB OUT_OF_RANGE text, an
// undecodable reply). Reply bytes that are no wire value are
// ClientError::Wire; malformed tempids ClientError::Protocol; query chunks
// that cannot be assembled ClientError::Invalid. Nothing is retried.
//
// A RemoteClient is owned through std::shared_ptr and never changes after it
// is built; any number of operations may run on it at once from any thread,
// each on its own copy of the service client over the one shared channel.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "client/client.h"
#include "core/edn.h"
#include "core/keyword.h"
#include "core/value.h"
#include "peer/config.h"
#include "protocol/clients.h"
#include "protocol/messages.h"

namespace velmor::client {

class RemoteClient final : public Connection, public Database, public std::enable_shared_from_this<RemoteClient> {
 public:
  static std::shared_ptr<RemoteClient> make(protocol::PeerServerClient client, std::string database_name);
  RemoteClient(protocol::PeerServerClient client, std::string database_name);

  // Opens a channel to `endpoint` (peer/channel.h) and builds the client. An
  // endpoint text that is no URI is ClientError::Protocol "bad endpoint:
  // invalid URI"; TLS settings that cannot be applied and a connection that
  // cannot be made are ClientError::Transport. The token is never shown.
  static asio::awaitable<ClientResult<std::shared_ptr<RemoteClient>>> connect(
      std::string endpoint, std::string database_name, std::optional<std::string> token,
      std::optional<peer::TlsClientSettings> tls, std::chrono::nanoseconds connect_timeout = peer::kConnectTimeout);

  // Both interfaces answer with the same field.
  std::string_view database_name() const override { return database_name_; }

  ClientOp<DbHandle> db() override;
  ClientOp<TxReportData> transact(std::vector<Edn> tx_data) override;
  ClientOp<DbHandle> sync() override;

  ClientOp<QueryOutput> query(DbSelector selector, Edn query, std::vector<Edn> args,
                              std::optional<uint64_t> fuel) override;
  ClientOp<Edn> pull(DbSelector selector, Edn pattern, Edn entity) override;
  ClientOp<std::vector<DatomRow>> datoms(DbSelector selector, IndexKind index, std::vector<Edn> components,
                                         uint64_t limit) override;
  ClientOp<DbStats> stats(DbSelector selector) override;

 private:
  static ClientOp<DbHandle> run_db(std::shared_ptr<RemoteClient> self);
  static ClientOp<TxReportData> run_transact(std::shared_ptr<RemoteClient> self, std::vector<Edn> tx_data);
  static ClientOp<QueryOutput> run_query(std::shared_ptr<RemoteClient> self, DbSelector selector, Edn query,
                                         std::vector<Edn> args, std::optional<uint64_t> fuel);
  static ClientOp<Edn> run_pull(std::shared_ptr<RemoteClient> self, DbSelector selector, Edn pattern, Edn entity);
  static ClientOp<std::vector<DatomRow>> run_datoms(std::shared_ptr<RemoteClient> self, DbSelector selector,
                                                    IndexKind index, std::vector<Edn> components, uint64_t limit);
  static ClientOp<DbStats> run_stats(std::shared_ptr<RemoteClient> self, DbSelector selector);

  protocol::PeerServerClient client_;
  std::string database_name_;
};

namespace remote {

// The DatabaseSelector of one read: the connection's database name and the
// view of `selector`, values written unchanged.
protocol::DatabaseSelector database_selector(const std::string& database_name, DbSelector selector);

// One streamed query chunk, held undecoded until the stream has ended.
struct QueryChunk {
  std::string rows;
  int32_t shape = 0;
  bool last = false;
};

// The find spec named by the first chunk's shape (read as unsigned 32-bit):
// 2 Coll, 3 Tuple, 4 Scalar, anything else (and no chunk) Rel.
FindSpec::Kind find_spec_kind(const std::vector<QueryChunk>& chunks);

// The result value: the first chunk's value alone when its shape is 3 or 4,
// otherwise the rows of every chunk's vector, in order, in one vector. A
// failure gives its message text.
std::expected<Edn, std::string> assemble_query_result(const std::vector<QueryChunk>& chunks);

// The Edn form of one received datom value, keywords resolved through the
// call's interner (an id it lacks gives Nil), sealed values as the
// "velmor/redacted" placeholder with the numeric class id.
Edn value_to_edn(const Value& value, const KeywordInterner& interner);

}  // namespace remote
}  // namespace velmor::client
