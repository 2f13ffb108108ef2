#include "db/indexes.h"

#include <algorithm>
#include <cstring>
#include <future>

#include "absl/container/flat_hash_map.h"
#include "core/big_endian.h"
#include "core/sortable.h"
#include "db/db.h"

namespace velmor {
namespace {

using index_order::cmp_u64;
using index_order::cmp_value;
using index_order::Part;
using index_order::t_of;

using datom::append_part;
using datom::part_order;

int part_count(KeyLayout layout) { return layout == KeyLayout::WithT ? 4 : 3; }

// --- Incremental updates -------------------------------------------------

// Two datoms of one fact: in the layout without T a map holds at most one
// entry per fact, and a fact's keys form a range of the key order.
template <IndexKind K>
struct SameFact {
  bool operator()(const Datom& x, const Datom& y) const { return index_order::cmp_fact<K>(x, y) == 0; }
};

// Enters `d` into m, replacing the entry of the same key (the same fact
// without T, the same fact and T with it).
template <IndexKind K>
void put(IndexMap<K>& m, const Datom& d, KeyLayout layout) {
  // Without T one descent finds the fact's entry and updates it, unless
  // d's place is at a leaf's edge.
  if (layout == KeyLayout::WithoutT &&
      m.set_adjacent(d, IndexPresent{}, SameFact<K>{}) != IndexMap<K>::Adjacent::kUnknown) {
    return;
  }
  const KeyBound key = KeyBound::of_datom(d, layout);
  auto it = m.lower_bound(key);
  if (it != m.end() && key.contains<K>(it.key())) {
    if (it.key() == d) return;
    const Datom old = it.key();
    m.remove_present(old);
  }
  m.set(d, IndexPresent{});
}

// Removes the entry of d's fact (keys without T), if present.
template <IndexKind K>
void drop(IndexMap<K>& m, const Datom& d) {
  if (m.remove_adjacent(d, SameFact<K>{}) != IndexMap<K>::Adjacent::kUnknown) return;
  const KeyBound key = KeyBound::of_datom(d, KeyLayout::WithoutT);
  auto it = m.lower_bound(key);
  if (it == m.end() || !key.contains<K>(it.key())) return;
  const Datom old = it.key();
  m.remove_present(old);
}

// --- Bulk build ----------------------------------------------------------

using Entries = std::vector<const Datom*>;

// Below this many entries the maps are built on the calling thread.
constexpr size_t kParallelBuildMin = 1 << 16;

template <IndexKind K>
IndexMap<K> map_of(const Entries& sorted) {
  std::vector<std::pair<Datom, IndexPresent>> items;
  items.reserve(sorted.size());
  for (const Datom* d : sorted) items.emplace_back(*d, IndexPresent{});
  return IndexMap<K>::from_sorted(std::move(items));
}

// A value's place in the value order as two integers: the kind's rank and
// a 64-bit key that orders values of that kind exactly for the fixed-width
// kinds, and by their first 8 bytes for texts and bytes (by the leading
// half for uuids, by class for sealed values), where equal keys still need
// the full comparison. Sorting on these mostly compares integers held in the
// sort record instead of reaching into the datom.
struct ValueKey {
  uint64_t major;
  uint8_t rank;
  bool exact;
};

ValueKey value_key(const Value& v) {
  const auto rank = static_cast<uint8_t>(v.kind());
  switch (v.kind()) {
    case ValueKind::Long:
    case ValueKind::Instant:
      return {v.raw() ^ (uint64_t{1} << 63), rank, true};
    case ValueKind::Double:
      return {v.as_total().key(), rank, true};
    case ValueKind::Str:
    case ValueKind::Bytes: {
      return {load_prefix_u64_be(v.as_bytes_view()), rank, false};
    }
    case ValueKind::Uuid:
      return {v.as_uuid().hi, rank, false};
    case ValueKind::Sealed:
      return {v.as_sealed().klass, rank, false};
    default:  // Bool, Keyword, Ref
      return {v.raw(), rank, true};
  }
}

int cmp_keyed(const ValueKey& x, const Value& xv, const ValueKey& y, const Value& yv) {
  if (x.rank != y.rank) return x.rank < y.rank ? -1 : 1;
  if (x.major != y.major) return x.major < y.major ? -1 : 1;
  return x.exact ? 0 : cmp_value(xv, yv);
}

// A log datom with its sort keys inline.
struct LogEntry {
  EntityId e;
  EntityId a;
  ValueKey v;
  uint64_t pos;  // position in the log: among equal keys the last one decides
  const Datom* d;
};

// The datoms the view's EAVT index holds, in EAVT key order. A sort plus one
// pass replaces replaying the log entry by entry: of the datoms with one key
// the last in log order decides, so the fact is present exactly when that
// datom is an assertion (the history layout keeps every datom, its key
// carrying T).
Entries eavt_entries(const PersistentVector<Datom>& log, const Schema& schema, DbView view) {
  const bool history = view.kind == DbViewKind::History;
  std::vector<LogEntry> recs;
  recs.reserve(log.size());
  uint64_t pos = 0;
  // Attribute of the last no_history check; datoms of one attribute often
  // follow each other.
  EntityId last_attr = ~uint64_t{0};
  bool last_skip = false;
  for (const Datom& d : log) {
    const uint64_t at = pos++;
    if (history) {
      if (d.a != last_attr) {
        const Attribute* attr = schema.attribute(d.a);
        last_attr = d.a;
        last_skip = attr != nullptr && attr->no_history;
      }
      if (last_skip) continue;
    } else if (view.kind == DbViewKind::AsOf && tx_number(d.tx) > view.t) {
      continue;
    }
    recs.push_back(LogEntry{d.e, d.a, value_key(d.v), at, &d});
  }
  // Key order (E A V, and T for history), then log order.
  const auto key_cmp = [history](const LogEntry& x, const LogEntry& y) {
    if (x.e != y.e) return x.e < y.e ? -1 : 1;
    if (x.a != y.a) return x.a < y.a ? -1 : 1;
    if (int c = cmp_keyed(x.v, x.d->v, y.v, y.d->v)) return c;
    if (history) return cmp_u64(t_of(*x.d), t_of(*y.d));
    return 0;
  };
  std::sort(recs.begin(), recs.end(), [&](const LogEntry& x, const LogEntry& y) {
    if (int c = key_cmp(x, y)) return c < 0;
    return x.pos < y.pos;
  });

  Entries out;
  const size_t n = recs.size();
  out.reserve(n);
  for (size_t i = 0; i < n;) {
    size_t j = i + 1;
    while (j < n && key_cmp(recs[i], recs[j]) == 0) ++j;
    const Datom* last = recs[j - 1].d;
    if (history || last->added) out.push_back(last);
    i = j;
  }
  if (view.kind == DbViewKind::Since) {
    std::erase_if(out, [t = view.t](const Datom* d) { return tx_number(d->tx) <= t; });
  }
  return out;
}

// EAVT-ordered entries regrouped by attribute, keeping their order inside
// each attribute: that is AEVT order (A, then E V T as before). A counting
// sort over dense attribute numbers, with one hash lookup per run of an
// entity's attribute.
Entries aevt_entries(const Entries& eavt) {
  const size_t n = eavt.size();
  absl::flat_hash_map<EntityId, uint32_t> dense;
  std::vector<uint32_t> slot(n);
  std::vector<size_t> offset;
  uint32_t cur = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i == 0 || eavt[i]->a != eavt[i - 1]->a) {
      auto [it, added] = dense.try_emplace(eavt[i]->a, static_cast<uint32_t>(offset.size()));
      if (added) offset.push_back(0);
      cur = it->second;
    }
    slot[i] = cur;
    ++offset[cur];
  }
  std::vector<std::pair<EntityId, uint32_t>> attrs(dense.begin(), dense.end());
  std::sort(attrs.begin(), attrs.end());
  size_t at = 0;
  for (const auto& [a, id] : attrs) {
    const size_t count = offset[id];
    offset[id] = at;
    at += count;
  }
  Entries out(n);
  for (size_t i = 0; i < n; ++i) out[offset[slot[i]]++] = eavt[i];
  return out;
}

