#include "query/scan.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/node_hash_map.h"
#include "db/protect.h"
#include "db/tx_form.h"
#include "query/eval.h"

namespace velmor::exec {

namespace {

// The group of `id` among datoms laid out by a dense range of ids: the
// datoms of min + i are [starts[i], starts[i + 1]).
std::span<const Datom> dense_group(const std::vector<Datom>& datoms, const std::vector<uint32_t>& starts,
                                   EntityId min, EntityId id) {
  if (id < min || id - min + 1 >= starts.size()) return {};
  const size_t i = id - min;
  return std::span<const Datom>(datoms.data() + starts[i], starts[i + 1] - starts[i]);
}

}  // namespace

// Scans that name one attribute and probe it once per row (EAVT under E A,
// AVET under A V, VAET under V A) cost a tree descent per row. When a run
// probes an attribute often enough, its datoms are read once from AEVT and
// grouped by entity and by value; each probe then reads its group. A group
// holds exactly the entries the prefix walk would visit, in the same order
// (AEVT orders one attribute's datoms by entity, then value, then T, which
// within an entity or a value is the order of the other three indexes), so
// fuel, steps and results do not change. The groups live in the indexes'
// derived cache, so later runs over the same indexes reuse them.
struct EntityGroups {
  // Copies of the datoms in AEVT order, side by side: probes in no
  // particular entity order touch one compact array instead of tree leaves.
  std::vector<Datom> datoms;
  // When the ids are dense, start offsets indexed by e - min_e (the group
  // of e is [starts[i], starts[i + 1])); otherwise a hash map.
  EntityId min_e = 0;
  std::vector<uint32_t> starts;
  absl::flat_hash_map<EntityId, std::pair<uint32_t, uint32_t>> sparse;
  bool dense = false;

  std::span<const Datom> entity_group(EntityId e) const {
    if (dense) return dense_group(datoms, starts, min_e, e);
    auto it = sparse.find(e);
    if (it == sparse.end()) return {};
    return std::span<const Datom>(datoms.data() + it->second.first, it->second.second);
  }
  // Asks the cache for the start offset of e's group.
  void prefetch_start(EntityId e) const {
    if (dense && e >= min_e && e - min_e + 1 < starts.size()) __builtin_prefetch(&starts[e - min_e]);
  }
  // Asks the cache for e's first datom (its start offset should be near).
  void prefetch_group(EntityId e) const {
    if (dense && e >= min_e && e - min_e + 1 < starts.size()) {
      uint32_t i = starts[e - min_e];
      if (i < datoms.size()) __builtin_prefetch(&datoms[i]);
    }
  }

  // For rows of `rel` in no entity order, each binding `entity_var` to a
  // reference: the rows whose entity has a group, as (group, row) pairs in
  // entity order, rows of one entity in row order. Nothing when the groups
  // are not dense, span more than twice as many entities as there are
  // rows (the rows then read too few of them for reading in order to pay),
  // or the rows are in entity order already.
  std::optional<std::vector<std::pair<uint32_t, uint32_t>>> rows_by_entity(const Relation& rel,
                                                                           VarId entity_var) const {
    if (!dense) return std::nullopt;
    const size_t range = starts.size() - 1;
    if (range > 2 * rel.size()) return std::nullopt;
    bool ordered = true;
    for (size_t r = 1; r < rel.size() && ordered; ++r)
      ordered = rel.row(r - 1)[entity_var].as_ref() <= rel.row(r)[entity_var].as_ref();
    if (ordered) return std::nullopt;
    std::vector<uint32_t> counts(range + 1, 0);
    for (size_t r = 0; r < rel.size(); ++r) {
      const EntityId e = rel.row(r)[entity_var].as_ref();
      if (e >= min_e && e - min_e < range) ++counts[e - min_e + 1];
    }
    for (size_t i = 1; i <= range; ++i) counts[i] += counts[i - 1];
    std::vector<std::pair<uint32_t, uint32_t>> order(counts[range]);
    for (size_t r = 0; r < rel.size(); ++r) {
      const EntityId e = rel.row(r)[entity_var].as_ref();
      if (e < min_e || e - min_e >= range) continue;
      const uint32_t g = static_cast<uint32_t>(e - min_e);
      order[counts[g]++] = {g, static_cast<uint32_t>(r)};
    }
    return order;
  }
  std::span<const Datom> group_at(uint32_t g) const {
    return std::span<const Datom>(datoms.data() + starts[g], starts[g + 1] - starts[g]);
  }

  static std::shared_ptr<EntityGroups> build(const Db& db, EntityId attr, size_t count) {
    auto g = std::make_shared<EntityGroups>();
    auto& ds = g->datoms;
    ds.reserve(count);
    db.for_each_datom(IndexKind::AEVT, KeyBound::of(IndexKind::AEVT, std::nullopt, attr, nullptr),
                      [&](const Datom& d) { ds.push_back(d); });
    if (ds.empty()) return g;
    EntityId lo = ds.front().e, hi = ds.back().e;
    if (hi - lo <= 2 * ds.size() + 64 && hi < ~EntityId{0}) {
      g->dense = true;
      g->min_e = lo;
      g->starts.assign(hi - lo + 2, 0);
      size_t i = 0;
      for (EntityId e = lo; e <= hi + 1; ++e) {
        while (i < ds.size() && ds[i].e < e) ++i;
        g->starts[e - lo] = static_cast<uint32_t>(i);
      }
    } else {
      for (uint32_t i = 0; i < ds.size();) {
        uint32_t j = i;
        while (j < ds.size() && ds[j].e == ds[i].e) ++j;
        g->sparse[ds[i].e] = {i, j - i};
        i = j;
      }
    }
    return g;
  }
};

// One attribute's datoms grouped by value, AEVT order within a group.
// Reference values over a dense range of ids (a manager, a parent) are
// found by offset into `starts`, as entity groups are; others by hash.
struct ValueGroups {
  std::vector<Datom> datoms;
  std::vector<uint32_t> starts;  // dense: group of min_ref + i is [starts[i], starts[i + 1])
  EntityId min_ref = 0;
  bool dense = false;
  absl::flat_hash_map<Value, std::pair<uint32_t, uint32_t>, ValueHash> by_value;

  std::span<const Datom> value_group(const Value& v) const {
    if (dense) {
      if (v.kind() != ValueKind::Ref) return {};
      return dense_group(datoms, starts, min_ref, v.as_ref());
    }
    auto it = by_value.find(v);
    if (it == by_value.end()) return {};
    return std::span<const Datom>(datoms.data() + it->second.first, it->second.second);
  }

