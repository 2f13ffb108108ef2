// Statistics of a database value that the query planner uses to order
// clauses: per attribute, how many datoms, distinct values and distinct
// entities its view holds, and overall counts.
//
// They describe the value's own EAVT index, so they follow its view (a
// History value counts retractions too). A Db computes them once, on first
// use, through its statistics cell; PlannerStats is immutable afterwards and
// may be read by any number of threads.
#pragma once

#include <cstdint>
#include <map>
#include <optional>

#include "core/schema.h"

namespace velmor {

class Db;
class Indexes;

struct AttrStats {
  uint64_t count = 0;              // the attribute's EAVT entries
  uint64_t distinct_values = 0;    // by value equality
  uint64_t distinct_entities = 0;
  bool protected_ = false;         // Schema::is_protected of the attribute

  friend bool operator==(const AttrStats&, const AttrStats&) = default;
};

struct PlannerStats {
  // One entry per attribute with at least one EAVT entry.
  std::map<uint64_t, AttrStats> per_attr;
  uint64_t total_datoms = 0;  // EAVT entries
  uint64_t entity_count = 0;  // distinct entities among them

  // The statistics of `db`'s view; builds its indexes when needed. Run
  // through the value's once-only cell; callers use Db::planner_stats().
  static PlannerStats compute(const Db& db);
  static PlannerStats compute(const Indexes& indexes, const Schema& schema);

  // Expected number of datoms a data pattern yields, at least 1. A bound
  // value of a protected attribute does not narrow the estimate, since the
  // stored (sealed) values say nothing about the plaintexts a query names.
  static uint64_t estimate(const PlannerStats& stats, bool entity_bound, std::optional<uint64_t> attribute,
                           bool value_bound);
  uint64_t estimate(bool entity_bound, std::optional<uint64_t> attribute, bool value_bound) const {
    return estimate(*this, entity_bound, attribute, value_bound);
  }

  friend bool operator==(const PlannerStats&, const PlannerStats&) = default;
};

}  // namespace velmor