// AVET order over the datoms of attributes in AVET.
Entries avet_entries(const Entries& eavt, const Schema& schema) {
  struct AvetEntry {
    EntityId a;
    ValueKey v;
    EntityId e;
    uint64_t t;
    const Datom* d;
  };
  std::vector<AvetEntry> recs;
  EntityId last_attr = 0;
  bool last_in = false;
  bool first = true;
  for (const Datom* d : eavt) {
    if (first || d->a != last_attr) {
      first = false;
      last_attr = d->a;
      last_in = schema.is_avet(d->a);
    }
    if (last_in) recs.push_back(AvetEntry{d->a, value_key(d->v), d->e, t_of(*d), d});
  }
  std::sort(recs.begin(), recs.end(), [](const AvetEntry& x, const AvetEntry& y) {
    if (x.a != y.a) return x.a < y.a;
    if (int c = cmp_keyed(x.v, x.d->v, y.v, y.d->v)) return c < 0;
    if (x.e != y.e) return x.e < y.e;
    return x.t < y.t;
  });
  Entries out;
  out.reserve(recs.size());
  for (const AvetEntry& r : recs) out.push_back(r.d);
  return out;
}

// VAET order over the Ref datoms: every component is an integer.
Entries vaet_entries(const Entries& eavt) {
  struct RefEntry {
    uint64_t v, a, e, t;
    const Datom* d;
  };
  std::vector<RefEntry> refs;
  for (const Datom* d : eavt) {
    if (d->v.is(ValueKind::Ref)) refs.push_back(RefEntry{d->v.as_ref(), d->a, d->e, t_of(*d), d});
  }
  std::sort(refs.begin(), refs.end(), [](const RefEntry& x, const RefEntry& y) {
    if (x.v != y.v) return x.v < y.v;
    if (x.a != y.a) return x.a < y.a;
    if (x.e != y.e) return x.e < y.e;
    return x.t < y.t;
  });
  Entries out;
  out.reserve(refs.size());
  for (const RefEntry& r : refs) out.push_back(r.d);
  return out;
}

}  // namespace

