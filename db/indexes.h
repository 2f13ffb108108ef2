// The four in-memory indexes of a database value (EAVT, AEVT, AVET, VAET)
// and the scans over them.
//
// An index is a persistent ordered map whose entries are the datoms
// themselves, stored inline in the tree's nodes. An entry's key is the
// datom's components in the index's order (E A V for EAVT, A E V for AEVT,
// A V E for AVET, V A E for VAET), followed by T (tx * 2 + added) for the
// history layout. The map orders entries by comparing those components as
// numbers and values, which is exactly the byte order of the encoded keys
// (every component is self-delimiting and the sortable encoding orders like
// the values), so no key bytes are stored or built: a scan hands out
// `const Datom&` straight from the tree's leaves and encodes a key only when
// a caller asks for its bytes.
//
// Entries are unique per key. In the layout without T, one entry stands for
// one fact (E A V) and holds its latest assertion; the tree itself orders
// ties by T, so the update code keeps at most one entry per fact.
//
// Scan API, for the query engine and the clients:
//   - KeyBound names a key prefix. KeyBound::of(kind, e, a, v) takes
//     components (stopping at the first absent one, like datom::key_prefix)
//     and costs no encoding; KeyBound::from_bytes takes any prefix bytes.
//   - Indexes::for_each(kind, bound, fn) calls fn(const Datom&) for every
//     entry under the prefix, in key order; fn may return bool (false stops).
//     This is the fastest walk: one dispatch on the kind, then a tight loop
//     over the leaves with an inline prefix test.
//   - Indexes::scan(kind, bound) returns an IndexScan cursor (done/datom/
//     next, or range-for over const Datom&) that holds its own reference to
//     the map, so it stays valid after the database value is gone.
//   - Db::scan_index / Db::scan / Db::for_each_datom build the indexes when
//     needed and forward here.
//
// Thread safety: an Indexes value is immutable once built and may be read
// by any number of threads. insert_datom and remove_datom change the maps
// in place and need exclusive ownership of the Indexes object; versions
// copied before are unaffected (the maps share structure by path copying).
// An IndexScan is a cursor for one thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/datom_key.h"
#include "core/persistent_map.h"
#include "core/persistent_vector.h"
#include "core/schema.h"
#include "core/value.h"

namespace velmor {

class Db;
class IndexScan;

// Which facts a database value's indexes and statistics show.
enum class DbViewKind : uint8_t { Current = 0, AsOf = 1, Since = 2, History = 3 };

struct DbView {
  DbViewKind kind = DbViewKind::Current;
  uint64_t t = 0;  // for AsOf and Since; 0 for Current and History

  static DbView current() { return {DbViewKind::Current, 0}; }
  static DbView as_of(uint64_t t) { return {DbViewKind::AsOf, t}; }
  static DbView since(uint64_t t) { return {DbViewKind::Since, t}; }
  static DbView history() { return {DbViewKind::History, 0}; }

  // The view that decides sharing and building for a value whose last
  // transaction is `basis_t`: AsOf(t >= basis_t) and Since(0) show the same
  // facts as Current and count as Current.
  DbView effective(uint64_t basis_t) const;
  // The key layout of indexes built for this view.
  KeyLayout layout() const { return kind == DbViewKind::History ? KeyLayout::WithT : KeyLayout::WithoutT; }

