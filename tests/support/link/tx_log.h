// TxLog: the transaction log of the fake transactor. It keeps a schema given
// as attribute definitions and a database value, turns transaction forms
// into datoms and commits them as numbered transactions with instants.
//
// Forms it applies (anything else fails the whole transaction):
//   [:db/add e a v]   [:db/retract e a v]   [:db/retract e a]  (all values)
//   {:db/id e, :attr v, ...}  (no :db/id: a new entity; a vector, list or set
//                              value of a cardinality-many attribute is
//                              several values)
// e is an entity id, a string tempid, an ident keyword, [attr value] (a
// lookup ref) or :db/current-tx; a Ref value may be a string tempid too.
// A tempid that asserts a value of a unique-identity attribute that some
// entity already holds resolves to that entity (upsert); other tempids get
// new entities. Cardinality-one assertions retract the value they replace;
// assertions of values already held and retractions of values not held
// produce no datom; a value of a unique attribute held by another entity
// fails the transaction. Every transaction asserts :db/txInstant on its
// transaction entity. Schema changes through transactions are not supported.
//
// Attributes get the ids 100, 101, ... in definition order unless given;
// new entities are numbered in partition 2. Transaction t counts from 1.
//
// Not thread-safe: the fake transactor guards it with its own lock.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/edn.h"
#include "core/keyword.h"
#include "core/schema.h"
#include "core/value.h"
#include "db/db.h"
#include "tests/support/core/wire_encoders.h"
#include "tests/support/store/snapshot_writer.h"

namespace velmor::testing::link {

inline constexpr EntityId kFirstAttributeId = 100;
inline constexpr uint64_t kUserPartition = 2;

struct AttributeDef {
  std::string ident;  // keyword text without the colon: "person/name"
  ValueType type = ValueType::Str;
  Cardinality cardinality = Cardinality::One;
  std::optional<Unique> unique;
  bool indexed = false;
  bool is_component = false;
  bool no_history = false;
  std::optional<EntityId> id;  // absent: the next free id from 100
};

// Attribute definitions from EDN: a vector of maps with :db/ident,
// :db/valueType (:db.type/string ...), and optionally :db/cardinality
// (:db.cardinality/one or /many), :db/unique (:db.unique/identity or
// /value), :db/index, :db/isComponent, :db/noHistory (booleans) and :db/id.
std::expected<std::vector<AttributeDef>, std::string> attribute_defs_from_edn(const Edn& defs);

// A small schema for demos and smoke tests: :person/name (string, unique
// identity), :person/email (string, unique value), :person/age (long,
// indexed), :person/friend (ref, many), :person/tags (keyword, many),
// :person/born (instant), :person/score (double), :person/id (uuid),
// :person/photo (bytes), :person/active (boolean).
std::vector<AttributeDef> demo_schema();

struct CommittedTx {
  uint64_t basis_before = 0;
  uint64_t t = 0;
  int64_t tx_instant = 0;
  std::vector<Datom> datoms;               // in emitted order, :db/txInstant first
  std::map<std::string, EntityId> tempids;  // every tempid of the transaction
  std::string datoms_wire;                 // the datoms as a wire datom list
};

struct TxLogOptions {
  // Milliseconds since the Unix epoch; instants are made strictly
  // increasing from what it returns. Default: the system clock.
  std::function<int64_t()> clock;
};

class TxLog {
 public:
  static std::expected<TxLog, std::string> create(std::vector<AttributeDef> attrs, TxLogOptions options = {});

  // Applies the forms (a vector or list of forms) as the next transaction.
  // On failure nothing is committed and the text says why.
  std::expected<CommittedTx, std::string> transact(const Edn& tx_data);

  uint64_t basis_t() const { return db_.basis_t(); }
  const std::vector<CommittedTx>& log() const { return log_; }
  const Db& db() const { return db_; }
  const KeywordInterner& interner() const { return interner_; }
  const SchemaSectionSpec& schema_spec() const { return schema_spec_; }
  // The schema section the handshake carries.
  std::string schema_section() const { return encode_schema_section(schema_spec_); }
  // The published snapshot of everything committed so far.
  SnapshotSpec snapshot_spec(std::string database) const;

 private:
  TxLog() = default;

  SchemaSectionSpec schema_spec_;
  Idents idents_;
  KeywordInterner interner_;
  std::vector<Keyword> keywords_;  // interner ids 0, 1, ... in order
  Db db_;
  std::vector<CommittedTx> log_;
  uint64_t next_entity_ = 1;
  int64_t last_instant_ = 0;
  TxLogOptions options_;
};

}  // namespace velmor::testing::link