// --- KeyBound ------------------------------------------------------------

KeyBound KeyBound::of(IndexKind kind, std::optional<EntityId> e, std::optional<EntityId> a, const Value* v) {
  KeyBound b;
  const Part* order = part_order(kind);
  for (int i = 0; i < 3; ++i) {
    switch (order[i]) {
      case Part::E:
        if (!e) return b;
        b.e_ = *e;
        break;
      case Part::A:
        if (!a) return b;
        b.a_ = *a;
        break;
      case Part::V:
        if (v == nullptr) return b;
        b.v_ = *v;
        break;
      case Part::T:
        return b;
    }
    ++b.complete_;
  }
  return b;
}

KeyBound KeyBound::of_datom(const Datom& d, KeyLayout layout) {
  KeyBound b;
  b.layout_ = layout;
  b.complete_ = static_cast<uint8_t>(part_count(layout));
  b.e_ = d.e;
  b.a_ = d.a;
  b.v_ = d.v;
  b.t_ = t_of(d);
  return b;
}

KeyBound KeyBound::from_bytes(IndexKind kind, KeyLayout layout, std::string_view prefix) {
  KeyBound b;
  b.layout_ = layout;
  const Part* order = part_order(kind);
  size_t at = 0;
  for (int i = 0; i < part_count(layout) && at < prefix.size(); ++i) {
    const std::string_view rest = prefix.substr(at);
    const Part p = order[i];
    if (p == Part::V) {
      auto dv = sortable::decode_value(rest);
      if (!dv) break;
      // A value whose bytes are not its own encoding (a Bool byte other than
      // 0 or 1) cannot be compared as a value; its bytes stay in the tail.
      std::string canonical;
      sortable::encode_value(dv->value, canonical);
      if (canonical != rest.substr(0, dv->used)) break;
      b.v_ = std::move(dv->value);
      at += dv->used;
    } else {
      if (rest.size() < datom::kEntityPartSize) break;
      const uint64_t n = load_u64_be(rest.data());
      if (p == Part::E) b.e_ = n;
      if (p == Part::A) b.a_ = n;
      if (p == Part::T) b.t_ = n;
      at += datom::kEntityPartSize;
    }
    ++b.complete_;
  }
  b.tail_ = std::string(prefix.substr(at));
  return b;
}

