#include "db/planner_stats.h"

#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "db/db.h"
#include "db/indexes.h"

namespace velmor {
namespace {

// Distinct values of one attribute. Fixed-width values are kept as (kind,
// payload) pairs; values with a shared block are kept by address, since
// they live in the index leaves, which the caller keeps alive for the whole
// computation, so no value is copied.
struct ValuePtrHash {
  size_t operator()(const Value* v) const noexcept { return v->hash(); }
};
struct ValuePtrEq {
  bool operator()(const Value* x, const Value* y) const noexcept { return *x == *y; }
};

bool has_block(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Str:
    case ValueKind::Bytes:
    case ValueKind::Uuid:
    case ValueKind::Sealed:
      return true;
    default:
      return false;
  }
}

struct AttrAccumulator {
  uint64_t count = 0;
  uint64_t entities = 0;
  // Attributes in AVET get their distinct values from there instead.
  bool in_avet = false;
  absl::flat_hash_set<std::pair<uint64_t, uint8_t>> fixed;
  absl::flat_hash_set<const Value*, ValuePtrHash, ValuePtrEq> shared;

  void add_value(const Value& v) {
    if (has_block(v)) {
      shared.insert(&v);
    } else {
      fixed.insert({v.raw(), static_cast<uint8_t>(v.kind())});
    }
  }
};

// Distinct values per attribute from the AVET index, where equal values of
// one attribute are adjacent: no hashing at all.
absl::flat_hash_map<uint64_t, uint64_t> avet_distinct_values(const Indexes& indexes) {
  absl::flat_hash_map<uint64_t, uint64_t> out;
  const Datom* prev = nullptr;
  uint64_t* slot = nullptr;
  for (auto it = indexes.avet.begin(), end = indexes.avet.end(); it != end; ++it) {
    const Datom& d = it.key();
    if (prev == nullptr || prev->a != d.a) {
      slot = &out[d.a];
      ++*slot;
    } else if (!(prev->v == d.v)) {
      ++*slot;
    }
    prev = &d;
  }
  return out;
}

uint64_t max1(uint64_t x) { return x == 0 ? 1 : x; }
uint64_t divide(uint64_t x, uint64_t y) { return x / max1(y); }

}  // namespace

PlannerStats PlannerStats::compute(const Db& db) { return compute(db.indexes(), db.schema()); }

PlannerStats PlannerStats::compute(const Indexes& indexes, const Schema& schema) {
  PlannerStats stats;
  const absl::flat_hash_map<uint64_t, uint64_t> avet_values = avet_distinct_values(indexes);
  absl::flat_hash_map<uint64_t, uint32_t> slot_of;
  std::vector<AttrAccumulator> accs;
  AttrAccumulator* acc = nullptr;
  EntityId cur_e = 0;
  EntityId cur_a = 0;
  bool first = true;
  // EAVT order groups each entity's datoms, and within it each attribute's,
  // so a change of E or A is a new entity (for the attribute) and no set of
  // entities is needed.
  const auto& eavt = indexes.eavt;
  for (auto it = eavt.begin(), end = eavt.end(); it != end; ++it) {
    const Datom& d = it.key();
    const bool new_entity = first || d.e != cur_e;
    if (new_entity) {
      ++stats.entity_count;
      cur_e = d.e;
      first = false;
    }
    if (new_entity || d.a != cur_a) {
      cur_a = d.a;
      auto [pos, added] = slot_of.try_emplace(d.a, static_cast<uint32_t>(accs.size()));
      if (added) {
        accs.emplace_back();
        accs.back().in_avet = avet_values.contains(d.a);
      }
      acc = &accs[pos->second];
      ++acc->entities;
    }
    ++acc->count;
    if (!acc->in_avet) acc->add_value(d.v);
    ++stats.total_datoms;
  }
  for (const auto& [a, i] : slot_of) {
    const AttrAccumulator& x = accs[i];
    const uint64_t distinct = x.in_avet ? avet_values.find(a)->second : x.fixed.size() + x.shared.size();
    stats.per_attr.emplace(a, AttrStats{x.count, distinct, x.entities, schema.is_protected(a)});
  }
  return stats;
}

uint64_t PlannerStats::estimate(const PlannerStats& stats, bool entity_bound, std::optional<uint64_t> attribute,
                                bool value_bound) {
  const uint64_t per_entity = max1(divide(stats.total_datoms, stats.entity_count));
  if (!attribute) return entity_bound ? per_entity : max1(stats.total_datoms);
  auto it = stats.per_attr.find(*attribute);
  if (it == stats.per_attr.end()) return entity_bound ? per_entity : 1;
  const AttrStats& s = it->second;
  if (entity_bound) return max1(divide(s.count, s.distinct_entities));
  if (value_bound && !s.protected_) return max1(divide(s.count, s.distinct_values));
  return max1(s.count);
}

}  // namespace velmor
