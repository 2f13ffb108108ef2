// Peer start against the fake transactor and scripted servers: with and
// without a published snapshot (filesystem and PostgreSQL stores), endpoint
// lists with dead and failing entries, the handshake and backfill failures,
// and an abandoned start.
#include "peer/start.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "peer/tests/link_fixture.h"
#include "store/filesystem_store.h"
#include "store/postgres_store.h"
#include "tests/support/store/pg_server.h"

namespace velmor::peer::test {
namespace {

namespace fs = std::filesystem;
using testing::link::empty_item;
using testing::link::handshake_item;
using testing::link::heartbeat_item;
using testing::link::index_basis_item;

// Owns one fresh directory for the length of a test. The tests declare it before the configs,
// stores and peers that use it, so reverse destruction order removes the directory last.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six X characters in place, so the template must be a mutable string,
    // and path_ takes its value only after the call. EXPECT is used because the ASSERT macros
    // return from the function, which a constructor does not allow.
    std::string tmpl = (fs::path(::testing::TempDir()) / "peer-start-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    path_ = tmpl;
  }
  // Deletes recursively, because the tests put their store in a subdirectory.
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Opens the store that a test has already written under root and moves it into the shared pointer
// that PeerConfig takes. EXPECT is used because an ASSERT macro cannot return from a function that
// yields a value.
std::shared_ptr<store::Store> filesystem_store(const fs::path& root) {
  auto opened = store::FilesystemStore::open(root);
  EXPECT_TRUE(opened);
  return std::make_shared<store::FilesystemStore>(std::move(*opened));
}

TEST(PeerStart, NoEndpointsContactsNothing) {
  auto r = start_peer(fast_config({}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "protocol error: no endpoints configured");
}

TEST(PeerStart, WithoutAStoreBackfillsFromZero) {
  auto fake = start_fake();
  commit(*fake, 5);
  auto peer = start_peer(fast_config({fake->endpoint()}));
  ASSERT_TRUE(peer) << peer.error().message();
  // Caught up before start returns.
  expect_datoms(peer->current_db(), log_datoms(fake->log()));
  EXPECT_EQ(peer->shared()->basis_watch()->value(), 5u);
  // The one-element list checks two things: the subscription asked from basis 0, and start used a
  // single Subscribe call for both handshake and backfill.
  EXPECT_EQ(subscribe_bases(fake->server()), std::vector<uint64_t>{0});
  // The third argument is the number of transactions already committed here, so these two take the
  // basis from 5 to 7.
  commit(*fake, 2, 5);
  ASSERT_TRUE(wait_basis(*peer, 7));
  expect_datoms(peer->current_db(), log_datoms(fake->log()));
}

TEST(PeerStart, FromAFilesystemSnapshotThenBackfill) {
  TempDir dir;
  auto fake = start_fake();
  commit(*fake, 3);
  // Publishing between the two commits is what creates the gap: the snapshot covers basis 3, and
  // transactions 4 and 5 can reach the peer only through the backfill.
  ASSERT_TRUE(fake->publish_fs(dir.path() / "store"));
  commit(*fake, 2, 3);
  PeerConfig config = fast_config({fake->endpoint()});
  config.store = filesystem_store(dir.path() / "store");
  auto peer = start_peer(std::move(config));
  ASSERT_TRUE(peer) << peer.error().message();
  // A basis of 3 rather than 0 shows that the snapshot was loaded before subscribing and that its
  // basis became the starting point.
  EXPECT_EQ(subscribe_bases(fake->server()), std::vector<uint64_t>{3});
  expect_datoms(peer->current_db(), snapshot_then_log(fake->log(), 3));
  EXPECT_EQ(peer->current_db().basis_t(), 5u);
  commit(*fake, 1, 5);
  ASSERT_TRUE(wait_basis(*peer, 6));
  // The split stays at 3 although the basis is now 6, because the snapshot was read once at start
  // and everything later came from the log.
  expect_datoms(peer->current_db(), snapshot_then_log(fake->log(), 3));
}

TEST(PeerStart, FromAPostgresSnapshotThenBackfill) {
  std::string why;
  testing::PgServer* pg = testing::shared_pg_server(&why);
  // A null server means PostgreSQL is unavailable on this machine, so the test is skipped with the
  // reason instead of failing.
  if (!pg) GTEST_SKIP() << why;
  ASSERT_TRUE(pg->create_store_database("peer_start"));
  auto fake = start_fake();
  commit(*fake, 4);
  const std::string conninfo = pg->conninfo("peer_start");
  auto published = fake->publish_pg(conninfo);
  ASSERT_TRUE(published) << published.error();
  commit(*fake, 3, 4);
  // Connecting is a coroutine, so block_on runs it to completion from the plain test body. The
  // leading space separates the added setting from the last one in conninfo.
  auto store = runtime::block_on(store::PostgresStore::connect(conninfo + " sslmode=disable"));
  ASSERT_TRUE(store) << store.error().message();
  PeerConfig config = fast_config({fake->endpoint()});
  config.store = std::move(*store);
  auto peer = start_peer(std::move(config));
  ASSERT_TRUE(peer) << peer.error().message();
  // Four transactions were published and three more committed, so the backfill must ask from 4 and
  // bring the peer to 7.
  EXPECT_EQ(subscribe_bases(fake->server()), std::vector<uint64_t>{4});
  expect_datoms(peer->current_db(), snapshot_then_log(fake->log(), 4));
}

TEST(PeerStart, SnapshotFailureContactsNoEndpoint) {
  TempDir dir;
  auto server = start_server();
  testing::FilesystemStoreWriter writer(dir.path() / "store");
  // The root key is the database name behind a "db:" prefix. The store itself opens, so the
  // failure arises only when start reads this root.
  writer.put_root("db:test", "garbage");
  PeerConfig config = fast_config({server->endpoint()});
  config.store = filesystem_store(dir.path() / "store");
  auto r = start_peer(std::move(config));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<PeerError::Snapshot>());
  EXPECT_EQ(r.error().message(), "malformed published root for database test");
  // An empty call list proves the order inside start: the snapshot is read before an endpoint is
  // contacted.
  EXPECT_TRUE(server->calls().empty());
}

TEST(PeerStart, EndpointListsWithDeadAndFailingEntries) {
  auto fake = start_fake();
  commit(*fake, 1);
  testing::link::FakeTransactorOptions guarded_options;
  guarded_options.token = "secret";
  auto guarded = start_fake(std::move(guarded_options));

  // The index is the position in endpoints of the entry expected to serve the peer. With a dead
  // entry at 0 and the fake at 1, it is 1; with the fake first it stays 0.
  struct Case {
    const char* name;
    std::vector<std::string> endpoints;
    size_t index;
  };
  std::vector<Case> cases = {
      {"dead first", {dead_endpoint(), fake->endpoint()}, 1},
      {"not a URI first", {"::not a uri::", fake->endpoint()}, 1},
      {"token refused first", {guarded->endpoint(), fake->endpoint()}, 1},
      {"good first", {fake->endpoint(), dead_endpoint()}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto peer = start_peer(fast_config(c.endpoints));
    ASSERT_TRUE(peer) << peer.error().message();
    EXPECT_EQ(peer->shared()->endpoint_index(), c.index);
    expect_datoms(peer->current_db(), log_datoms(fake->log()));
  }

  // Both fail: the error is the last endpoint's.
  auto refused = start_peer(fast_config({guarded->endpoint(), dead_endpoint()}));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<PeerError::Transport>()) << refused.error().message();
  // The same two endpoints in reverse order. If start kept the first error instead of the last,
  // the two results would be swapped.
  auto unauthenticated = start_peer(fast_config({dead_endpoint(), guarded->endpoint()}));
  ASSERT_FALSE(unauthenticated);
  ASSERT_TRUE(unauthenticated.error().is<PeerError::Status>()) << unauthenticated.error().message();
  // 16 is the gRPC code UNAUTHENTICATED, the guarded transactor's answer to a call without its
  // token.
  EXPECT_EQ(unauthenticated.error().get<PeerError::Status>()->status.code, 16);
}

TEST(PeerStart, HandshakeAndBackfillFailures) {
  // Only supplies a real log and schema for the scripts to replay; no peer connects to it.
  auto source = start_fake();
  commit(*source, 3);
  const auto log = source->log();
  const std::string schema = source->schema_section();
  auto good = start_fake();

  // An empty expected text means that start must fail but the wording is not checked, as for the
  // undecodable payloads.
  struct Case {
    const char* name;
    Script script;
    std::string expected;
  };
  // Step::stall keeps a stream open, so in those rows the failure must come from the item before
  // it and not from the stream ending. A handshake at basis 3 obliges the peer to collect reports
  // up to 3, so ending after log[0] falls inside the backfill.
  std::vector<Case> cases = {
      {"ends before handshake", Script{Step::end()}, "protocol error: subscription ended before handshake"},
      {"empty first item", Script{empty_item(), Step::stall()}, "protocol error: subscription ended before handshake"},
      {"report first", Script{report_of(log[0]), Step::stall()},
       "protocol error: subscription must begin with a handshake"},
      {"schema undecodable", Script{handshake_item(0, "\xff"), Step::stall()}, ""},
      {"ends during backfill", Script{handshake_item(3, schema), report_of(log[0]), Step::end()},
       "protocol error: subscription ended during backfill"},
      {"fails during backfill", Script{handshake_item(3, schema), Step::status(grpc::StatusCode::INTERNAL, "oops")},
       "code: 'Internal error', message: \"oops\""},
      {"bad report during backfill",
       Script{handshake_item(3, schema), testing::link::tx_report_item(1, 1, "\xff"), Step::stall()}, ""},
  };
  // The loop takes a mutable reference because each script is moved into its server. A new server
  // per case keeps scripts and recorded calls apart.
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = start_server();
    server->push_script(testing::link::kTransactorSubscribe, std::move(c.script));
    // A working endpoint after it is not tried.
    auto r = start_peer(fast_config({server->endpoint(), good->endpoint()}));
    ASSERT_FALSE(r);
    if (!c.expected.empty()) {
      EXPECT_EQ(r.error().message(), c.expected);
    }
    EXPECT_TRUE(good->server().calls().empty());
  }