int KeyBound::compare_tail(IndexKind kind, const Datom& d) const {
  thread_local std::string rest;
  rest.clear();
  const Part* order = part_order(kind);
  for (int i = complete_; i < part_count(layout_); ++i) append_part(order[i], d, rest);
  const size_t n = std::min(rest.size(), tail_.size());
  if (int c = n ? std::memcmp(rest.data(), tail_.data(), n) : 0) return c < 0 ? -1 : 1;
  // A key that ends inside the prefix sorts before it.
  return rest.size() < tail_.size() ? -1 : 0;
}

// --- Indexes -------------------------------------------------------------

size_t Indexes::count(IndexKind kind) const {
  switch (kind) {
    case IndexKind::EAVT:
      return eavt.size();
    case IndexKind::AEVT:
      return aevt.size();
    case IndexKind::AVET:
      return avet.size();
    case IndexKind::VAET:
      return vaet.size();
  }
  return 0;
}

Indexes Indexes::materialize(const Db& db) { return build(db.recorded(), db.schema(), db.effective_view()); }

Indexes Indexes::build(const PersistentVector<Datom>& log, const Schema& schema, DbView view) {
  Indexes ix;
  ix.layout = view.layout();
  // EAVT first; the other three derive from its final entries, so facts
  // retracted along the log never reach them.
  const Entries eavt = eavt_entries(log, schema, view);
  auto build_aevt = [&] { ix.aevt = map_of<IndexKind::AEVT>(aevt_entries(eavt)); };
  auto build_avet = [&] { ix.avet = map_of<IndexKind::AVET>(avet_entries(eavt, schema)); };
  auto build_vaet = [&] { ix.vaet = map_of<IndexKind::VAET>(vaet_entries(eavt)); };
  if (eavt.size() < kParallelBuildMin) {
    ix.eavt = map_of<IndexKind::EAVT>(eavt);
    build_aevt();
    build_avet();
    build_vaet();
    return ix;
  }
  // The four maps are independent from here on; a large build runs three of
  // them on helper threads. The futures are waited for before `eavt` and
  // `ix` go out of scope, and pass on any failure of the helper.
  auto aevt = std::async(std::launch::async, build_aevt);
  auto avet = std::async(std::launch::async, build_avet);
  auto vaet = std::async(std::launch::async, build_vaet);
  ix.eavt = map_of<IndexKind::EAVT>(eavt);
  aevt.get();
  avet.get();
  vaet.get();
  return ix;
}

void Indexes::insert_datom(const Datom& d, const Schema& schema, KeyLayout key_layout) {
  derived.clear();
  put<IndexKind::EAVT>(eavt, d, key_layout);
  put<IndexKind::AEVT>(aevt, d, key_layout);
  if (schema.is_avet(d.a)) put<IndexKind::AVET>(avet, d, key_layout);
  if (d.v.is(ValueKind::Ref)) put<IndexKind::VAET>(vaet, d, key_layout);
}

void Indexes::remove_datom(const Datom& d, const Schema& schema) {
  derived.clear();
  drop<IndexKind::EAVT>(eavt, d);
  drop<IndexKind::AEVT>(aevt, d);
  if (schema.is_avet(d.a)) drop<IndexKind::AVET>(avet, d);
  if (d.v.is(ValueKind::Ref)) drop<IndexKind::VAET>(vaet, d);
}