  static std::shared_ptr<ValueGroups> build(const EntityGroups& g) {
    auto out = std::make_shared<ValueGroups>();
    if (build_dense(g, *out)) return out;
    for (const Datom& d : g.datoms) out->by_value[d.v].second++;
    uint32_t offset = 0;
    for (auto& [v, range] : out->by_value) {
      range.first = offset;
      offset += range.second;
      range.second = 0;
    }
    std::vector<uint32_t> slot(g.datoms.size());
    for (uint32_t i = 0; i < g.datoms.size(); ++i) {
      auto& range = out->by_value.find(g.datoms[i].v)->second;
      slot[range.first + range.second++] = i;
    }
    out->datoms.reserve(g.datoms.size());
    for (uint32_t i : slot) out->datoms.push_back(g.datoms[i]);
    return out;
  }

 private:
  // A counting sort by referenced id, when every value is a reference and
  // the ids span at most about twice as many slots as there are datoms.
  static bool build_dense(const EntityGroups& g, ValueGroups& out) {
    const std::vector<Datom>& ds = g.datoms;
    if (ds.empty()) return false;
    EntityId lo = ~EntityId{0}, hi = 0;
    for (const Datom& d : ds) {
      if (d.v.kind() != ValueKind::Ref) return false;
      lo = std::min(lo, d.v.as_ref());
      hi = std::max(hi, d.v.as_ref());
    }
    if (hi - lo > 2 * ds.size() + 64) return false;
    out.dense = true;
    out.min_ref = lo;
    out.starts.assign(hi - lo + 2, 0);
    for (const Datom& d : ds) ++out.starts[d.v.as_ref() - lo + 1];
    for (size_t i = 1; i < out.starts.size(); ++i) out.starts[i] += out.starts[i - 1];
    std::vector<uint32_t> next(out.starts.begin(), out.starts.end() - 1);
    out.datoms.resize(ds.size());
    for (const Datom& d : ds) out.datoms[next[d.v.as_ref() - lo]++] = d;
    return true;
  }
};

// Tags of the scan's entries in the indexes' derived cache.
constexpr uint64_t kEntityGroupsTag = 1;
constexpr uint64_t kValueGroupsTag = 2;
constexpr uint64_t kProbeTallyTag = 3;
constexpr uint64_t kValueProbeTallyTag = 4;

// Tree probes of one attribute, summed over every reader of one Indexes
// value.
struct ProbeTally {
  mutable std::atomic<uint64_t> probes{0};
};

// One attribute's groups as one run holds them.
struct AttrGroups {
  std::shared_ptr<const EntityGroups> by_entity;
  std::shared_ptr<const ValueGroups> by_value;
};

// What the bound set of a row decides about a pattern, alike for every
// row that binds the same of its variables: the free positions that bind a
// variable, and those naming a variable an earlier free position binds,
// which are compared instead. The rows of one relation, and the one-row
// inputs of a rule body's successive scans, mostly bind the same set, so
// the shape is kept with the pattern's constants and worked out again only
// when the set changes.
struct RowShape {
  static constexpr uint8_t kUnset = 0xff;
  uint8_t bound = kUnset;  // bit i: term i is a variable the row binds
  uint8_t nbinds = 0;
  uint8_t ndups = 0;
  uint8_t binds[5];    // positions
  VarId bind_vars[5];  // the variable each of `binds` binds
  uint8_t dups[5][2];  // the binding position, then the compared one

  void set(std::span<const CTerm> terms, uint8_t bound_vars) {
    bound = bound_vars;
    nbinds = ndups = 0;
    for (uint8_t i = 0; i < 5; ++i) {
      const CTerm& t = terms[i];
      if (!t.is_var() || (bound_vars >> i & 1)) continue;
      int k = 0;
      while (k < nbinds && bind_vars[k] != t.var) ++k;
      if (k < nbinds) {
        dups[ndups][0] = binds[k];
        dups[ndups][1] = i;
        ++ndups;
      } else {
        binds[nbinds] = i;
        bind_vars[nbinds] = t.var;
        ++nbinds;
      }
    }
  }
};

// The constants of one pattern resolved against one database.
struct ResolvedConstants {
  std::array<ResolvedPosition, 5> positions;
  bool coercible_value = false;
  // Some constant names nothing in the database, so no row can match.
  bool no_match = false;
  std::optional<QueryError> error;
  RowShape shape;  // of the last row scanned
  // The groups of the attribute `groups_attr` that an earlier scan of this
  // pattern read, so a pattern run once per row (in a rule body) finds
  // them without asking the run's cache.
  AttrGroups* groups = nullptr;
  EntityId groups_attr = 0;
  // Whether the attribute the last row named, `avet_attr`, has an AVET
  // index: a pattern scanned once per row asks the schema again only when
  // its attribute changes (the constants belong to one database).
  std::optional<EntityId> avet_attr;
  bool avet = false;
  // What every row starts from: the constants' values in `fixed` (null for
  // the other positions, set by the row's bound variables), the positions
  // holding variables, and the constant positions as bits. `fixed` points
  // into `positions`: the cache's map keeps its entries in place.
  struct RowStart {
    uint8_t constant_bits = 0;
    uint8_t nvars = 0;
    uint8_t var_pos[5];
    VarId vars[5];
    std::array<const Value*, 5> fixed{};
  } start;
};

struct ScanCache {
  struct Key {
    const Indexes* indexes;
    EntityId attr;
    friend bool operator==(const Key&, const Key&) = default;
    template <typename H>
    friend H AbslHashValue(H h, const Key& k) {
      return H::combine(std::move(h), k.indexes, k.attr);
    }
  };
  using Groups = AttrGroups;
  absl::node_hash_map<Key, Groups> groups;  // stable addresses
  // A shared tally of probes and the probes not yet added to it, which go
  // in when the run ends.
  struct Tallied {
    std::shared_ptr<const ProbeTally> tally;
    uint64_t untallied = 0;
  };
  // The prefix walks done so far, of both kinds, and the shared tallies of
  // probes by entity and by value.
  struct Probing {
    uint64_t probes = 0;
    Tallied by_entity;
    Tallied by_value;
  };
  absl::flat_hash_map<Key, Probing> probing;
  // A pattern inside a not, or or rule body runs once per row; its
  // constants are resolved once per database. Stable addresses: clauses
  // keep pointers to them (CClause::scan_lookup).
  absl::node_hash_map<std::pair<const CClause*, const Indexes*>, ResolvedConstants> constants;