  friend bool operator==(const DbView&, const DbView&) = default;
};

namespace index_order {

inline int cmp_u64(uint64_t x, uint64_t y) { return (x > y) - (x < y); }

// Three-way total order of values (the order of their sortable encodings),
// with the fixed-width kinds compared inline.
inline int cmp_value(const Value& x, const Value& y) {
  if (x.kind() == y.kind()) {
    switch (x.kind()) {
      case ValueKind::Bool:
      case ValueKind::Keyword:
      case ValueKind::Ref:
        return cmp_u64(x.raw(), y.raw());
      case ValueKind::Long:
      case ValueKind::Instant:
        return (x.as_long() > y.as_long()) - (x.as_long() < y.as_long());
      case ValueKind::Double:
        return cmp_u64(x.as_total().key(), y.as_total().key());
      default:
        break;
    }
  }
  auto c = Value::compare(x, y);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

inline uint64_t t_of(const Datom& d) { return datom::t_part(d.tx, d.added); }

// Key components by role and the order of each kind: the key encoder's.
using datom::kPartOrder;
using datom::Part;

template <Part P>
inline int cmp_part(const Datom& x, const Datom& y) {
  if constexpr (P == Part::E) return cmp_u64(x.e, y.e);
  if constexpr (P == Part::A) return cmp_u64(x.a, y.a);
  if constexpr (P == Part::V) return cmp_value(x.v, y.v);
  if constexpr (P == Part::T) return cmp_u64(t_of(x), t_of(y));
}

template <IndexKind K, size_t... I>
inline int cmp_parts(const Datom& x, const Datom& y, std::index_sequence<I...>) {
  int c = 0;
  static_cast<void>((((c = cmp_part<kPartOrder<K>[I]>(x, y)) != 0) || ...));
  return c;
}

// The key order of kind K over E, A and V, without T.
template <IndexKind K>
inline int cmp_fact(const Datom& x, const Datom& y) {
  return cmp_parts<K>(x, y, std::make_index_sequence<3>());
}

}  // namespace index_order

// The range of one index's keys that start with a prefix. Components given
// in full are kept decoded, so testing an entry compares numbers and values;
// a prefix that ends inside a component keeps those bytes and compares them
// against the entry's encoded key (only for hand-made byte prefixes).
class KeyBound {
 public:
  // The empty prefix: the whole index.
  KeyBound() = default;

  // The components of `kind`'s key order, stopping at the first absent one;
  // the typed form of datom::key_prefix.
  static KeyBound of(IndexKind kind, std::optional<EntityId> e, std::optional<EntityId> a,
                     const Value* v);
  // The fact of `d` (E, A and V), plus T with the history layout: the bound
  // of the one entry `d` has in an index of that layout.
  static KeyBound of_datom(const Datom& d, KeyLayout layout);
  // Any prefix bytes for an index of `kind` with `layout`.
  static KeyBound from_bytes(IndexKind kind, KeyLayout layout, std::string_view prefix);

  // Where the key of `d` in index K lies: < 0 before the range, 0 inside it
  // (the key starts with the prefix), > 0 after it.
  template <IndexKind K>
  int compare(const Datom& d) const {
    for (uint8_t i = 0; i < complete_; ++i) {
      if (int c = compare_part(index_order::kPartOrder<K>[i], d)) return c;
    }
    if (tail_.empty()) return 0;
    return compare_tail(K, d);
  }
  template <IndexKind K>
  bool contains(const Datom& d) const {
    return compare<K>(d) == 0;
  }

  bool empty() const { return complete_ == 0 && tail_.empty(); }

 private:
  int compare_part(index_order::Part p, const Datom& d) const {
    switch (p) {
      case index_order::Part::E:
        return index_order::cmp_u64(d.e, e_);
      case index_order::Part::A:
        return index_order::cmp_u64(d.a, a_);
      case index_order::Part::V:
        return index_order::cmp_value(d.v, v_);
      case index_order::Part::T:
        return index_order::cmp_u64(index_order::t_of(d), t_);
    }
    return 0;
  }
  int compare_tail(IndexKind kind, const Datom& d) const;

