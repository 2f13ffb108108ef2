// The two interfaces every connection offers, whatever kind it is: a
// Connection hands out database handles and writes, a Database reads one
// database (through a view chosen per read by a DbSelector). The API layer
// holds a Connection per connected backend and a DbHandle per database
// handle, and never knows which implementation answers:
//   - local: LocalClient (a Connection over an embedded peer) and
//     LocalDatabase (a Database over one immutable database value);
//   - remote: RemoteClient, both the Connection and the Database of a peer
//     server reached over gRPC.
//
// Operations. Every slot but database_name returns an asynchronous
// operation: an asio::awaitable that does no work until it is awaited and
// then completes once, with its value or a ClientError. Implementations are
// owned through std::shared_ptr and derive from enable_shared_from_this;
// calling a slot moves its arguments, together with a shared reference to
// the object (shared_from_this()), into the coroutine frame, so the
// operation keeps its object alive until it has completed or been dropped.
// A slot must therefore only be called on an object owned by a shared_ptr.
//
// Thread safety: Connection and Database objects take no locks of their own
// and may be used by any number of tasks on any threads at once. Records
// returned by an operation belong to the caller.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "client/client_error.h"
#include "core/datom_key.h"
#include "core/edn.h"
#include "query/ast.h"

namespace velmor::client {

// Which view of a database one read uses. `value` is the t of AsOf and
// Since, the instant in Unix milliseconds of AsOfInstant and SinceInstant
// (stored as its two's-complement bits), and carries nothing for Current
// and History.
struct DbSelector {
  enum class Kind : uint8_t {
    Current = 0,
    AsOf = 1,
    Since = 2,
    History = 3,
    AsOfInstant = 4,
    SinceInstant = 5,
  };
  Kind kind = Kind::Current;
  uint64_t value = 0;

  static DbSelector current() { return {}; }
  static DbSelector as_of(uint64_t t) { return {Kind::AsOf, t}; }
  static DbSelector since(uint64_t t) { return {Kind::Since, t}; }
  static DbSelector history() { return {Kind::History, 0}; }
  static DbSelector as_of_instant(int64_t ms) { return {Kind::AsOfInstant, static_cast<uint64_t>(ms)}; }
  static DbSelector since_instant(int64_t ms) { return {Kind::SinceInstant, static_cast<uint64_t>(ms)}; }

  // The selector's code, 0 to 5.
  uint8_t code() const noexcept { return static_cast<uint8_t>(kind); }
  uint64_t t() const noexcept { return value; }
  int64_t instant_ms() const noexcept { return static_cast<int64_t>(value); }

  friend bool operator==(const DbSelector&, const DbSelector&) = default;
};

template <class T>
using ClientResult = std::expected<T, ClientError>;
// An asynchronous operation of a Connection or Database slot.
template <class T>
using ClientOp = asio::awaitable<ClientResult<T>>;

class Database;

// A database to read and the view to read it through. Reading through a
// handle calls the Database slot with `selector` as the first argument;
// handles for other views are derived by replacing the selector.
struct DbHandle {
  DbSelector selector;
  std::shared_ptr<Database> database;
};

// The result of `transact`.
struct TxReportData {
  uint64_t basis_before = 0;  // the database basis before the transaction
  uint64_t basis_t = 0;       // the basis of the transaction
  int64_t tx_instant = 0;     // Unix ms as the server reported it; 0 when absent
  // tempid text -> entity id, ordered by the text's bytes.
  std::map<std::string, uint64_t> tempids;
  // The database after the transaction: locally selector Current over a
  // value whose basis is at least basis_t; remotely as-of basis_t over the
  // connection itself.
  DbHandle db_after;
};

// The result of `stats`; basis_t is the basis of the database read.
struct DbStats {
  uint64_t basis_t = 0;
  uint64_t datom_count = 0;
  uint64_t entity_count = 0;
  uint64_t attribute_count = 0;

  friend bool operator==(const DbStats&, const DbStats&) = default;
};

// One row of `datoms`.
struct DatomRow {
  uint64_t e = 0;
  uint64_t a = 0;
  Edn v;
  uint64_t tx = 0;
  bool added = true;
};

// The result of `query`: `value` already has the shape `find_spec` names
// (a vector of rows for Rel, of values for Coll, one row or nil for Tuple,
// one value or nil for Scalar).
struct QueryOutput {
  Edn value;
  FindSpec find_spec;
};

// Slot order: database_name, query, pull, datoms, stats.
class Database {
 public:
  virtual ~Database() = default;

  // Synchronous, no I/O, never fails; valid while the object lives.
  virtual std::string_view database_name() const = 0;
  // `args` are the query's inputs other than database sources, in the order
  // of its :in entries; `fuel` absent means no budget.
  virtual ClientOp<QueryOutput> query(DbSelector selector, Edn query, std::vector<Edn> args,
                                      std::optional<uint64_t> fuel) = 0;
  // `entity` is an entity position: an id, an ident, a lookup ref or #eid.
  virtual ClientOp<Edn> pull(DbSelector selector, Edn pattern, Edn entity) = 0;
  // `components` are the leading components of the index, in its order;
  // `limit` 0 means no limit. Rows come in index order.
  virtual ClientOp<std::vector<DatomRow>> datoms(DbSelector selector, IndexKind index, std::vector<Edn> components,
                                                 uint64_t limit) = 0;
  virtual ClientOp<DbStats> stats(DbSelector selector) = 0;
};

// Slot order: database_name, db, transact, sync.
class Connection {
 public:
  virtual ~Connection() = default;

  // Synchronous, no I/O, never fails; valid while the object lives.
  virtual std::string_view database_name() const = 0;
  // A handle (selector Current) over the current database; never fails.
  virtual ClientOp<DbHandle> db() = 0;
  // Takes the transaction forms over.
  virtual ClientOp<TxReportData> transact(std::vector<Edn> tx_data) = 0;
  // A handle (selector Current) over a database at least as new as the
  // basis the transactor reports (locally); remotely the same as db().
  virtual ClientOp<DbHandle> sync() = 0;
};

}  // namespace velmor::client