  ScanCache() = default;
  ScanCache(const ScanCache&) = delete;
  ScanCache& operator=(const ScanCache&) = delete;
  ~ScanCache() {
    for (auto& [key, p] : probing)
      for (const Tallied* t : {&p.by_entity, &p.by_value})
        if (t->untallied > 0) t->tally->probes.fetch_add(t->untallied, std::memory_order_relaxed);
  }
};

namespace {

// The tally of tree probes of `attr` by entity or by value kept with
// `indexes`.
std::shared_ptr<const ProbeTally> probe_tally(const Indexes& indexes, bool by_value, EntityId attr) {
  return indexes.derived.get<ProbeTally>(by_value ? kValueProbeTallyTag : kProbeTallyTag, attr,
                                         [] { return std::make_shared<ProbeTally>(); });
}

// A grouped read costs about one walk step per datom of the attribute; a
// probe into the tree costs about this many.
constexpr uint64_t kProbeCost = 16;

// The run's groups of `attr`, or nullptr while probing the tree is cheaper
// than reading the attribute whole (groups already in the indexes' cache
// are always taken).
ScanCache::Groups* attr_groups(EvalContext& ctx, const Db& db, EntityId attr, size_t rows_left, bool by_value) {
  if (!ctx.scan_cache) ctx.scan_cache = std::make_shared<ScanCache>();
  ScanCache& cache = *ctx.scan_cache;
  const Indexes& indexes = db.indexes();
  ScanCache::Key key{&indexes, attr};
  ScanCache::Groups* groups = nullptr;
  if (auto it = cache.groups.find(key); it != cache.groups.end()) groups = &it->second;
  if (groups && (by_value ? groups->by_value != nullptr : groups->by_entity != nullptr)) return groups;
  auto cached_entity = groups && groups->by_entity ? groups->by_entity
                                                   : indexes.derived.find<EntityGroups>(kEntityGroupsTag, attr);
  auto cached_value = by_value ? indexes.derived.find<ValueGroups>(kValueGroupsTag, attr) : nullptr;
  if (!(by_value ? cached_value != nullptr : cached_entity != nullptr)) {
    ScanCache::Probing& probing = cache.probing[key];
    uint64_t& probes = probing.probes;
    const auto& per_attr = db.planner_stats().per_attr;
    auto stats = per_attr.find(attr);
    uint64_t count = stats == per_attr.end() ? 0 : stats->second.count;
    if ((probes + rows_left) * kProbeCost < count) {
      ++probes;
      // The probes also count toward the tally that every reader of these
      // indexes shares: a query run again and again reads grouped datoms
      // once its runs' probes together have paid for grouping the
      // attribute. A run asks at its first probe whether earlier ones have,
      // then adds its probes in batches and the rest when it ends.
      ScanCache::Tallied& t = by_value ? probing.by_value : probing.by_entity;
      const bool first = t.tally == nullptr;
      if (first) t.tally = probe_tally(indexes, by_value, attr);
      if (++t.untallied < kProbeTallyBatch && !first) return nullptr;
      const uint64_t tallied = first ? 0 : std::exchange(t.untallied, 0);
      if (by_value) {
        cached_value = probed_value_groups(db, attr, tallied, /*may_build=*/true);
        if (!cached_value) return nullptr;
        cached_entity = indexes.derived.find<EntityGroups>(kEntityGroupsTag, attr);
      } else {
        cached_entity = probed_entity_groups(db, attr, tallied, /*may_build=*/true);
        if (!cached_entity) return nullptr;
      }
    } else {
      if (!cached_entity)
        cached_entity = indexes.derived.get<EntityGroups>(kEntityGroupsTag, attr,
                                                          [&] { return EntityGroups::build(db, attr, count); });
      if (by_value)
        cached_value = indexes.derived.get<ValueGroups>(kValueGroupsTag, attr,
                                                        [&] { return ValueGroups::build(*cached_entity); });
    }
  }
  groups = &cache.groups[key];
  if (cached_entity) groups->by_entity = std::move(cached_entity);
  if (cached_value) groups->by_value = std::move(cached_value);
  return groups;
}

using PosKind = ResolvedPosition::Kind;

struct ConstResolution {
  ResolvedPosition pos;
  // A value-role constant converted from EDN, which the attribute's type
  // may still coerce.
  bool coercible = false;
};

std::optional<EntityId> attribute_constant(const Edn& c) {
  if (c.is(EdnKind::Long) && c.as_long() >= 0) return static_cast<EntityId>(c.as_long());
  if (c.is(EdnKind::Tagged) && c.tag() == "eid" && c.tagged_value().is(EdnKind::Long) &&
      c.tagged_value().as_long() >= 0)
    return static_cast<EntityId>(c.tagged_value().as_long());
  return std::nullopt;
}

QueryResult<ConstResolution> resolve_constant(const Db& db, const Edn& c, Role role) {
  switch (role) {
    case Role::Entity:
    case Role::Tx: {
      auto id = resolve_entity_constant(db, c);
      if (!id) return std::unexpected(id.error());
      if (!*id) return ConstResolution{ResolvedPosition::no_match()};
      return ConstResolution{ResolvedPosition::fixed(Value::ref(**id))};
    }
    case Role::Attribute: {
      if (auto a = attribute_constant(c)) return ConstResolution{ResolvedPosition::fixed(Value::ref(*a))};
      if (c.is(EdnKind::Keyword)) {
        auto id = db.idents().id_of(c.as_keyword());
        if (!id) return std::unexpected(QueryError::unknown_ident(c.as_keyword()));
        return ConstResolution{ResolvedPosition::fixed(Value::ref(*id))};
      }
      return ConstResolution{ResolvedPosition::no_match()};
    }
    case Role::Value: {
      if (auto v = value_from_edn(db, c)) return ConstResolution{ResolvedPosition::fixed(std::move(*v)), true};
      auto id = resolve_entity_constant(db, c);
      if (!id) return std::unexpected(id.error());
      if (!*id) return ConstResolution{ResolvedPosition::no_match()};
      return ConstResolution{ResolvedPosition::fixed(Value::ref(**id))};
    }
    case Role::Added:
      if (c.is(EdnKind::Bool)) return ConstResolution{ResolvedPosition::fixed(Value::boolean(c.as_bool()))};
      return ConstResolution{ResolvedPosition::no_match()};
  }
  return ConstResolution{ResolvedPosition::no_match()};
}

// The attribute id of a Fixed attribute position: a Ref, or a Long that is
// not negative.
std::optional<EntityId> id_of_fixed(const Value& v) {
  if (v.is(ValueKind::Ref)) return v.as_ref();
  if (v.is(ValueKind::Long) && v.as_long() >= 0) return static_cast<EntityId>(v.as_long());
  return std::nullopt;
}

// The unsealer a scan opens values with, or null where none it reads can
// be sealed: when the schema protects no attribute, or the pattern's
// attribute is a constant one that it does not protect. Opening such a
// value gives it back as stored and never fails, so the scan reads as it
// would without an unsealer, and may take the paths that need none.
const Unsealer* opening_unsealer(const EvalContext& ctx, const Schema& schema,
                                 const ResolvedConstants::RowStart& start) {
  if (!ctx.unsealer || !schema.protects_any()) return nullptr;
  if (start.fixed[1]) {
    const std::optional<EntityId> attr = id_of_fixed(*start.fixed[1]);
    if (attr && !schema.is_protected(*attr)) return nullptr;
  }
  return ctx.unsealer.get();
}

// Writes component i of d (v for the value), as component() below gives
// it, into `slot`, which holds Absent: a variable the row leaves free,
// bound by the row's copy. Absent owns nothing, so it is built over rather
// than assigned. (Built from component() instead, the scans' inner loops
// run 1-2% more instructions.)
[[gnu::always_inline]] inline void bind_component(Value& slot, int i, const Datom& d, const Value& v) {
  switch (i) {
    case 0:
      ::new (&slot) Value(Value::ref(d.e));
      return;
    case 1:
      ::new (&slot) Value(Value::ref(d.a));
      return;
    case 2:
      ::new (&slot) Value(v);
      return;
    case 3:
      ::new (&slot) Value(Value::ref(d.tx));
      return;
    default:
      ::new (&slot) Value(Value::boolean(d.added));
      return;
  }
}

Value component(int i, const Datom& d, const Value& v) {
  switch (i) {
    case 0:
      return Value::ref(d.e);
    case 1:
      return Value::ref(d.a);
    case 2:
      return v;
    case 3:
      return Value::ref(d.tx);
    default:
      return Value::boolean(d.added);
  }
}

// Constants resolve alike for every row. Resolving them once, in the order
// attribute, entity, value, tx, added, reports the error the first row
// would report (variables never fail to resolve).
ResolvedConstants& resolved_constants(EvalContext& ctx, const Db& db, const CClause& pattern) {
  if (!ctx.scan_cache) ctx.scan_cache = std::make_shared<ScanCache>();
  auto [it, fresh] = ctx.scan_cache->constants.try_emplace({&pattern, &db.indexes()});
  ResolvedConstants& rc = it->second;
  if (!fresh) return rc;
  static constexpr int kResolveOrder[5] = {1, 0, 2, 3, 4};
  for (int i : kResolveOrder) {
    const CTerm& t = pattern.terms[i];
    if (!t.is_constant()) continue;
    auto r = resolve_constant(db, *t.constant, static_cast<Role>(i));
    if (!r) {
      rc.error = r.error();
      break;
    }
    rc.positions[i] = std::move(r->pos);
    if (rc.positions[i].kind == PosKind::NoMatch) rc.no_match = true;
    if (i == 2) rc.coercible_value = r->coercible;
  }
  ResolvedConstants::RowStart& start = rc.start;
  for (uint8_t i = 0; i < 5; ++i) {
    const CTerm& t = pattern.terms[i];
    if (t.is_constant()) {
      start.fixed[i] = &rc.positions[i].value;
      start.constant_bits |= 1 << i;
    } else if (t.is_var()) {
      start.var_pos[start.nvars] = i;
      start.vars[start.nvars++] = t.var;
    }
  }
  return rc;
}

bool schema_seals_refs(const Schema& schema) {
  for (const auto& [id, attr] : schema.attrs)
    if (attr.value_type == ValueType::Ref && schema.is_protected(id)) return true;
  return false;
}

}  // namespace

std::span<const Datom> entity_group(const EntityGroups& groups, EntityId e) { return groups.entity_group(e); }

namespace {

// Adds `probes` to the tally of `attr` and tells whether the probes so
// far would have paid for reading the attribute whole (`count`, its datom
// count, is set then).
bool probes_paid(const Db& db, bool by_value, EntityId attr, uint64_t probes, bool may_build, uint64_t& count) {
  auto tally = probe_tally(db.indexes(), by_value, attr);
  const uint64_t total = tally->probes.fetch_add(probes, std::memory_order_relaxed) + probes;
  // Below this many probes no attribute worth grouping pays for itself,
  // and the statistics (made on first use) are not asked for.
  constexpr uint64_t kMinProbes = 256;
  if (!may_build || total < kMinProbes) return false;
  const auto& per_attr = db.planner_stats().per_attr;
  auto stats = per_attr.find(attr);
  count = stats == per_attr.end() ? 0 : stats->second.count;
  return total * kProbeCost >= count;
}

}  // namespace

std::shared_ptr<const EntityGroups> probed_entity_groups(const Db& db, EntityId attr, uint64_t probes,
                                                         bool may_build) {
  const Indexes& indexes = db.indexes();
  if (auto built = indexes.derived.find<EntityGroups>(kEntityGroupsTag, attr)) return built;
  uint64_t count = 0;
  if (!probes_paid(db, /*by_value=*/false, attr, probes, may_build, count)) return nullptr;
  return indexes.derived.get<EntityGroups>(kEntityGroupsTag, attr,
                                           [&] { return EntityGroups::build(db, attr, count); });
}

std::span<const Datom> value_group(const ValueGroups& groups, const Value& v) { return groups.value_group(v); }

std::shared_ptr<const ValueGroups> probed_value_groups(const Db& db, EntityId attr, uint64_t probes, bool may_build) {
  const Indexes& indexes = db.indexes();
  if (auto built = indexes.derived.find<ValueGroups>(kValueGroupsTag, attr)) return built;
  uint64_t count = 0;
  if (!probes_paid(db, /*by_value=*/true, attr, probes, may_build, count)) return nullptr;
  auto by_entity = indexes.derived.get<EntityGroups>(kEntityGroupsTag, attr,
                                                     [&] { return EntityGroups::build(db, attr, count); });
  return indexes.derived.get<ValueGroups>(kValueGroupsTag, attr, [&] { return ValueGroups::build(*by_entity); });
}

bool values_equal(const Value& x, const Value& y) {
  if (x.kind() == y.kind()) return x == y;
  auto cross = [](const Value& l, const Value& o) {
    if (o.is(ValueKind::Instant)) return l.as_long() == o.as_long();
    if (o.is(ValueKind::Ref)) return l.as_long() >= 0 && static_cast<uint64_t>(l.as_long()) == o.as_ref();
    return false;
  };
  if (x.is(ValueKind::Long)) return cross(x, y);
  if (y.is(ValueKind::Long)) return cross(y, x);
  return false;
}

// Query constants and inputs take the attribute's type the same way
// transaction values do.
Value coerce_to_attribute_type(Value v, ValueType type) { return tx_form::coerce_value(v, type); }

Value coerce_constant(const Attribute* attr, Value v) {
  if (!attr) return v;
  return coerce_to_attribute_type(std::move(v), attr->value_type);
}

QueryResult<std::optional<EntityId>> resolve_entity_constant(const Db& db, const Edn& c) {
  switch (c.kind()) {
    case EdnKind::Long:
      if (c.as_long() >= 0) return std::optional<EntityId>(static_cast<EntityId>(c.as_long()));
      return std::optional<EntityId>();
    case EdnKind::Tagged: {
      auto v = value_from_edn(db, c);
      if (v && v->is(ValueKind::Ref)) return std::optional<EntityId>(v->as_ref());
      if (v && v->is(ValueKind::Long) && v->as_long() >= 0)
        return std::optional<EntityId>(static_cast<EntityId>(v->as_long()));
      return std::optional<EntityId>();
    }
    case EdnKind::Keyword:
      return db.idents().id_of(c.as_keyword());
    case EdnKind::Vector: {
      auto items = c.items();
      if (items.size() != 2 || !items[0].is(EdnKind::Keyword)) return std::optional<EntityId>();
      auto attr = db.idents().id_of(items[0].as_keyword());
      if (!attr) return std::unexpected(QueryError::unknown_ident(items[0].as_keyword()));
      auto v = value_from_edn(db, items[1]);
      if (!v) return std::optional<EntityId>();
      Value coerced = coerce_constant(db.schema().attribute(*attr), std::move(*v));
      return db.entity_by_unique(*attr, coerced);
    }
    default:
      return std::optional<EntityId>();
  }
}

QueryResult<ResolvedPosition> resolve_position(const Db& db, std::span<const Value> row, const CTerm& term,
                                               Role role, std::optional<EntityId> attribute) {
  auto coerce = [&](Value v) {
    if (role != Role::Value || !attribute) return v;
    return coerce_constant(db.schema().attribute(*attribute), std::move(v));
  };
  switch (term.kind) {
    case Term::Kind::Blank:
      return ResolvedPosition::free(kNoVar);
    case Term::Kind::Var:
      if (row[term.var].is_absent()) return ResolvedPosition::free(term.var);
      return ResolvedPosition::fixed(coerce(row[term.var]));
    case Term::Kind::Constant: {
      auto r = resolve_constant(db, *term.constant, role);
      if (!r) return std::unexpected(r.error());
      if (r->coercible) r->pos.value = coerce(std::move(r->pos.value));
      return std::move(r->pos);
    }
  }
  return ResolvedPosition::no_match();
}

namespace {

// A Long at a pattern's value position, taken to the attribute's type as a
// transaction value would be, into `storage`; a Long of an attribute the
// schema does not know stays as it is.
const Value* coerced_long(const Schema& schema, EntityId attr, const Value* v, Value& storage) {
  const Attribute* a = schema.attribute(attr);
  if (!a) return v;
  storage = coerce_to_attribute_type(*v, a->value_type);
  return &storage;
}

}  // namespace

// The entities that hold one value of an attribute, for probes that look
// for that value under many entities: a row whose entity is not here
// matches no datom, so it takes no fuel and no step, and is passed over
// without reading its entity's datoms, which rows in no entity order read
// at random. Comparing a text or byte value also reads the datom's bytes.
class ValueHolders {
 public:
  // From AVET, which orders one value's datoms by entity. Null when more
  // than `most` datoms hold the value: reading them would cost more than
  // the probes they spare.
  static std::optional<ValueHolders> read(const Db& db, EntityId attr, const Value& v, size_t most) {
    std::vector<EntityId> held;
    bool too_many = false;
    db.for_each_datom(IndexKind::AVET, KeyBound::of(IndexKind::AVET, std::nullopt, attr, &v), [&](const Datom& d) {
      if (held.size() == most) {
        too_many = true;
        return false;
      }
      held.push_back(d.e);
      return true;
    });
    if (too_many) return std::nullopt;
    return ValueHolders(held);
  }
  // From the attribute's datoms grouped by entity, in one pass: for values
  // compared without reading anything else.
  static ValueHolders gather(const EntityGroups& groups, const Value& v) {
    std::vector<EntityId> held;
    for (const Datom& d : groups.datoms)
      if (d.v == v && (held.empty() || held.back() != d.e)) held.push_back(d.e);
    return ValueHolders(held);
  }