  uint8_t complete_ = 0;  // leading components given in full
  KeyLayout layout_ = KeyLayout::WithoutT;
  EntityId e_ = 0;
  EntityId a_ = 0;
  Value v_;
  uint64_t t_ = 0;
  std::string tail_;  // prefix bytes after the complete components
};

// The position just past the range of a KeyBound.
struct KeyBoundEnd {
  const KeyBound* bound;
};

// Orders datoms by kind K's key (components, then T). Transparent over
// KeyBound, which sits just before the first key of its range, and over
// KeyBoundEnd, just after its last.
template <IndexKind K>
struct DatomOrder {
  using is_transparent = void;
  bool operator()(const Datom& x, const Datom& y) const {
    if (int c = index_order::cmp_fact<K>(x, y)) return c < 0;
    return index_order::t_of(x) < index_order::t_of(y);
  }
  bool operator()(const Datom& x, const KeyBound& b) const { return b.compare<K>(x) < 0; }
  bool operator()(const KeyBound& b, const Datom& x) const { return b.compare<K>(x) >= 0; }
  bool operator()(const Datom& x, const KeyBoundEnd& b) const { return b.bound->compare<K>(x) <= 0; }
  bool operator()(const KeyBoundEnd& b, const Datom& x) const { return b.bound->compare<K>(x) > 0; }
};

// Index entries carry nothing beside their datom.
struct IndexPresent {};

namespace persistent_map_detail {
// A datom owns nothing but its value's payload, which values share by
// reference count; so the index maps move datoms as bytes, and a copied
// inner node reads the separators of the node it borrows from as bytes.
template <>
struct SharesByCount<Datom> : std::true_type {};
}  // namespace persistent_map_detail

// Entries per tree node. Applying a transaction copies one node per level
// on each changed path, so smaller nodes make updates cheaper (16 instead
// of 32 takes about a quarter off applying a transaction to a 1M-datom
// value); scans and lookups barely notice.
#ifndef VELMOR_INDEX_NODE_CAPACITY
#define VELMOR_INDEX_NODE_CAPACITY 16
#endif
inline constexpr size_t kIndexNodeCapacity = VELMOR_INDEX_NODE_CAPACITY;

template <IndexKind K>
using IndexMap = PersistentMap<Datom, IndexPresent, DatomOrder<K>, kIndexNodeCapacity>;

// Read structures that readers derive from one Indexes value (for example
// an attribute's datoms grouped by entity) and reuse across queries. An
// entry is built once under the lock, keyed by (tag, id); a copied or moved
// Indexes starts with an empty cache, and every change to the maps empties
// it, so an entry always describes the maps it sits beside.
class DerivedCache {
 public:
  DerivedCache() = default;
  DerivedCache(const DerivedCache&) {}
  DerivedCache(DerivedCache&&) noexcept {}
  DerivedCache& operator=(const DerivedCache&) {
    clear();
    return *this;
  }
  DerivedCache& operator=(DerivedCache&&) noexcept {
    clear();
    return *this;
  }

  // The entry (tag, id), built by `build()` (returning std::shared_ptr<T>)
  // when absent.
  template <class T, class F>
  std::shared_ptr<const T> get(uint64_t tag, uint64_t id, F&& build) const {
    std::lock_guard lock(mu_);
    auto& slot = entries_[{tag, id}];
    if (!slot) slot = std::shared_ptr<const void>(build());
    return std::static_pointer_cast<const T>(slot);
  }
  // The entry when present, else nullptr; never builds.
  template <class T>
  std::shared_ptr<const T> find(uint64_t tag, uint64_t id) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find({tag, id});
    return it == entries_.end() ? nullptr : std::static_pointer_cast<const T>(it->second);
  }
  void clear() noexcept {
    std::lock_guard lock(mu_);
    entries_.clear();
  }

 private:
  mutable std::mutex mu_;
  mutable std::map<std::pair<uint64_t, uint64_t>, std::shared_ptr<const void>> entries_;
};

class Indexes {
 public:
  KeyLayout layout = KeyLayout::WithoutT;
  IndexMap<IndexKind::EAVT> eavt;
  IndexMap<IndexKind::AEVT> aevt;
  IndexMap<IndexKind::AVET> avet;
  IndexMap<IndexKind::VAET> vaet;
  // Structures derived from the maps above; see DerivedCache.
  DerivedCache derived;

  template <IndexKind K>
  const IndexMap<K>& map() const {
    if constexpr (K == IndexKind::EAVT) return eavt;
    if constexpr (K == IndexKind::AEVT) return aevt;
    if constexpr (K == IndexKind::AVET) return avet;
    if constexpr (K == IndexKind::VAET) return vaet;
  }
  // The number of entries of one index.
  size_t count(IndexKind kind) const;

  // The indexes of `db` for its effective view, built from its log. Run
  // through the value's once-only cell; callers use Db::indexes().
  static Indexes materialize(const Db& db);
  // The same from the parts: `view` must already be effective.
  static Indexes build(const PersistentVector<Datom>& log, const Schema& schema, DbView view);

  // Enters `d` under its EAVT and AEVT keys, its AVET key when the schema
  // puts its attribute there, and its VAET key when its value is a Ref.
  // An entry with the same key gets the new datom; the count stays.
  void insert_datom(const Datom& d, const Schema& schema, KeyLayout key_layout);
  // Removes the fact of `d` (keys without T) from every index it belongs
  // to; keys that are not present are skipped.
  void remove_datom(const Datom& d, const Schema& schema);

  // Applies a transaction's datoms in order, as insert_datom (assertions)
  // and remove_datom (retractions) would one by one, with keys without T.
  // Each index takes all of its updates in turn, after the paths they go
  // down have been fetched together.
  void apply_datoms(std::span<const Datom> datoms, const Schema& schema);