  // Heartbeats, index bases and empty items do not end the backfill.
  auto server = start_server();
  // The handshake announces basis 3, so start may return only after log[2], with the other items
  // skipped on the way.
  server->push_script(testing::link::kTransactorSubscribe,
                      Script{handshake_item(3, schema), heartbeat_item(0), report_of(log[0]), empty_item(),
                             index_basis_item(1), report_of(log[1]), report_of(log[2]), Step::stall()});
  auto peer = start_peer(fast_config({server->endpoint()}));
  ASSERT_TRUE(peer) << peer.error().message();
  expect_datoms(peer->current_db(), log_datoms(log));
}

TEST(PeerStart, TransactorBehindTheSnapshotIsRefused) {
  TempDir dir;
  auto source = start_fake();
  commit(*source, 3);
  ASSERT_TRUE(source->publish_fs(dir.path() / "store"));
  auto server = start_server();
  // The snapshot stands at basis 3 while this handshake claims 2. Reports continue from the
  // transactor's basis, so it cannot extend a snapshot that is already ahead of it.
  server->push_script(testing::link::kTransactorSubscribe,
                      Script{handshake_item(2, source->schema_section()), Step::stall()});
  PeerConfig config = fast_config({server->endpoint()});
  config.store = filesystem_store(dir.path() / "store");
  auto r = start_peer(std::move(config));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "protocol error: published snapshot basis 3 is newer than transactor basis 2");