  bool holds(EntityId e) const {
    if (!bits_.empty()) {
      if (e < min_ || (e - min_) / 64 >= bits_.size()) return false;
      return (bits_[(e - min_) / 64] >> ((e - min_) % 64)) & 1;
    }
    return sparse_.contains(e);
  }

 private:
  // `held` ascending.
  explicit ValueHolders(const std::vector<EntityId>& held) {
    if (held.empty()) return;
    min_ = held.front();
    const EntityId span = held.back() - min_;
    if (span / 64 <= 4 * held.size() + 64) {
      bits_.assign(span / 64 + 1, 0);
      for (EntityId e : held) bits_[(e - min_) / 64] |= uint64_t{1} << ((e - min_) % 64);
    } else {
      sparse_.insert(held.begin(), held.end());
    }
  }

  EntityId min_ = 0;
  std::vector<uint64_t> bits_;  // by e - min_, when the holders are dense enough
  absl::flat_hash_set<EntityId> sparse_;
};

namespace {

// Probes of this many rows or more first find the holders of their value:
// from AVET for a text or byte value (giving up past this many datoms per
// row), or by reading the attribute's groups once for a value of fixed
// width, when they hold no more than this many datoms per row.
constexpr size_t kHeldProbesMin = 64;
constexpr size_t kHoldersPerRow = 4;

// The holders of `value` for probes of `rows` rows, when reading them
// costs less than the probes they spare.
std::optional<ValueHolders> holders_for_probes(EvalContext& ctx, const Db& db, EntityId attr, const Value& value,
                                               size_t rows) {
  if (value.is(ValueKind::Str) || value.is(ValueKind::Bytes)) {
    if (db.schema().is_avet(attr)) return ValueHolders::read(db, attr, value, rows * kHoldersPerRow);
  } else if (!value.is(ValueKind::Uuid) && !value.is(ValueKind::Sealed)) {
    const ScanCache::Groups* groups = attr_groups(ctx, db, attr, rows, /*by_value=*/false);
    if (groups && groups->by_entity && groups->by_entity->datoms.size() <= rows * kHoldersPerRow)
      return ValueHolders::gather(*groups->by_entity, value);
  }
  return std::nullopt;
}

// Probes the rows from the first on, while they bind the entity to a
// reference, for a pattern that binds nothing and names a value: outside
// history an entity holds a value of an attribute in at most one datom, so
// a row matches once when its entity is among the value's holders, and its
// datom need not be read. Returns the rows done: none when finding the
// holders would cost more than the probes they spare.
[[gnu::noinline]] QueryResult<size_t> held_probes(EvalContext& ctx, const Db& db, EntityId attr, const Value& value,
                                                  Relation& rel, VarId entity_var, Relation& out) {
  std::optional<ValueHolders> holders = holders_for_probes(ctx, db, attr, value, rel.size());
  if (!holders) return 0;
  size_t r = 0;
  for (; r < rel.size(); ++r) {
    std::span<Value> row = rel.row(r);
    const Value& entity = row[entity_var];
    if (!entity.is(ValueKind::Ref)) break;
    if (!holders->holds(entity.as_ref())) continue;
    if (auto spent = ctx.spend_step(); !spent) return std::unexpected(spent.error());
    // The row is done with: its values move on.
    out.push_moved(row);
  }
  return r;
}

// Probes of this many rows or more may read the groups in entity order,
// when the groups hold this many datoms or more: smaller ones stay in the
// processor's caches, where reading them at random costs no more.
constexpr size_t kGatheredProbesMin = 4096;
constexpr size_t kGatheredDatomsMin = size_t{1} << 16;

// Probes every row of `rel` (each binding `entity_var` to a reference) in
// the entity groups, for a pattern that binds at most the value. Many rows
// in no entity order (rows sorted by a value first, say) would read the
// groups at random, which on a large attribute is most of the cost: they
// read them front to back instead, in entity order, keeping each row's
// first match in a slot of its own and any further ones aside; the rows
// are then made in row order, exactly as probing row by row makes them.
// The datoms taken, and so the fuel and the steps, are the same (a scan
// that runs out of fuel fails whichever datom it is at). False, with
// nothing done, when the rows are in entity order already.
[[gnu::noinline]] QueryResult<bool> gathered_probes(EvalContext& ctx, const Relation& rel, VarId entity_var,
                                                    const EntityGroups& groups, const Value* value,
                                                    const RowShape& shape, Relation& out) {
  auto order = groups.rows_by_entity(rel, entity_var);
  if (!order) return false;
  // A stored value is never absent, so an absent slot is a row with no match.
  std::vector<Value> first(rel.size());
  std::vector<std::pair<uint32_t, Value>> more;
  for (const auto& [g, i] : *order) {
    for (const Datom& d : groups.group_at(g)) {
      if (value && !(d.v == *value)) continue;
      if (auto spent = ctx.spend_step(); !spent) return std::unexpected(spent.error());
      if (first[i].is_absent()) {
        first[i] = d.v;
      } else {
        more.emplace_back(i, d.v);
      }
    }
  }
  std::stable_sort(more.begin(), more.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
  auto emit = [&](std::span<const Value> row, Value& v) {
    std::span<Value> o = out.push(row);
    if (shape.nbinds == 1) o[shape.bind_vars[0]] = std::move(v);
  };
  size_t m = 0;
  for (size_t i = 0; i < rel.size(); ++i) {
    if (first[i].is_absent()) continue;
    emit(rel.row(i), first[i]);
    for (; m < more.size() && more[m].first == i; ++m) emit(rel.row(i), more[m].second);
  }
  return true;
}

}  // namespace

QueryResult<Relation> scan_pattern(EvalContext& ctx, const CClause& pattern, Relation rel) {
  // A run's sources do not change, so what an earlier scan of this clause
  // in the run looked up holds.
  CClause::ScanLookup& lookup = pattern.scan_lookup;
  const bool looked_up = lookup.owner != nullptr && lookup.owner == ctx.scan_cache.get();
  const Db* db = looked_up ? lookup.db : ctx.source(pattern.source());
  if (!db) return std::unexpected(QueryError::unknown_source(pattern.source()));
  Relation out(rel.width());
  if (rel.empty()) return out;
  const Schema& schema = db->schema();
  const auto& terms = pattern.terms;

  if (!looked_up) {
    ResolvedConstants* resolved = &resolved_constants(ctx, *db, pattern);
    lookup = CClause::ScanLookup{ctx.scan_cache.get(), db, resolved};
  }
  ResolvedConstants& constants = *lookup.constants;
  if (constants.error) return std::unexpected(*constants.error);
  const bool coercible_value = constants.coercible_value;
  if (constants.no_match) return out;

  const ResolvedConstants::RowStart& start = constants.start;
  const Unsealer* unsealer = opening_unsealer(ctx, schema, start);
  // Whether rows that bind the value and the entity here order by the value
  // first: the relation is sorted by its columns next, or, after the last
  // clause of the query, by the find variables. Scans that open sealed
  // values keep to AEVT, whose order decides which unreadable datom is met
  // first.
  auto value_first = [&] {
    if (!terms[0].is_var()) return true;
    if (const std::vector<VarId>* sorted_by = ctx.result_order) {
      const auto e_at = std::find(sorted_by->begin(), sorted_by->end(), terms[0].var);
      const auto v_at = std::find(sorted_by->begin(), sorted_by->end(), terms[2].var);
      if (e_at != sorted_by->end() || v_at != sorted_by->end()) return v_at < e_at;
    }
    return terms[2].var < terms[0].var;
  };
  const bool value_leads = !unsealer && !reference_evaluation_on() && terms[2].is_var() && value_first();
  if (rel.size() > 1) out.reserve(rel.size());
  std::optional<bool> refs_sealed;  // computed when first needed
  ScanCache::Groups* last_groups = constants.groups;
  EntityId last_groups_attr = constants.groups_attr;
  // Held by pointer: an empty optional error would be cleared whole on
  // every call, and errors are rare.
  std::unique_ptr<QueryError> error;

  auto is_avet = [&](EntityId a) {
    if (constants.avet_attr != a) {
      constants.avet_attr = a;
      constants.avet = schema.is_avet(a);
    }
    return constants.avet;
  };

  // Grouped probes by a bound entity variable: the groups of later rows are
  // requested ahead, as rows seldom come in entity order.
  const VarId entity_var = terms[0].is_var() ? terms[0].var : kNoVar;
  auto prefetch = [&](size_t r) {
    if (entity_var == kNoVar || !last_groups || !last_groups->by_entity) return;
    if (r + 4 < rel.size()) {
      const Value& e4 = rel.row(r + 4)[entity_var];
      if (e4.is(ValueKind::Ref)) last_groups->by_entity->prefetch_group(e4.as_ref());
    }
    if (r + 8 < rel.size()) {
      const Value& e8 = rel.row(r + 8)[entity_var];
      if (e8.is(ValueKind::Ref)) last_groups->by_entity->prefetch_start(e8.as_ref());
    }
  };

  // The groups of `attr` by value or by entity for probes from row r on,
  // or nullptr while descending the tree is cheaper.
  auto groups_of = [&](EntityId attr, bool by_value, size_t r) -> ScanCache::Groups* {
    if (last_groups && last_groups_attr == attr &&
        (by_value ? last_groups->by_value != nullptr : last_groups->by_entity != nullptr))
      return last_groups;
    ScanCache::Groups* groups = attr_groups(ctx, *db, attr, rel.size() - r, by_value);
    last_groups = groups;
    last_groups_attr = attr;
    if (groups && terms[1].is_constant()) {
      constants.groups = groups;
      constants.groups_attr = attr;
    }
    return groups;
  };

  // Rows that bind the entity to a reference and leave the value to a
  // constant or free, under a constant attribute, probe one entity's datoms
  // of that attribute: the general row loop below would take the same
  // steps, deciding them again for every row. Rows from the first on probe
  // so while they qualify; the rest take the general loop. (The reference
  // evaluation keeps to the general loop.)
  const VarId value_var = terms[2].is_var() ? terms[2].var : kNoVar;
  auto probes_entity = [&](std::span<const Value> row) {
    return row[entity_var].is(ValueKind::Ref) && (value_var == kNoVar || row[value_var].is_absent());
  };
  size_t r = 0;
  const std::optional<EntityId> probe_attr =
      entity_var != kNoVar && probes_entity(rel.row(0)) && start.fixed[1] && !unsealer && terms[3].is_blank() &&
              terms[4].is_blank() && !reference_evaluation_on()
          ? id_of_fixed(*start.fixed[1])
          : std::nullopt;
  if (probe_attr) {
    const EntityId attr = *probe_attr;
    // The constant value as the general loop would coerce it.
    Value coerced;
    const Value* value = start.fixed[2];
    if (value && value->is(ValueKind::Long) && coercible_value) value = coerced_long(schema, attr, value, coerced);
    // The probe's row shape: the entity variable bound, nothing else. Only
    // the value position can bind, so no variable repeats.
    RowShape& shape = constants.shape;
    if (shape.bound != 1) shape.set(terms, 1);
    // Many rows may read the groups in entity order (see gathered_probes),
    // decided at the first row, where the groups are first asked for.
    const bool may_gather = rel.size() >= kGatheredProbesMin && (shape.nbinds == 0 || shape.binds[0] == 2);
    if (value && shape.nbinds == 0 && rel.size() >= kHeldProbesMin &&
        db->effective_view().layout() == KeyLayout::WithoutT) {
      auto done = held_probes(ctx, *db, attr, *value, rel, entity_var, out);
      if (!done) return std::unexpected(done.error());
      r = *done;
    }
    for (; r < rel.size(); ++r) {
      std::span<const Value> row = rel.row(r);
      if (!probes_entity(row)) break;
      prefetch(r);
      ScanCache::Groups* groups = groups_of(attr, /*by_value=*/false, r);
      if (r == 0 && may_gather && groups && groups->by_entity->datoms.size() >= kGatheredDatomsMin) {
        bool all_probe = true;
        for (size_t i = 1; i < rel.size() && all_probe; ++i) all_probe = probes_entity(rel.row(i));
        if (all_probe) {
          auto gathered = gathered_probes(ctx, rel, entity_var, *groups->by_entity, value, shape, out);
          if (!gathered) return std::unexpected(gathered.error());
          if (*gathered) {
            r = rel.size();
            break;
          }
        }
      }
      const EntityId entity = row[entity_var].as_ref();
      bool stop = false;
      auto visit = [&](const Datom& d) -> bool {
        if (ctx.fuel == 0) {
          stop = true;
          return false;
        }
        --ctx.fuel;
        ++ctx.steps;
        std::span<Value> o = out.push(row);
        for (int k = 0; k < shape.nbinds; ++k) bind_component(o[shape.bind_vars[k]], shape.binds[k], d, d.v);
        return true;
      };
      if (groups) {
        const std::span<const Datom> group = groups->by_entity->entity_group(entity);
        if (group.size() == 1) {
          // The row's only match, as most entities hold one value of an
          // attribute: the row is done with, and its values move on.
          const Datom& d = group.front();
          if (!value || d.v == *value) {
            if (auto spent = ctx.spend_step(); !spent) return std::unexpected(spent.error());
            std::span<Value> o = out.push_moved(rel.row(r));
            for (int k = 0; k < shape.nbinds; ++k) bind_component(o[shape.bind_vars[k]], shape.binds[k], d, d.v);
          }
          continue;
        }
        for (const Datom& d : group) {
          if (value && !(d.v == *value)) continue;
          if (!visit(d)) break;
        }
      } else {
        db->for_each_datom(IndexKind::EAVT, KeyBound::of(IndexKind::EAVT, entity, attr, value), visit);
      }
      if (stop) return std::unexpected(QueryError::fuel_exhausted());
    }
  }

  for (; r < rel.size(); ++r) {
    std::span<const Value> row = rel.row(r);
    prefetch(r);
    // The value each position is fixed to (in the row, among the constants,
    // or coerced), nullptr for a free one.
    std::array<const Value*, 5> fixed = start.fixed;
    uint8_t bound_vars = 0;
    for (uint8_t k = 0; k < start.nvars; ++k) {
      const Value& x = row[start.vars[k]];
      if (x.is_absent()) continue;
      fixed[start.var_pos[k]] = &x;
      bound_vars |= 1 << start.var_pos[k];
    }
    RowShape& shape = constants.shape;
    if (shape.bound != bound_vars) shape.set(terms, bound_vars);

    std::optional<EntityId> attr;
    if (fixed[1]) attr = id_of_fixed(*fixed[1]);
    // A single row that leaves entity and value free walks a whole
    // attribute: its datom count sizes the output at once.
    if (rel.size() == 1 && attr && terms[1].is_constant() && !fixed[0] && !fixed[2]) {
      const auto& per_attr = db->planner_stats().per_attr;
      if (auto it = per_attr.find(*attr); it != per_attr.end()) out.reserve(it->second.count);
    }
    Value coerced;
    if (attr && fixed[2] && fixed[2]->is(ValueKind::Long) && (terms[2].is_var() || coercible_value))
      fixed[2] = coerced_long(schema, *attr, fixed[2], coerced);
    std::optional<EntityId> entity;
    if (fixed[0]) entity = id_of_fixed(*fixed[0]);
    const Value* v = fixed[2];

    // A protected attribute's indexes hold sealed values, so a plaintext
    // in the key prefix would find only the datoms stored in plaintext and
    // the answer would depend on whether the attribute is indexed. When
    // the scan opens values, the value stays out of the prefix and every
    // opened value is compared instead.
    const Value* v_key = v;
    if (v_key && unsealer && attr && schema.is_protected(*attr)) v_key = nullptr;

    IndexKind kind = IndexKind::EAVT;
    bool covers_e = false, covers_a = false, covers_v = false;
    if (entity) {
      covers_e = true;
      covers_a = attr.has_value();
      covers_v = attr && v_key;
    } else if (attr && v_key && is_avet(*attr)) {
      kind = IndexKind::AVET;
      covers_a = covers_v = true;
    } else if (attr && v_key && v_key->is(ValueKind::Ref)) {
      kind = IndexKind::VAET;
      covers_a = covers_v = true;
    } else if (attr) {
      // A walk of a whole attribute that binds its value to a variable
      // named before the entity's reads AVET when the attribute is there:
      // the rows then come in the order the relation is sorted to next,
      // instead of by entity. The same datoms are visited either way.
      kind = !v && value_leads && is_avet(*attr) ? IndexKind::AVET : IndexKind::AEVT;
      covers_a = true;
    } else if (v && v->is(ValueKind::Ref)) {
      // Sealed references are not in VAET: when some protected attribute
      // holds references and the scan opens values, walk everything
      // instead, for the same reason as above.
      if (unsealer && !refs_sealed) refs_sealed = schema_seals_refs(schema);
      if (!(unsealer && *refs_sealed)) {
        kind = IndexKind::VAET;
        covers_v = true;
      }
    }

    // Bit i: position i is fixed but the key prefix does not cover it, so
    // each datom is compared with it.
    const uint8_t checks = (start.constant_bits | bound_vars) &
                           ~((covers_e ? 1 : 0) | (covers_a ? 2 : 0) | (covers_v ? 4 : 0));

    // A row that binds only the value repeats the row before it when two
    // datoms in a row hold equal values (a walk by value over entities
    // that are not bound): the repeat is left out, as the normalisation
    // after the clause would drop it. Its datom is still taken.
    const bool value_only = shape.nbinds == 1 && shape.binds[0] == 2 && !reference_evaluation_on();
    const size_t row_start = out.size();
    // Emits the row extended by datom d, whose value (opened, if sealed)
    // is dv, when d matches the checked and repeated positions.
    auto take = [&](const Datom& d, const Value& dv) __attribute__((always_inline)) {
      if (checks) {
        if ((checks & 1) && !id_equals(d.e, *fixed[0])) return;
        if ((checks & 2) && !id_equals(d.a, *fixed[1])) return;
        if ((checks & 4) && !values_equal(dv, *fixed[2])) return;
        if ((checks & 8) && !id_equals(d.tx, *fixed[3])) return;
        if ((checks & 16) && !(fixed[4]->is(ValueKind::Bool) && fixed[4]->as_bool() == d.added)) return;
      }
      for (int k = 0; k < shape.ndups; ++k)
        if (!values_equal(component(shape.dups[k][0], d, dv), component(shape.dups[k][1], d, dv))) return;
      if (value_only && out.size() > row_start && out.row(out.size() - 1)[shape.bind_vars[0]] == dv) return;
      std::span<Value> o = out.push(row);
      for (int k = 0; k < shape.nbinds; ++k) bind_component(o[shape.bind_vars[k]], shape.binds[k], d, dv);
    };
    auto visit = [&](const Datom& d) -> bool {
      if (ctx.fuel == 0) {
        error = std::make_unique<QueryError>(QueryError::fuel_exhausted());
        return false;
      }
      --ctx.fuel;
      ++ctx.steps;
      if (!unsealer) {
        take(d, d.v);
        return true;
      }
      auto o = unsealer->open(schema, db->interner(), d.a, d.v);
      if (!o) {
        error = std::make_unique<QueryError>(QueryError::type(o.error().message()));
        return false;
      }
      if (o->kind == UnsealOutcome::Kind::Hidden) return true;
      if (o->kind == UnsealOutcome::Kind::Unreadable) {
        error = std::make_unique<QueryError>(QueryError::protected_unreadable(o->klass));
        return false;
      }
      take(d, o->value);
      return true;
    };

    // Probes of one attribute by entity or by value may read its grouped
    // datoms instead of descending the tree.
    ScanCache::Groups* groups = nullptr;
    bool by_entity = kind == IndexKind::EAVT && covers_e && covers_a;
    bool by_value = (kind == IndexKind::AVET || kind == IndexKind::VAET) && covers_a && covers_v;
    if (by_entity || by_value) groups = groups_of(*attr, by_value, r);
    if (groups && by_entity) {
      std::span<const Datom> group = groups->by_entity->entity_group(*entity);
      if (rel.size() == 1) out.reserve(group.size());
      for (const Datom& d : group) {
        if (covers_v && !(d.v == *v_key)) continue;
        if (!visit(d)) break;
      }
    } else if (groups) {
      std::span<const Datom> group = groups->by_value->value_group(*v_key);
      if (rel.size() == 1) out.reserve(group.size());
      for (const Datom& d : group)
        if (!visit(d)) break;
    } else {
      KeyBound bound;
      if (covers_e || covers_a || covers_v)
        bound = KeyBound::of(kind, covers_e ? entity : std::nullopt, covers_a ? attr : std::nullopt,
                             covers_v ? v_key : nullptr);
      db->for_each_datom(kind, bound, visit);
    }
    if (error) return std::unexpected(std::move(*error));
  }
  return out;
}

HeldTest::HeldTest(VarId entity_var, std::unique_ptr<ValueHolders> holders)
    : entity_var_(entity_var), holders_(std::move(holders)) {}
HeldTest::~HeldTest() = default;

std::unique_ptr<HeldTest> HeldTest::prepare(EvalContext& ctx, const CClause& pattern, const Relation& rel) {
  // The conditions under which scan_pattern probes the rows through the
  // value's holders, as it would for the branch's input rows.
  if (reference_evaluation_on() || pattern.kind != Clause::Kind::DataPattern || rel.size() < kHeldProbesMin)
    return nullptr;
  const auto& terms = pattern.terms;
  if (!terms[0].is_var() || !terms[1].is_constant() || !terms[2].is_constant() || !terms[3].is_blank() ||
      !terms[4].is_blank())
    return nullptr;
  const Db* db = ctx.source(pattern.source());
  if (!db || db->effective_view().layout() != KeyLayout::WithoutT) return nullptr;
  const ResolvedConstants& constants = resolved_constants(ctx, *db, pattern);
  if (constants.error || constants.no_match) return nullptr;
  const ResolvedConstants::RowStart& start = constants.start;
  const Schema& schema = db->schema();
  if (opening_unsealer(ctx, schema, start)) return nullptr;
  const std::optional<EntityId> attr = id_of_fixed(*start.fixed[1]);
  if (!attr) return nullptr;
  Value coerced;
  const Value* value = start.fixed[2];
  if (value->is(ValueKind::Long) && constants.coercible_value) value = coerced_long(schema, *attr, value, coerced);
  const VarId entity_var = terms[0].var;
  for (size_t r = 0; r < rel.size(); ++r)
    if (!rel.row(r)[entity_var].is(ValueKind::Ref)) return nullptr;
  std::optional<ValueHolders> holders = holders_for_probes(ctx, *db, *attr, *value, rel.size());
  if (!holders) return nullptr;
  return std::unique_ptr<HeldTest>(new HeldTest(entity_var, std::make_unique<ValueHolders>(std::move(*holders))));
}

QueryResult<void> HeldTest::mark(EvalContext& ctx, const Relation& rel, std::vector<uint8_t>& kept) const {
  for (size_t r = 0; r < rel.size(); ++r) {
    if (!holders_->holds(rel.row(r)[entity_var_].as_ref())) continue;
    if (auto spent = ctx.spend_step(); !spent) return spent;
    kept[r] = 1;
  }
  return {};
}

}  // namespace velmor::exec
