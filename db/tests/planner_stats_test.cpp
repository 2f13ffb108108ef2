/*
 * Checks the planner's row counts from both ends: hand-filled statistics go through estimate, and
 * statistics a Db works out from its datoms are compared with counts made by hand. The second test
 * reads a current view and then its history, which hold the same datoms but count different ones.
 * AttrStats initialisers are positional: datoms, distinct values, distinct entities, protected.
 */
#include "db/planner_stats.h"

#include <vector>

#include "db/db.h"
#include "gtest/gtest.h"
#include "tests/support/db/db_builder.h"

namespace velmor {
namespace {

TEST(PlannerStatsEstimate, follows_the_table) {
  PlannerStats s;
  s.total_datoms = 100;
  s.entity_count = 8;
  s.per_attr[1] = AttrStats{40, 10, 20, false};
  // Same numbers as attribute 1 but protected, so a bound value does not narrow the estimate: 40
  // stays 40, where the unprotected attribute gives 40 / 10 = 4.
  s.per_attr[2] = AttrStats{40, 10, 20, true};
  s.per_attr[3] = AttrStats{3, 0, 0, false};
  struct Case {
    const char* name;
    bool entity;
    std::optional<uint64_t> attr;
    bool value;
    uint64_t want;
  };
  // A bound entity divides the datoms by distinct entities, 40 / 20 = 2. An attribute without
  // stats falls back to the whole database only when the entity is bound, 100 / 8 = 12 rounded
  // down; otherwise it counts as 1.
  const std::vector<Case> cases = {
      {"entity bound", true, 1, false, 2},
      {"value bound", false, 1, true, 4},
      {"value bound, protected", false, 2, true, 40},
      {"nothing bound", false, 1, false, 40},
      {"zero divisors count as 1", true, 3, false, 3},
      {"zero distinct values", false, 3, true, 3},
      {"attribute without stats, entity bound", true, 9, false, 12},
      {"attribute without stats", false, 9, true, 1},
      {"no attribute, entity bound", true, std::nullopt, false, 12},
      {"no attribute", false, std::nullopt, true, 100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s.estimate(c.entity, c.attr, c.value), c.want) << c.name;
  }
  const PlannerStats empty;
  EXPECT_EQ(empty.estimate(false, std::nullopt, false), 1u);
  EXPECT_EQ(empty.estimate(true, std::nullopt, false), 1u);
  EXPECT_EQ(empty.estimate(false, 5, false), 1u);
  PlannerStats small;
  small.per_attr[1] = AttrStats{1, 5, 5, false};
  EXPECT_EQ(small.estimate(false, 1, true), 1u) << "a quotient of 0 is raised to 1";
}

TEST(PlannerStatsCompute, counts_the_view) {
  constexpr EntityId kColor = 100;
  constexpr EntityId kSecret = 101;
  Schema schema = testing::DbBuilder("{:test/color {:type :string :many true :id 100}}").schema;
  schema.protection[kSecret] = {TimelineEntry{1, 7}};
  const EntityId tx = tx_entity(1);
  const Db db = Db::from_snapshot(2, schema, Idents(), KeywordInterner(),
                                  {Datom{1, kColor, Value::str("red"), tx, true},
                                   Datom{1, kColor, Value::str("blue"), tx, true},
                                   Datom{2, kColor, Value::str("red"), tx, true},
                                   Datom{3, kSecret, Value::long_(1), tx, true},
                                   Datom{2, kColor, Value::str("red"), tx_entity(2), false}});
  const PlannerStats& s = db.planner_stats();
  // The retraction cancels entity 2's only datom, so the view keeps red and blue on entity 1 and
  // the secret on entity 3: three datoms, two entities.
  EXPECT_EQ(s.total_datoms, 3u);
  EXPECT_EQ(s.entity_count, 2u);
  EXPECT_EQ(s.per_attr.at(kColor), (AttrStats{2, 2, 1, false}));
  EXPECT_EQ(s.per_attr.at(kSecret), (AttrStats{1, 1, 1, true}));
  EXPECT_EQ(db.stats_counts(), (StatsCounts{3, 2, 2}));
  // History counts the retraction too.
  const Db hist = db.history();
  const PlannerStats& h = hist.planner_stats();
  EXPECT_EQ(h.total_datoms, 5u);
  EXPECT_EQ(h.entity_count, 3u);
  EXPECT_EQ(h.per_attr.at(kColor), (AttrStats{4, 2, 2, false}));
}

}  // namespace
}  // namespace velmor