  // The entries of `eavt` whose datom's transaction index is above t.
  static IndexMap<IndexKind::EAVT> since_filter(const IndexMap<IndexKind::EAVT>& eavt, uint64_t t);

  // Calls fn(const Datom&) for each entry of `kind` under `bound`, in key
  // order. fn may return bool; false ends the walk.
  template <class F>
  void for_each(IndexKind kind, const KeyBound& bound, F&& fn) const;

  IndexScan scan(IndexKind kind, KeyBound bound) const;

 private:
  // Entries are tested against the bound one by one at first; a range that
  // goes on past kTestedEntries is walked to its end position, found once,
  // without testing each entry (values such as texts compare slowly).
  static constexpr size_t kTestedEntries = 16;
  template <IndexKind K, class F>
  static void walk(const IndexMap<K>& m, const KeyBound& bound, F& fn) {
    auto call = [&](const Datom& d) {
      if constexpr (std::is_same_v<decltype(fn(d)), bool>) {
        return fn(d);
      } else {
        fn(d);
        return true;
      }
    };
    auto it = m.lower_bound(bound);
    const auto end = m.end();
    for (size_t tested = 0; it != end && tested < kTestedEntries; ++it, ++tested) {
      const Datom& d = it.key();
      if (bound.compare<K>(d) != 0 || !call(d)) return;
    }
    if (it == end) return;
    for (const auto stop = m.lower_bound(KeyBoundEnd{&bound}); it != stop; ++it)
      if (!call(it.key())) return;
  }
};

template <class F>
void Indexes::for_each(IndexKind kind, const KeyBound& bound, F&& fn) const {
  switch (kind) {
    case IndexKind::EAVT:
      return walk<IndexKind::EAVT>(eavt, bound, fn);
    case IndexKind::AEVT:
      return walk<IndexKind::AEVT>(aevt, bound, fn);
    case IndexKind::AVET:
      return walk<IndexKind::AVET>(avet, bound, fn);
    case IndexKind::VAET:
      return walk<IndexKind::VAET>(vaet, bound, fn);
  }
}

// A cursor over the entries of one index whose keys start with a prefix, in
// ascending key order. It holds its own reference to the index map.
//
//   for (IndexScan s = db.scan_index(IndexKind::AEVT, prefix); !s.done(); s.next())
//     use(s.datom());
//   for (const Datom& d : db.scan(IndexKind::EAVT, KeyBound::of(...))) use(d);
class IndexScan {
 public:
  bool done() const { return current_ == nullptr; }
  // The current entry; only while !done().
  const Datom& datom() const { return *current_; }
  // The current entry's key bytes (encoded on each call).
  std::string key() const;
  void next();

  // Advances to the first entry (the current one included) whose datom's
  // value equals `v` (same kind and payload; a Long never equals an
  // Instant, a Sealed value never its plaintext). Returns it, or nullptr
  // once the keys leave the prefix.
  const Datom* find_value(const Value& v);

  struct Sentinel {};
  class Iter {
   public:
    const Datom& operator*() const { return scan_->datom(); }
    Iter& operator++() {
      scan_->next();
      return *this;
    }
    bool operator==(Sentinel) const { return scan_->done(); }

   private:
    friend class IndexScan;
    explicit Iter(IndexScan* s) : scan_(s) {}
    IndexScan* scan_;
  };
  Iter begin() { return Iter(this); }
  Sentinel end() { return {}; }

 private:
  friend class Indexes;
  template <IndexKind K>
  struct Walk {
    IndexMap<K> map;
    typename IndexMap<K>::Iterator it;
  };

  IndexScan(IndexKind kind, KeyLayout layout, KeyBound bound);
  template <IndexKind K>
  void start(const IndexMap<K>& map);
  void settle();

  IndexKind kind_;
  KeyLayout layout_;
  KeyBound bound_;
  std::variant<Walk<IndexKind::EAVT>, Walk<IndexKind::AEVT>, Walk<IndexKind::AVET>, Walk<IndexKind::VAET>> walk_;
  const Datom* current_ = nullptr;  // the entry under the cursor, in a leaf of walk_'s map; null when done
};

namespace datom {

// The key prefix of a scan: the components of `kind`'s key order (E and A
// as 8 bytes big-endian, V in the sortable encoding), stopping at the first
// absent one. With the first component absent the prefix is empty.
std::string key_prefix(IndexKind kind, std::optional<EntityId> e, std::optional<EntityId> a,
                       const std::optional<Value>& v);

}  // namespace datom
}  // namespace velmor
