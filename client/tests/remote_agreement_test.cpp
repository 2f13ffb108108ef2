// The same reads through a local connection (an embedded peer subscribed to
// a fake transactor) and through a remote one (the fake transactor serving
// velmor.v1.PeerServer from the same log) must give the same results, over
// every view.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/local_client.h"
#include "client/remote.h"
#include "peer/start.h"
#include "runtime/async_runtime.h"
#include "tests/support/core/edn_reader.h"
#include "tests/support/link/fake_transactor.h"
#include "tests/support/link/reads/log_reads.h"

namespace velmor::client {
namespace {

namespace link = ::velmor::testing::link;
using runtime::block_on;
using velmor::testing::edn;
using namespace std::chrono_literals;

// Joins the two startup steps into one awaitable that block_on can run. The config is taken by
// value so that it lives in the coroutine frame across suspension, and a failed peer start is
// passed on before any client is made.
asio::awaitable<std::expected<std::shared_ptr<LocalClient>, peer::PeerError>> start_local(peer::PeerConfig config) {
  auto started = co_await peer::start(std::move(config));
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return LocalClient::make(std::move(*started));
}

// The elements are copied because the parsed form goes out of scope here.
std::vector<Edn> forms(std::string_view text) {
  Edn v = edn(text);
  return {v.items().begin(), v.items().end()};
}

class LocalRemoteAgreement : public ::testing::Test {
 protected:
  // The order matters: the transactor must be serving reads and hold two transactions before the
  // clients connect, and the local handle is taken only after the third transaction has been
  // synced.
  void SetUp() override {
    link::FakeTransactorOptions options;
    // Needed because the third transaction is sent through the remote client rather than directly
    // to the fake.
    options.serve_peer_server_transact = true;
    auto fake = link::FakeTransactor::start(std::move(options));
    ASSERT_TRUE(fake) << fake.error();
    fake_ = std::move(*fake);
    link::serve_reads_from_log(*fake_);

    // Ann and Bob get different ages and tags, and the string ids let Bob's friend point at Ann
    // within the same transaction.
    auto t1 = fake_->transact_text(R"([{:db/id "ann" :person/name "Ann" :person/age 30 :person/tags :red
                                        :person/score 1.5 :person/active true}
                                       {:db/id "bob" :person/name "Bob" :person/age 41 :person/friend "ann"
                                        :person/tags :blue :person/email "bob@example.com"}])");
    ASSERT_TRUE(t1) << t1.error();
    // Cy has the same age as Ann at this point, so an index lookup of age 30 can match two
    // entities in a view that ends here.
    auto t2 = fake_->transact_text(R"([[:db/add "cy" :person/name "Cy"] [:db/add "cy" :person/age 30]
                                       [:db/add "cy" :person/friend "bob"]])");
    ASSERT_TRUE(t2) << t2.error();

    peer::PeerConfig config = peer::PeerConfig::make({fake_->endpoint()}, "test");
    config.connect_timeout = 2s;
    auto local = block_on(start_local(std::move(config)));
    ASSERT_TRUE(local) << local.error().message();
    local_ = std::move(*local);

    auto remote = block_on(RemoteClient::connect(fake_->endpoint(), "test", std::nullopt, std::nullopt, 2s));
    ASSERT_TRUE(remote) << remote.error().message();
    remote_ = std::move(*remote);

    // A third transaction through the remote connection; the local one
    // catches up with sync.
    auto report = block_on(remote_->transact(forms(R"([[:db/retract [:person/name "Ann"] :person/age 30]
                                                         [:db/add [:person/name "Ann"] :person/age 31]
                                                         [:db/add "dee" :person/name "Dee"]])")));
    ASSERT_TRUE(report) << report.error().message();
    // Only "dee" is a temporary id; the other two forms name Ann by lookup ref, which creates no
    // entry.
    ASSERT_EQ(report->tempids.size(), 1u);
    auto synced = block_on(local_->sync());
    ASSERT_TRUE(synced) << synced.error().message();
    // The handle comes from the sync result, so its value includes the third transaction. A handle
    // taken earlier would make the current views and the basis disagree.
    local_db_ = synced->database;

    auto log = fake_->log();
    // A lower bound, as the log may contain entries from before the three transactions made here.
    ASSERT_GE(log.size(), 3u);
    // Counts from the end: the last entry is the third transaction, so the one before it is the
    // second. This works however many entries precede them.
    t2_ = log[log.size() - 2].t;
    t2_instant_ = log[log.size() - 2].tx_instant;
  }