  // Equal bases need no backfill.
  server->push_script(testing::link::kTransactorSubscribe,
                      Script{handshake_item(3, source->schema_section()), Step::stall()});
  // The first config was moved into the failed start, so the second attempt needs a new one, with
  // its own store opened on the same directory.
  PeerConfig again = fast_config({server->endpoint()});
  again.store = filesystem_store(dir.path() / "store");
  auto peer = start_peer(std::move(again));
  ASSERT_TRUE(peer) << peer.error().message();
  expect_datoms(peer->current_db(), snapshot_then_log(source->log(), 3));
}

TEST(PeerStart, AbandonedStartReleasesItsCall) {
  auto server = start_server();
  std::shared_ptr<testing::link::Call> held;
  std::mutex mu;
  // The handler keeps the call without replying, so start can only wait for the handshake. Holding
  // the shared pointer also lets the test inspect the call afterwards; mu guards it between
  // handler and test.
  server->set_handler(testing::link::kTransactorSubscribe, [&](const std::shared_ptr<testing::link::Call>& call) {
    std::lock_guard lock(mu);
    held = call;  // never answers
  });
  using namespace asio::experimental::awaitable_operators;
  auto task = [&]() -> asio::awaitable<size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    PeerConfig config = fast_config({server->endpoint()});
    // The operator finishes with whichever side completes first and cancels the other. Its variant
    // has index 0 for start and 1 for the timer, so the expected 1 means that start was abandoned
    // after 200 ms.
    auto r = co_await (start(std::move(config)) || timer.async_wait(asio::use_awaitable));
    co_return r.index();
  };
  EXPECT_EQ(runtime::block_on(task()), 1u);
  // The cancellation reaches the server some time after block_on returns, so the end of the call
  // is polled for.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return held && held->ended();
  }));
}

}  // namespace
}  // namespace velmor::peer::test
