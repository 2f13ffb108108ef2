// LocalDatabase: the Database of a local connection. It answers query, pull,
// datoms and stats in memory from one immutable database value, the value
// the embedded peer had when the handle was made; later transactions never
// change what it reads. Each read first applies its DbSelector to that
// value. Reads that may meet sealed values (query, pull, datoms) take the
// connection's protection keys, which the connection loads once; apart from
// that await a read runs in one stretch without pausing, and it locks
// nothing of the peer.
//
// Entity positions given by the caller (an id, an ident, a lookup ref or
// #eid) are resolved by local::resolve_entity.
//
// Thread safety: immutable after construction; any number of reads may run
// at once on one LocalDatabase, on any threads. The shared state a read
// touches (the once-only key load, the unsealer's cache, the lazily built
// indexes and statistics of a value) guards itself.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "client/client.h"
#include "core/edn.h"
#include "core/schema.h"
#include "core/value.h"
#include "db/db.h"
#include "db/protect.h"
#include "peer/peer_error.h"

namespace velmor::client {

// Where a LocalDatabase takes the connection's protection keys from: the
// LocalClient, which loads them once per peer and hands every caller the
// same Unsealer.
class UnsealerSource {
 public:
  virtual ~UnsealerSource() = default;
  virtual asio::awaitable<std::expected<std::shared_ptr<const Unsealer>, peer::PeerError>> load_unsealer() = 0;
};

class LocalDatabase final : public Database, public std::enable_shared_from_this<LocalDatabase> {
 public:
  // Wraps a value taken from the peer behind `client`: a handle with
  // selector Current on a new LocalDatabase that keeps `client` (and so the
  // peer and its subscription) alive. Never fails.
  static DbHandle new_(std::shared_ptr<UnsealerSource> client, std::string database_name, Db db);

  LocalDatabase(std::shared_ptr<UnsealerSource> client, std::string database_name, Db db);

  std::string_view database_name() const override { return database_name_; }
  ClientOp<QueryOutput> query(DbSelector selector, Edn query, std::vector<Edn> args,
                              std::optional<uint64_t> fuel) override;
  ClientOp<Edn> pull(DbSelector selector, Edn pattern, Edn entity) override;
  ClientOp<std::vector<DatomRow>> datoms(DbSelector selector, IndexKind index, std::vector<Edn> components,
                                         uint64_t limit) override;
  // Never fails, and loads no keys.
  ClientOp<DbStats> stats(DbSelector selector) override;

  // The value one read uses: `db` seen through `selector`. Every view keeps
  // the basis_t of `db`.
  static Db apply_selector(const Db& db, DbSelector selector);

  const Db& db() const { return db_; }

 private:
  static ClientOp<QueryOutput> run_query(std::shared_ptr<LocalDatabase> self, DbSelector selector, Edn query,
                                         std::vector<Edn> args, std::optional<uint64_t> fuel);
  static ClientOp<Edn> run_pull(std::shared_ptr<LocalDatabase> self, DbSelector selector, Edn pattern, Edn entity);
  static ClientOp<std::vector<DatomRow>> run_datoms(std::shared_ptr<LocalDatabase> self, DbSelector selector,
                                                    IndexKind index, std::vector<Edn> components, uint64_t limit);
  static ClientOp<DbStats> run_stats(std::shared_ptr<LocalDatabase> self, DbSelector selector);

  // The connection's shared Unsealer; a failure to load it is the read's
  // failure, as ClientError::Peer.
  asio::awaitable<ClientResult<std::shared_ptr<const Unsealer>>> unsealer();

  const Db db_;
  const std::string database_name_;
  const std::shared_ptr<UnsealerSource> client_;
};

namespace local {

// The entity an entity position names: a long n >= 0, an ident keyword, a
// lookup ref [attr value], or #eid n with n >= 0. Every failure is
// ClientError::Invalid with its message.
ClientResult<EntityId> resolve_entity(const Db& db, const Edn& position);

// `value` coerced to the type of `attr` (exec::coerce_to_attribute_type)
// when there is a schema attribute, else unchanged.
Value coerce_lookup_value(const Attribute* attr, Value value);

}  // namespace local

}  // namespace velmor::client