  // Cuts the history at the second transaction from both sides, once by t and once by instant, so
  // the change of Ann's age falls inside some views and outside others. as_of(0) adds the view
  // before any transaction.
  std::vector<DbSelector> views() const {
    return {DbSelector::current(),        DbSelector::as_of(t2_),           DbSelector::since(t2_),
            DbSelector::history(),        DbSelector::as_of_instant(t2_instant_), DbSelector::since_instant(t2_instant_),
            DbSelector::as_of(0)};
  }

  // Declared first and so destroyed last: members are torn down in reverse order, which lets both
  // clients go before the transactor they talk to.
  std::unique_ptr<link::FakeTransactor> fake_;
  std::shared_ptr<LocalClient> local_;
  std::shared_ptr<Database> local_db_;
  std::shared_ptr<RemoteClient> remote_;
  uint64_t t2_ = 0;
  int64_t t2_instant_ = 0;
};

// Comparing EDN text puts both values in readable form in a failure message.
std::string show(const Edn& e) { return e.to_string(); }

// Runs 11 queries over 7 views, which makes 77 pairs. No expected answers are written down: the
// test establishes agreement, not the correctness of either side. Row order counts as well, since
// the rendered texts must be identical.
TEST_F(LocalRemoteAgreement, Queries) {
  struct Case {
    const char* query;
    // One EDN text for each input after the database source, so "[30 41]" is a single argument
    // that `[?a ...]` spreads over its elements.
    std::vector<const char*> args;
  };
  std::vector<Case> cases = {
      {"[:find ?n ?a :where [?e :person/name ?n] [?e :person/age ?a]]", {}},
      {"[:find [?n ...] :where [_ :person/name ?n]]", {}},
      {"[:find [?n ?a] :in $ ?n :where [?e :person/name ?n] [?e :person/age ?a]]", {"\"Bob\""}},
      {"[:find (count ?e) . :where [?e :person/name]]", {}},
      {"[:find ?n ?t :where [?e :person/name ?n] [?e :person/tags ?t]]", {}},
      {"[:find ?n ?fn :where [?e :person/friend ?f] [?e :person/name ?n] [?f :person/name ?fn]]", {}},
      {"[:find (max ?a) . :where [_ :person/age ?a]]", {}},
      {"[:find ?a ?added :where [?e :person/age ?a ?tx ?added]]", {}},
      {"[:find ?n :in $ [?a ...] :where [?e :person/age ?a] [?e :person/name ?n]]", {"[30 41]"}},
      {"[:find ?e :where [?e :person/score 1.5] [?e :person/active true]]", {}},
      {"[:find (pull ?e [:person/name :person/age]) :where [?e :person/email]]", {}},
  };
  for (const DbSelector& view : views()) {
    for (const Case& c : cases) {
      std::vector<Edn> args;
      for (const char* a : c.args) args.push_back(edn(a));
      auto local = block_on(local_db_->query(view, edn(c.query), args, std::nullopt));
      auto remote = block_on(remote_->query(view, edn(c.query), args, std::nullopt));
      std::string where = std::string(c.query) + " view " + std::to_string(view.code());
      // Both sides must succeed in every view, including the empty one: finding nothing is an
      // answer here, not an error.
      ASSERT_TRUE(local) << where << ": " << local.error().message();
      ASSERT_TRUE(remote) << where << ": " << remote.error().message();
      EXPECT_EQ(show(local->value), show(remote->value)) << where;
      // The value alone may not show its shape, so the find spec is compared separately to prove
      // it survives the trip over the wire.
      EXPECT_EQ(local->find_spec.kind, remote->find_spec.kind) << where;
    }
  }
}

