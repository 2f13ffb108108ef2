// Db: the immutable in-memory database value of the embedded peer.
//
// A value holds a schema, the log of every datom it contains, the idents
// and the keyword interner, a view, the time index of its transactions, and
// two parts built lazily on first use: the four sorted indexes and the
// planner statistics. Applying a transaction yields a new value that shares
// the log, the idents, the interner, the time index and, where possible, the
// indexes with the old one; a reader keeps the value it took.
//
// Copying a Db is cheap: every part is shared by reference count (the
// schema too: it is immutable, so sharing it is indistinguishable from the
// copy each value is entitled to).
//
// Thread safety: a Db is immutable and any number of threads may call its
// const methods at once without locks. The index and statistics cells are
// once-only initialisers: the first reader that needs one builds it, readers
// that need it meanwhile wait for that build and then read the same result.
// The interner's local table has its own lock. Assigning to a Db object
// needs external synchronization, as for any value.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/datom_key.h"
#include "core/edn.h"
#include "core/keyword.h"
#include "core/persistent_map.h"
#include "core/persistent_vector.h"
#include "core/schema.h"
#include "core/value.h"
#include "db/indexes.h"
#include "db/planner_stats.h"

namespace velmor {

// A value built once, by the first caller that needs it; callers meanwhile
// wait for that build. A cell may also be made already built.
template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  explicit OnceCell(T value) : value_(std::move(value)) { built_.store(true, std::memory_order_release); }
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  template <class F>
  const T& get(F&& build) {
    if (!built_.load(std::memory_order_acquire)) {
      std::call_once(once_, [&] {
        value_.emplace(build());
        built_.store(true, std::memory_order_release);
      });
    }
    return *value_;
  }
  // The content when it is built, else nullptr; never builds.
  const T* get_if_built() const { return built_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  // The built content, for an owner that holds the only reference to the
  // cell and drops it afterwards; nullptr when not built.
  T* take_if_built() { return built_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

 private:
  std::once_flag once_;
  std::atomic<bool> built_{false};
  std::optional<T> value_;  // written once, before built_ turns true
};

// The time index of a value's transactions.
struct TxInstants {
  // t -> the transaction's instant (ms since the Unix epoch).
  PersistentMap<uint64_t, int64_t> by_t;
  // instant -> the largest t carrying it. Ordered by descending instant, so
  // lower_bound(x) finds the latest instant at or before x.
  PersistentMap<int64_t, uint64_t, std::greater<>> by_instant;

  // Sets by_t[t] = instant; by_instant[instant] = t unless it already maps
  // the instant to a t' >= t.
  void record(uint64_t t, int64_t instant);
  // The t of the latest instant at or before `instant`; 0 when none.
  uint64_t t_at_or_before(int64_t instant) const;
};

// The counts behind the local client's `stats`.
struct StatsCounts {
  uint64_t total_datoms = 0;
  uint64_t entity_count = 0;
  uint64_t attribute_count = 0;  // attributes with statistics
  friend bool operator==(const StatsCounts&, const StatsCounts&) = default;
};

class Db {
 public:
  // The same as Db::empty().
  Db();

  // Construction and update (the peer).

  // View Current, basis_t 0, empty log, empty schema, new empty idents and
  // interner, unbuilt cells, complete history.
  static Db empty();
  // Db::empty with `schema` (plus the built-in :db/txInstant attribute).
  static Db new_(Schema schema);
  // A value loaded from a snapshot: the datoms in the order given, the
  // instants they carry, view Current; its history starts at the snapshot.
  static Db from_snapshot(uint64_t basis_t, Schema schema, Idents idents, KeywordInterner interner,
                          std::vector<Datom> datoms);
  // `db` with new idents and interner (plus :db/txInstant in both the schema
  // and the idents); everything else stays.
  static Db with_idents(Db db, Idents idents, KeywordInterner interner);

  // The value after transaction t: its datoms are appended to the log, with
  // a :db/txInstant datom of `instant` when the datoms assert none for the
  // transaction entity, and its instant enters the time index.
  Db apply_tx(uint64_t t, int64_t instant, std::span<const Datom> datoms) const&;
  // The same from a value the caller gives up: when no other value shares
  // its indexes, they are edited in place (nodes still shared with older
  // versions are copied, each at most once), so no path is copied twice
  // and nothing is freed. Values that share the indexes stay unchanged.
  Db apply_tx(uint64_t t, int64_t instant, std::span<const Datom> datoms) &&;
  // Appends the datoms as transaction t. A Current value whose indexes are
  // built hands the new value ready indexes, updated by path copying in
  // time proportional to the datoms (each touched node copied at most once
  // per transaction); any other value leaves them unbuilt.
  Db apply_datoms(uint64_t t, std::span<const Datom> datoms) const&;
  Db apply_datoms(uint64_t t, std::span<const Datom> datoms) &&;

  // Views (the clients). None fails.

  // The value seen through view (kind, t); t is ignored for Current and
  // History. Shares the index and statistics cells when the effective view
  // stays the same.
  Db with_view(DbViewKind kind, uint64_t t) const;
  Db as_of(uint64_t t) const { return with_view(DbViewKind::AsOf, t); }
  Db since(uint64_t t) const { return with_view(DbViewKind::Since, t); }
  Db history() const { return with_view(DbViewKind::History, 0); }
  // The t of the latest transaction instant at or before `instant` (0 when
  // none) decides the view's t.
  Db as_of_instant(int64_t instant) const { return as_of(instants_.t_at_or_before(instant)); }
  Db since_instant(int64_t instant) const { return since(instants_.t_at_or_before(instant)); }

  // Reads (the clients, the query engine, transaction forms). Each builds
  // the indexes when needed.

  // The entries of one index whose keys start with `prefix` (bytes in the
  // index's key layout; empty walks the whole index), in key order.
  IndexScan scan_index(IndexKind kind, std::string_view prefix) const;
  // The same with a prefix given by components (KeyBound::of): no encoding.
  IndexScan scan(IndexKind kind, KeyBound bound) const;
  // Calls fn(const Datom&) for each entry under `bound`, in key order; fn
  // may return bool, false ending the walk. The fastest way to read.
  template <class F>
  void for_each_datom(IndexKind kind, const KeyBound& bound, F&& fn) const {
    indexes().for_each(kind, bound, std::forward<F>(fn));
  }
  // The values of attribute a of entity e, in key order.
  std::vector<Value> attribute_values(EntityId e, EntityId a) const;
  // The entity holding `v` for attribute a: the first AVET entry under A V
  // when the attribute is in AVET, else the first AEVT entry of A with an
  // equal value.
  std::optional<EntityId> entity_by_unique(EntityId a, const Value& v) const;
  // The value's statistics, computed on first use.
  const PlannerStats& planner_stats() const;
  // total_datoms, entity_count and the number of attributes with statistics.
  StatsCounts stats_counts() const;

  // The value's indexes, built on first use. The reference stays valid
  // while this value (or a copy sharing its cell) is alive.
  const Indexes& indexes() const;
  bool indexes_built() const { return indexes_->get_if_built() != nullptr; }
  bool stats_built() const { return stats_->get_if_built() != nullptr; }
  // True when both values read the same index cell (built or not).
  bool shares_indexes_with(const Db& other) const { return indexes_ == other.indexes_; }
  bool shares_stats_with(const Db& other) const { return stats_ == other.stats_; }

  // Fields.
  uint64_t basis_t() const { return basis_t_; }
  const Schema& schema() const { return *schema_; }
  const std::shared_ptr<const Schema>& schema_ptr() const { return schema_; }
  // The datom log: a snapshot's datoms, then each applied transaction's.
  const PersistentVector<Datom>& recorded() const { return recorded_; }
  const Idents& idents() const { return *idents_; }
  const std::shared_ptr<const Idents>& idents_ptr() const { return idents_; }
  const KeywordInterner& interner() const { return *interner_; }
  const std::shared_ptr<const KeywordInterner>& interner_ptr() const { return interner_; }
  DbView view() const { return view_; }
  // The view that decides what the indexes hold (see DbView::effective).
  DbView effective_view() const { return view_.effective(basis_t_); }
  const TxInstants& instants() const { return instants_; }
  // True when the log starts at the empty database, false after a snapshot.
  bool complete_history() const { return complete_history_; }

 private:
  using IndexCell = OnceCell<Indexes>;
  using StatsCell = OnceCell<PlannerStats>;

  static Db apply_datoms_with(Db base, uint64_t t, std::span<const Datom> datoms, const Datom* extra);
  static Db apply_tx_to(Db base, uint64_t t, int64_t instant, std::span<const Datom> datoms);
  void fresh_cells();

  uint64_t basis_t_ = 0;
  std::shared_ptr<const Schema> schema_;
  PersistentVector<Datom> recorded_;
  std::shared_ptr<const Idents> idents_;
  std::shared_ptr<const KeywordInterner> interner_;
  DbView view_;
  TxInstants instants_;
  std::shared_ptr<IndexCell> indexes_;
  std::shared_ptr<StatsCell> stats_;
  bool complete_history_ = true;
};

// The EDN conversions with a database value supplying the interner (and the
// idents that name the class of a sealed value).
std::optional<Value> value_from_edn(const Db& db, const Edn& edn);
Edn value_to_edn(const Db& db, const Value& value);

}  // namespace velmor