void Indexes::apply_datoms(std::span<const Datom> datoms, const Schema& schema) {
  derived.clear();
  thread_local std::vector<Datom> some;
  auto update = [&]<IndexKind K>(IndexMap<K>& m, std::span<const Datom> ds) {
    m.prefetch_paths(ds.data(), ds.size());
    for (const Datom& d : ds) {
      if (d.added) {
        put<K>(m, d, KeyLayout::WithoutT);
      } else {
        drop<K>(m, d);
      }
    }
  };
  auto update_some = [&]<IndexKind K>(IndexMap<K>& m, auto&& belongs) {
    some.clear();
    for (const Datom& d : datoms) {
      if (belongs(d)) some.push_back(d);
    }
    update(m, std::span<const Datom>(some));
    some.clear();
  };
  update(eavt, datoms);
  update(aevt, datoms);
  update_some(avet, [&](const Datom& d) { return schema.is_avet(d.a); });
  update_some(vaet, [](const Datom& d) { return d.v.is(ValueKind::Ref); });
}

IndexMap<IndexKind::EAVT> Indexes::since_filter(const IndexMap<IndexKind::EAVT>& eavt, uint64_t t) {
  std::vector<std::pair<Datom, IndexPresent>> kept;
  for (auto it = eavt.begin(); it != eavt.end(); ++it) {
    if (tx_number(it.key().tx) > t) kept.emplace_back(it.key(), IndexPresent{});
  }
  return IndexMap<IndexKind::EAVT>::from_sorted(std::move(kept));
}

IndexScan Indexes::scan(IndexKind kind, KeyBound bound) const {
  IndexScan s(kind, layout, std::move(bound));
  switch (kind) {
    case IndexKind::EAVT:
      s.start<IndexKind::EAVT>(eavt);
      break;
    case IndexKind::AEVT:
      s.start<IndexKind::AEVT>(aevt);
      break;
    case IndexKind::AVET:
      s.start<IndexKind::AVET>(avet);
      break;
    case IndexKind::VAET:
      s.start<IndexKind::VAET>(vaet);
      break;
  }
  return s;
}

// --- IndexScan -----------------------------------------------------------

IndexScan::IndexScan(IndexKind kind, KeyLayout layout, KeyBound bound)
    : kind_(kind), layout_(layout), bound_(std::move(bound)) {}

template <IndexKind K>
void IndexScan::start(const IndexMap<K>& map) {
  auto& w = walk_.template emplace<static_cast<size_t>(K)>();
  w.map = map;
  w.it = w.map.lower_bound(bound_);
  settle();
}

void IndexScan::settle() {
  std::visit(
      [this]<IndexKind K>(const Walk<K>& w) {
        current_ = w.it == w.map.end() || !bound_.contains<K>(w.it.key()) ? nullptr : &w.it.key();
      },
      walk_);
}

void IndexScan::next() {
  if (current_ == nullptr) return;
  std::visit([]<IndexKind K>(Walk<K>& w) { ++w.it; }, walk_);
  settle();
}

std::string IndexScan::key() const {
  std::string out;
  datom::append_key(kind_, datom(), layout_, out);
  return out;
}

const Datom* IndexScan::find_value(const Value& v) {
  for (; !done(); next()) {
    const Datom& d = datom();
    if (d.v == v) return &d;
  }
  return nullptr;
}

// --- Prefixes ------------------------------------------------------------

namespace datom {

std::string key_prefix(IndexKind kind, std::optional<EntityId> e, std::optional<EntityId> a,
                       const std::optional<Value>& v) {
  std::string out;
  const Part* order = part_order(kind);
  for (int i = 0; i < 3; ++i) {
    switch (order[i]) {
      case Part::E:
        if (!e) return out;
        put_entity_part(*e, out);
        break;
      case Part::A:
        if (!a) return out;
        put_entity_part(*a, out);
        break;
      case Part::V:
        if (!v) return out;
        put_value_part(*v, out);
        break;
      case Part::T:
        return out;
    }
  }
  return out;
}

}  // namespace datom
}  // namespace velmor