// Covers the other read kinds. Pulls may fail in a view, and must then fail on both sides, whereas
// datoms and stats must succeed in all of them.
TEST_F(LocalRemoteAgreement, PullsDatomsAndStats) {
  // Each entity is named by lookup ref, so resolution depends on the view: as_of(0) has no "Ann"
  // to find. The patterns cover a wildcard, a nested reference and a reverse one.
  std::vector<std::pair<const char*, const char*>> pulls = {
      {"[*]", "[:person/name \"Ann\"]"},
      {"[:person/name {:person/friend [:person/name :person/age]}]", "[:person/name \"Cy\"]"},
      {"[:person/name :person/_friend]", "[:person/name \"Ann\"]"},
  };
  struct DatomsCase {
    IndexKind index;
    const char* components;
  };
  // The empty component list scans the whole index. Age 30 also depends on the view: it matches
  // Ann and Cy as of the second transaction, but only Cy after Ann turns 31.
  std::vector<DatomsCase> datoms = {
      {IndexKind::EAVT, "[]"},
      {IndexKind::AEVT, "[:person/name]"},
      {IndexKind::AVET, "[:person/age 30]"},
      {IndexKind::AEVT, "[:person/tags]"},
  };
  for (const DbSelector& view : views()) {
    std::string where = "view " + std::to_string(view.code());
    for (const auto& [pattern, entity] : pulls) {
      auto local = block_on(local_db_->pull(view, edn(pattern), edn(entity)));
      auto remote = block_on(remote_->pull(view, edn(pattern), edn(entity)));
      // Both answer, or both refuse (an entity the view cannot resolve):
      // the remote refusal is the server's status carrying the same text.
      ASSERT_EQ(local.has_value(), remote.has_value()) << where << " " << pattern << " " << entity;
      if (local) {
        EXPECT_EQ(show(*local), show(*remote)) << where << " " << pattern;
      } else {
        // The error kinds differ by design, so the comparison uses the message inside the status
        // instead of the full text of the remote error.
        const auto* status = remote.error().get<ClientError::Status>();
        ASSERT_NE(status, nullptr) << remote.error().message();
        EXPECT_EQ(status->status.message, local.error().message()) << where << " " << pattern;
      }
    }
    for (const DatomsCase& c : datoms) {
      Edn components = edn(c.components);
      std::vector<Edn> parts(components.items().begin(), components.items().end());
      // 0 compares the complete scans and 2 the truncated ones, which must stop at the same row on
      // both sides.
      for (uint64_t limit : {uint64_t{0}, uint64_t{2}}) {
        auto local = block_on(local_db_->datoms(view, c.index, parts, limit));
        auto remote = block_on(remote_->datoms(view, c.index, parts, limit));
        ASSERT_TRUE(local) << where << " " << c.components << ": " << local.error().message();
        ASSERT_TRUE(remote) << where << " " << c.components << ": " << remote.error().message();
        // Must be fatal, because the loop indexes the remote rows by the local size and would run
        // past the end if the remote had fewer.
        ASSERT_EQ(local->size(), remote->size()) << where << " " << c.components;
        for (size_t i = 0; i < local->size(); ++i) {
          const DatomRow& l = (*local)[i];
          const DatomRow& r = (*remote)[i];
          EXPECT_EQ(l.e, r.e);
          EXPECT_EQ(l.a, r.a);
          EXPECT_EQ(show(l.v), show(r.v)) << where << " " << c.components << " row " << i;
          // Compares the full transaction entity id, not just the t inside it.
          EXPECT_EQ(l.tx, r.tx);
          EXPECT_EQ(l.added, r.added);
        }
      }
    }
    auto local = block_on(local_db_->stats(view));
    auto remote = block_on(remote_->stats(view));
    ASSERT_TRUE(local && remote) << where;
    // Compares the whole struct, basis included, so it also confirms that both connections have
    // reached the same transaction.
    EXPECT_EQ(*local, *remote) << where;
  }
}

}  // namespace
}  // namespace velmor::client
