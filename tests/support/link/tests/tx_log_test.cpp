// The fake transactor's log: which datoms each form produces and which
// forms it refuses, over the demo schema and a small fixed history.
#include "tests/support/link/tx_log.h"

#include <gtest/gtest.h>

#include "core/edn_convert.h"
#include "tests/support/core/edn_reader.h"

namespace velmor::testing::link {
namespace {

// These ids hold because the fixture is the first transaction of its log and user entities are
// numbered from 1 in the order their tempids are resolved, Ann before Bob.
constexpr EntityId kAnn = (kUserPartition << kPartitionShift) | 1;
constexpr EntityId kBob = (kUserPartition << kPartitionShift) | 2;

// Builds a log with one commit, t 1, under a clock stuck at 1000. The strings "ann" and "bob" are
// tempids, so Bob's friend value points at the entity that the first map creates.
TxLog fixture() {
  auto log = TxLog::create(demo_schema(), TxLogOptions{[] { return int64_t{1000}; }});
  EXPECT_TRUE(log.has_value());
  auto r = log->transact(edn(R"([{:db/id "ann" :person/name "Ann" :person/email "ann@x" :person/tags [:a :b]}
                                 {:db/id "bob" :person/name "Bob" :person/friend "ann"}])"));
  EXPECT_TRUE(r.has_value()) << r.error();
  return std::move(*log);
}

// "e attr value +/-" per datom, without the transaction's instant.
std::vector<std::string> rows(const TxLog& log, const CommittedTx& c) {
  std::vector<std::string> out;
  for (const Datom& d : c.datoms) {
    if (d.a == kTxInstantAttr) continue;
    std::string e = d.e == kAnn ? "ann" : d.e == kBob ? "bob" : d.e == tx_entity(c.t) ? "tx" : std::to_string(d.e);
    out.push_back(e + " " + log.db().idents().keyword_of(d.a)->display() + " " +
                  value_to_edn(log.interner(), Idents(), d.v).to_string() + (d.added ? " +" : " -"));
  }
  return out;
}

TEST(TxLog, forms_produce_the_datoms_of_their_effect) {
  struct Case {
    const char* name;
    const char* forms;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {"cardinality_one_replaces", R"([[:db/add "x" :person/name "Ann"] [:db/add "x" :person/email "new@x"]])",
       {"ann :person/email \"ann@x\" -", "ann :person/email \"new@x\" +"}},
      {"same_value_again_is_no_datom", R"([[:db/add [:person/name "Ann"] :person/email "ann@x"]])", {}},
      {"retract_one_value", R"([[:db/retract [:person/name "Ann"] :person/tags :a]])", {"ann :person/tags :a -"}},
      {"retract_all_values", R"([[:db/retract [:person/name "Ann"] :person/tags]])",
       {"ann :person/tags :a -", "ann :person/tags :b -"}},
      {"retract_absent_value_is_no_datom", R"([[:db/retract [:person/name "Ann"] :person/tags :zz]])", {}},
      {"many_values_from_a_set", R"([{:db/id [:person/name "Bob"] :person/tags #{:c :d}}])",
       {"bob :person/tags :c +", "bob :person/tags :d +"}},
      {"ref_by_lookup_and_ident_typed_values",
       R"([[:db/add [:person/name "Ann"] :person/friend [:person/name "Bob"]]
           [:db/add [:person/name "Ann"] :person/score 2] [:db/add [:person/name "Ann"] :person/born #inst 5]])",
       {"ann :person/friend " + std::to_string(kBob) + " +", "ann :person/score 2.0 +", "ann :person/born #inst 5 +"}},
      {"current_tx", R"([[:db/add :db/current-tx :person/name "the tx"]])", {"tx :person/name \"the tx\" +"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own log, so none sees the changes of another and t is 2 in all of them.
    TxLog log = fixture();
    auto r = log.transact(edn(c.forms));
    ASSERT_TRUE(r.has_value()) << r.error();
    // The order counts as well: where a value is replaced, the retraction comes before the
    // addition.
    EXPECT_EQ(rows(log, *r), c.rows);
    EXPECT_EQ(r->t, 2u);
    EXPECT_EQ(r->basis_before, 1u);
    // None of these cases sets an instant itself, so the generated one stands first.
    EXPECT_EQ(r->datoms.front().a, kTxInstantAttr);
    EXPECT_EQ(r->datoms.front().v, Value::instant(1001));  // the clock stands still; instants still grow
  }
}

TEST(TxLog, refused_forms_commit_nothing) {
  // Each form is paired with a part of the message it must be refused with, so a form turned down
  // for a different reason fails the test.
  const std::pair<const char*, const char*> cases[] = {
      {"[[:db/add 1 :no/such 1]]", "unknown attribute"},
      {R"([[:db/add "x" :person/age "old"]])", "does not fit"},
      {R"([[:db/add "x" :person/email "ann@x"]])", "unique conflict"},
      {R"([[:db/add [:person/name "Nobody"] :person/age 1]])", "did not resolve"},
      {R"([[:db/cas 1 :person/age 1 2]])", "unknown transaction op"},
      {R"([[:db/add "x" :person/age]])", "bad transaction form"},
      {R"("not forms")", "must be a vector"},
      {R"([42])", "bad transaction form"},
  };
  for (const auto& [forms, reason] : cases) {
    SCOPED_TRACE(forms);
    TxLog log = fixture();
    auto r = log.transact(edn(forms));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().find(reason), std::string::npos) << r.error();
    // Basis and log still show only the fixture's commit.
    EXPECT_EQ(log.basis_t(), 1u);
    EXPECT_EQ(log.log().size(), 1u);
  }
}

TEST(TxLog, tempids_upsert_through_unique_identity_and_are_reported) {
  TxLog log = fixture();
  // Both names were new to an empty database, so no upsert took place and the two tempids got the
  // first two user ids.
  EXPECT_EQ(log.log()[0].tempids, (std::map<std::string, EntityId>{{"ann", kAnn}, {"bob", kBob}}));
  // The first map finds the existing Ann by her name and gives her an age; the second creates a
  // new entity.
  auto r = log.transact(edn(R"([{:db/id "a" :person/name "Ann" :person/age 5} {:person/name "Cy"}])"));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->tempids, (std::map<std::string, EntityId>{{"a", kAnn}}));  // map forms without :db/id stay unnamed
  auto defs = attribute_defs_from_edn(edn(R"([{:db/ident :a/b :db/valueType :db.type/long :db/index true}])"));
  ASSERT_TRUE(defs.has_value());
  // The ident is stored without the leading colon.
  EXPECT_EQ(defs->at(0).ident, "a/b");
  EXPECT_TRUE(defs->at(0).indexed);
  // A definition without a value type is refused, since the type has no default.
  EXPECT_FALSE(attribute_defs_from_edn(edn(R"([{:db/ident :a/b}])")).has_value());
}

}  // namespace
}  // namespace velmor::testing::link
