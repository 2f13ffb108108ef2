// The local connection end to end: a started peer over the fake transactor
// (a real gRPC server on 127.0.0.1), read through LocalClient and the
// LocalDatabase handles it hands out.
#include "client/local_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <set>
#include <span>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/tests/local_fixture.h"
#include "core/wire.h"
#include "db/protect.h"
#include "peer/start.h"
#include "runtime/async_runtime.h"
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include "tests/support/core/wire_encoders.h"
#include "tests/support/link/fake_transactor.h"
#include "tests/support/link/replies.h"
#include "tests/support/link/velmor.pb.h"
#include "store/store_error.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace velmor::client {
namespace {

using namespace std::chrono_literals;
using testing::await;
using testing::edn;
using testing::render;
using velmor::testing::link::FakeTransactor;
using velmor::testing::link::FakeTransactorOptions;
using velmor::testing::link::Step;
namespace link = velmor::testing::link;

// The text must be one EDN collection: its items become the separate forms, so "[[:db/add ...]]"
// gives one form and "[]" gives none.
std::vector<Edn> forms(std::string_view text) {
  Edn v = edn(text);
  return {v.items().begin(), v.items().end()};
}

// A server that cannot start is turned into an exception, which ends the test at once instead of
// letting it go on with a null pointer.
std::unique_ptr<FakeTransactor> start_fake(FakeTransactorOptions options = {}) {
  auto fake = FakeTransactor::start(std::move(options));
  if (!fake) throw std::runtime_error(fake.error());
  return std::move(*fake);
}

// Short timings: the fixed pause between attempts and the retry window are
// fields of the settings, which only tests change.
peer::PeerConfig config_for(std::vector<std::string> endpoints, std::chrono::milliseconds pause = 20ms,
                            std::chrono::milliseconds window = 400ms) {
  // The retry tests count on these defaults: a 400 ms window with a 20 ms pause has room for at
  // most 20 pauses.
  peer::PeerConfig c = peer::PeerConfig::make(std::move(endpoints), "test");
  c.reconnect_initial_backoff = pause;
  c.transact_retry_window = window;
  c.connect_timeout = 2s;
  return c;
}

// The config is taken by value so that the coroutine frame owns it for as long as the start is
// suspended.
asio::awaitable<std::expected<std::shared_ptr<LocalClient>, peer::PeerError>> start_client(peer::PeerConfig config) {
  auto started = co_await peer::start(std::move(config));
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return LocalClient::make(std::move(*started));
}

// Blocks the calling thread until the peer has started. A failed start throws with the peer's
// message, so callers get a usable client or no client.
std::shared_ptr<LocalClient> connect(peer::PeerConfig config) {
  auto client = runtime::block_on(start_client(std::move(config)));
  if (!client) throw std::runtime_error("peer start failed: " + client.error().message());
  return std::move(*client);
}

// Each test gets its own fake server and a client connected to it. The server starts first because
// its endpoint goes into the client's config, and as members are destroyed in reverse order, the
// client goes before the server it talks to.
class LocalConnection : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = start_fake();
    conn = connect(config_for({fake->endpoint()}));
  }

  DbHandle db() {
    auto h = await(conn->db());
    EXPECT_TRUE(h.has_value());
    return *h;
  }
  ClientResult<TxReportData> transact(std::string_view text) { return await(conn->transact(forms(text))); }
  // Counts the Transact calls the server has recorded since it started. Tests that transact more
  // than once take the number before and after and use the difference.
  size_t transact_calls() { return fake->server().calls(link::kTransactorTransact).size(); }

  std::unique_ptr<FakeTransactor> fake;
  std::shared_ptr<LocalClient> conn;
};

TEST_F(LocalConnection, NamesAgreeAndDbIsCurrent) {
  DbHandle h = db();
  EXPECT_EQ(conn->database_name(), "test");
  EXPECT_EQ(h.database->database_name(), "test");
  EXPECT_EQ(h.selector, DbSelector::current());
}

// Follows one write through stats, query, pull and datoms on the report's own handle, then commits
// again to show that the handle stays where it was. The first transaction on the new database
// moves the basis from 0 to 1.
TEST_F(LocalConnection, TransactThenReadTheWriteThroughEveryRead) {
  auto report = transact(R"([{:db/id "ann" :person/name "Ann" :person/age 30}
                             [:db/add "bob" :person/name "Bob"]])");
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->basis_before, 0u);
  EXPECT_EQ(report->basis_t, 1u);
  EXPECT_GT(report->tx_instant, 0);
  // Both forms name their entity by a text tempid, one through :db/id in a map and one as the
  // entity of :db/add, so the report must hold two entries.
  ASSERT_EQ(report->tempids.size(), 2u);
  const uint64_t ann = report->tempids.at("ann");
  EXPECT_EQ(report->tempids.begin()->first, "ann") << "ordered by the text's bytes";
  EXPECT_EQ(report->db_after.selector, DbSelector::current());
  Database& after = *report->db_after.database;

  auto stats = await(after.stats({}));
  ASSERT_TRUE(stats);
  EXPECT_GE(stats->basis_t, 1u);
  EXPECT_GT(stats->datom_count, 0u);
  EXPECT_EQ(render(await(after.query({}, edn("[:find ?a . :in $ ?n :where [?e :person/name ?n] [?e :person/age ?a]]"),
                                     {Edn::str("Ann")}, std::nullopt))),
            "30");
  // The pattern asks for the name first, yet the age is printed first: the expected text follows
  // the order of the rendered map, not that of the pattern.
  EXPECT_EQ(render(await(after.pull({}, edn("[:person/name :person/age]"), Edn::long_(static_cast<int64_t>(ann))))),
            "{:person/age 30, :person/name \"Ann\"}");
  EXPECT_EQ(render(await(after.pull({}, edn("[:person/age]"), edn("[:person/name \"Ann\"]")))), "{:person/age 30}");
  // A limit of 0 means no limit here, so the single row comes from the two components, attribute
  // and value, and not from a cut-off.
  auto rows = await(after.datoms({}, IndexKind::AVET, {edn(":person/age"), Edn::long_(30)}, 0));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].e, ann);
  // The handle from db() sees it too, and the report's handle outlives
  // later transactions unchanged.
  EXPECT_EQ(render(await(db().database->pull({}, edn("[:person/name]"), edn("[:person/name \"Bob\"]")))),
            "{:person/name \"Bob\"}");
  // "Cy" is committed after the report was made. The same lookup therefore fails on the report's
  // handle and succeeds on one taken afresh from db().
  ASSERT_TRUE(transact(R"([[:db/add "cy" :person/name "Cy"]])"));
  EXPECT_EQ(render(await(after.pull({}, edn("[:person/name]"), edn("[:person/name \"Cy\"]")))),
            "error: lookup ref [:person/name \"Cy\"] did not resolve");
  EXPECT_EQ(render(await(db().database->pull({}, edn("[:person/name]"), edn("[:person/name \"Cy\"]")))),
            "{:person/name \"Cy\"}");
}

// Reads the recorded request back to check what goes over the wire. The forms were passed as
// separate items, and the bytes must equal the encoding of the one vector that holds them.
TEST_F(LocalConnection, TransactSendsTheFormsOnceEncodedAndLoadsNoKeys) {
  ASSERT_TRUE(transact(R"([[:db/add "a" :person/name "A"]])"));
  auto calls = fake->server().calls(link::kTransactorTransact);
  ASSERT_EQ(calls.size(), 1u);
  velmor::v1::TransactRequest request;
  ASSERT_TRUE(request.ParseFromString(calls[0].request));
  EXPECT_EQ(request.database(), "test");
  EXPECT_EQ(request.protocol_version(), 3u);
  EXPECT_FALSE(request.has_expected_basis_t());
  EXPECT_EQ(request.tx_data(), wire::encode_value(edn(R"([[:db/add "a" :person/name "A"]])")));
  // The unsealer cell is filled only when keys are needed, so after a transaction on an
  // unprotected schema it must still be empty.
  EXPECT_FALSE(conn->peer().shared()->unsealer_cell().get().has_value())
      << "a schema without protected attributes needs no keys";
}

// The operation is lazy: creating it runs nothing, and destroying it before it is awaited must
// leave no trace at the server. The sleep gives a call sent by mistake time to arrive before the
// count is read.
TEST_F(LocalConnection, ADroppedTransactSendsNothing) {
  { auto op = conn->transact(forms(R"([[:db/add "a" :person/name "A"]])")); }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(transact_calls(), 0u);
}

TEST_F(LocalConnection, SyncWaitsForTheTransactorBasis) {
  // Committed behind the client's back: the peer learns it from its stream.
  ASSERT_TRUE(fake->transact_text(R"([[:db/add "x" :person/name "Xi"]])"));
  // The write went straight to the transactor, so the peer may not have applied it yet. Sync must
  // not return before it has, which is why the stats and the pull can follow without a wait of
  // their own.
  auto synced = await(conn->sync());
  ASSERT_TRUE(synced) << synced.error().message();
  EXPECT_EQ(synced->selector, DbSelector::current());
  auto stats = await(synced->database->stats({}));
  EXPECT_GE(stats->basis_t, 1u);
  EXPECT_EQ(render(await(synced->database->pull({}, edn("[:person/name]"), edn("[:person/name \"Xi\"]")))),
            "{:person/name \"Xi\"}");
  // Already applied, or a reply of basis 0: at once.
  ASSERT_TRUE(await(conn->sync()));
  // The scripted reply names basis 0, which the peer has long passed, so there is nothing to wait
  // for.
  fake->server().push_script(link::kTransactorSync, {link::sync_reply(0)});
  ASSERT_TRUE(await(conn->sync()));
}

// Sync makes one call and hands its failure on as a peer error with the status unchanged. The call
// count of 1 shows that the retrying done for transact does not apply here.
TEST_F(LocalConnection, SyncFailureIsAPeerStatusAndNotRetried) {
  fake->server().push_script(link::kTransactorSync, {Step::status(grpc::StatusCode::UNAVAILABLE, "connect failed")});
  auto r = await(conn->sync());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<ClientError::Peer>());
  EXPECT_EQ(r.error().code(), peer::PeerError::kStatusCode);
  EXPECT_EQ(r.error().message(), "code: 'The service is currently unavailable', message: \"connect failed\"");
  EXPECT_EQ(fake->server().calls(link::kTransactorSync).size(), 1u);
}

// Whether a failure is retried depends on the status code and the message together: "standby" is
// retried under FAILED_PRECONDITION but not under INVALID_ARGUMENT, and FAILED_PRECONDITION with
// "busy" is not retried either. Each row arms two failures, so a retried transaction succeeds on
// its third call and any other ends on its first.
TEST_F(LocalConnection, RetryableFailuresAreTriedAgainAndOthersReturnAtOnce) {
  struct Case {
    grpc::StatusCode code;
    std::string message;
    bool retried;
  } cases[] = {
      {grpc::StatusCode::FAILED_PRECONDITION, "node is standby", true},
      {grpc::StatusCode::FAILED_PRECONDITION, "leader deposed", true},
      {grpc::StatusCode::UNAVAILABLE, "failed to connect", true},
      {grpc::StatusCode::FAILED_PRECONDITION, "node is Standby", false},  // case-sensitive
      {grpc::StatusCode::FAILED_PRECONDITION, "busy", false},
      {grpc::StatusCode::UNAVAILABLE, "down", false},
      {grpc::StatusCode::INVALID_ARGUMENT, "standby", false},
      {grpc::StatusCode::UNKNOWN, "Service was not ready: connect", false},
  };
  for (const auto& c : cases) {
    // The server keeps its calls across the rows of the table, so each row counts from here.
    size_t before = transact_calls();
    fake->fail_next_transacts(2, c.code, c.message);
    auto t0 = std::chrono::steady_clock::now();
    auto r = transact(R"([[:db/add "a" :person/name "A"]])");
    auto elapsed = std::chrono::steady_clock::now() - t0;
    size_t calls = transact_calls() - before;
    if (c.retried) {
      ASSERT_TRUE(r) << c.message << ": " << r.error().message();
      EXPECT_EQ(calls, 3u) << c.message;
      // Three calls have two pauses of 20 ms between them, hence at least 40 ms.
      EXPECT_GE(elapsed, 40ms) << "two fixed pauses";
      // Every attempt sent the same bytes.
      auto recorded = fake->server().calls(link::kTransactorTransact);
      // With `before` calls already recorded, index `before` is this row's first attempt and the
      // last entry is its third.
      EXPECT_EQ(recorded[before].request, recorded.back().request);
    } else {
      ASSERT_FALSE(r) << c.message;
      EXPECT_EQ(calls, 1u) << c.message;
      EXPECT_EQ(r.error().code(), peer::PeerError::kStatusCode);
      EXPECT_EQ(r.error().get<ClientError::Peer>()->error.get<peer::PeerError::Status>()->status.code,
                static_cast<int32_t>(c.code));
      // A failure that is not retried uses up only one of the two armed failures. Clearing the
      // other keeps it from hitting the next row's transaction.
      fake->fail_next_transacts(0, grpc::StatusCode::OK, "");
    }
  }
}

TEST_F(LocalConnection, TheWindowEndsRetriesWithTheLastFailure) {
  // Each attempt fails with its own message; the window is 400 ms and the
  // pause 20 ms.
  for (int i = 1; i <= 200; ++i) {
    // The 200 scripted failures are far more than the window can use, so the server never runs out
    // and lets an attempt succeed. The number in each message tells which attempt it answered.
    fake->server().push_script(link::kTransactorTransact,
                               {Step::status(grpc::StatusCode::FAILED_PRECONDITION, "standby " + std::to_string(i))});
  }
  auto t0 = std::chrono::steady_clock::now();
  auto r = transact(R"([[:db/add "a" :person/name "A"]])");
  auto elapsed = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(r);
  size_t attempts = transact_calls();
  EXPECT_GE(elapsed, 400ms);
  EXPECT_LT(elapsed, 3s);
  // The lower bound is loose because a slow machine fits fewer attempts into the window. The upper
  // one is exact: the first attempt plus 400 / 20 = 20 more.
  EXPECT_GE(attempts, 5u);
  EXPECT_LE(attempts, 21u) << "the pause is fixed and does not shrink";
  // The number in the message must equal the number of calls made. After 18 attempts, for example,
  // the error has to read "standby 18", which shows that the last failure is returned and not the
  // first.
  EXPECT_EQ(r.error().message(), "code: 'The system is not in a state required for the operation's execution', "
                                 "message: \"standby " + std::to_string(attempts) + "\"");
}

// Here the server has answered with success but the reply cannot be used: tempids that are no map,
// a negative id, a key that is not text, no payload, or a reply over the size limit. The
// transaction may have been committed by then, so sending it again could apply it twice; each case
// must make exactly one call.
TEST_F(LocalConnection, RepliesThatFailAfterTheCommit) {
  struct Case {
    Step reply;
    std::string expected;  // the message, or "ok"
  } cases[] = {
      {link::transact_reply_raw(0, 0, 0, wire::encode_value(edn("[1 2]"))), "tempids must be a map"},
      {link::transact_reply_raw(0, 0, 0, wire::encode_value(edn("{\"a\" -1}"))), "bad entity id"},
      {link::transact_reply_raw(0, 0, 0, wire::encode_value(edn("{:a 1}"))), "bad tempid entry"},
      {link::transact_reply_raw(0, 0, 0, ""), "truncated wire payload"},
      {Step::raw(link::padded_to(link::transact_reply(0, 0, 7, {}).bytes, link::kMaxReplyBytes + 100)),
       "code: 'Operation was attempted past the valid range'"},
  };
  for (const auto& c : cases) {
    size_t before = transact_calls();
    fake->server().push_script(link::kTransactorTransact, {c.reply});
    auto r = transact(R"([[:db/add "a" :person/name "A"]])");
    ASSERT_FALSE(r) << c.expected;
    // Only the start of the message is compared, since the size error goes on after its code with
    // text that is not pinned here.
    EXPECT_EQ(r.error().message().substr(0, c.expected.size()), c.expected);
    EXPECT_EQ(transact_calls() - before, 1u) << c.expected;
  }
}

// The scripted replies report basis_t 0 because the fake commits nothing for them. A higher basis
// would leave the client waiting for a transaction that never comes.
TEST_F(LocalConnection, ReplyFieldsAreCopiedIntoTheReport) {
  fake->server().push_script(link::kTransactorTransact, {link::transact_reply(0, 0, 0, {})});
  auto r = transact("[]");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->tx_instant, 0) << "no instant in the reply";
  EXPECT_TRUE(r->tempids.empty());
  fake->server().push_script(link::kTransactorTransact, {link::transact_reply(4, 0, 99, {{"x", 12}})});
  r = transact("[]");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->basis_before, 4u);
  EXPECT_EQ(r->tx_instant, 99);
  EXPECT_EQ(r->tempids, (std::map<std::string, uint64_t>{{"x", 12}}));
}

// One commit and a sync bring the peer to basis 1 before the reply claims basis 0. The report
// keeps the 0 it was given, while db_after reads at 1, so callers may rely on db_after being at
// least as new as basis_t but not equal to it.
TEST_F(LocalConnection, DbAfterMayBeNewerThanTheReportedBasis) {
  ASSERT_TRUE(fake->transact_text(R"([[:db/add "x" :person/name "Xi"]])"));
  ASSERT_TRUE(await(conn->sync()));
  // A reply naming an older basis: the wait ends at once with the newer db.
  fake->server().push_script(link::kTransactorTransact, {link::transact_reply(0, 0, 0, {})});
  auto r = transact("[]");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->basis_t, 0u);
  EXPECT_EQ(await(r->db_after.database->stats({}))->basis_t, 1u);
}

// Sixteen transactions run together, and each must come back with a database that contains its own
// write. All of them use the tempid "t", which has meaning only within one transaction, so they
// still create separate entities.
TEST_F(LocalConnection, ConcurrentTransactsEachWaitForTheirOwnBasis) {
  constexpr int kCount = 16;
  // All running at once on the runtime; waited for from this thread.
  std::vector<std::future<ClientResult<TxReportData>>> futures;
  for (int i = 0; i < kCount; ++i) {
    std::string text = "[[:db/add \"t\" :person/name \"P" + std::to_string(i) + "\"]]";
    auto op = conn->transact(forms(text));
    // Spawning starts the operation on the runtime right away, so all sixteen are under way before
    // the first result is asked for.
    futures.push_back(asio::co_spawn(runtime::AsyncRuntime::instance().executor(), std::move(op), asio::use_future));
  }
  std::set<uint64_t> bases;
  for (int i = 0; i < kCount; ++i) {
    auto r = futures[i].get();
    ASSERT_TRUE(r) << r.error().message();
    bases.insert(r->basis_t);
    // Other transactions may have been applied in the meantime, so the database can be ahead of
    // this report's basis but never behind it.
    EXPECT_GE(await(r->db_after.database->stats({}))->basis_t, r->basis_t);
    std::string lookup = "[:person/name \"P" + std::to_string(i) + "\"]";
    EXPECT_EQ(render(await(r->db_after.database->pull({}, edn("[:person/name]"), edn(lookup)))),
              "{:person/name \"P" + std::to_string(i) + "\"}");
  }
  // The set drops duplicates, so a size of 16 means that no two transactions reported the same
  // basis.
  EXPECT_EQ(bases.size(), static_cast<size_t>(kCount));
}

TEST(LocalConnectionReconnect, AttemptsFollowTheClientThePeerHolds) {
  auto first = start_fake();
  auto second = start_fake();
  // Both endpoints are given from the start so that the peer has somewhere to go when the first
  // one stops. The retry window is raised to 10 s to leave room for the move.
  auto conn = connect(config_for({first->endpoint(), second->endpoint()}, 20ms, 10s));
  // The first transactor goes away and the subscription moves to the second;
  // the transaction goes to the client the peer holds then. The peer takes
  // the second's client only after its handshake, a little after the
  // Subscribe call arrives, and until then calls still go to the first's
  // closing connection, where they may fail with "Broken pipe", which is not
  // a connect failure and so is not retried. A sync succeeds only once the
  // peer holds the second's client.
  first->stop();
  ASSERT_TRUE(second->server().wait_for_calls(link::kTransactorSubscribe, 1, 10s));
  const auto until = std::chrono::steady_clock::now() + 10s;
  // Sync does not retry by itself, so the loop does it, with a deadline that turns a peer that
  // never moves into a failed test instead of a hang.
  while (!await(conn->sync())) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the peer never took the second transactor's client";
    std::this_thread::sleep_for(10ms);
  }
  auto r = await(conn->transact(forms(R"([[:db/add "a" :person/name "A"]])")));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(second->server().calls(link::kTransactorTransact).size(), 1u);
  EXPECT_EQ(render(await(r->db_after.database->pull({}, edn("[:person/name]"), edn("[:person/name \"A\"]")))),
            "{:person/name \"A\"}");
}

// Key material for the classes' key identities "k<class>"; any other
// identity has none. Counts the questions.
class TestKeySource final : public peer::StorageKeySource {
 public:
  asio::awaitable<std::expected<peer::KeyMaterial, crypto::KeyError>> resolve(std::string_view key_id,
                                                                               uint32_t epoch) override {
    ++asked;
    // The last digit sets the byte that fills the key: "k7" gives '7' - '6' = 1, "k8" gives 2 and
    // "k9" gives 3. The fixture below derives its sealing keys by the same rule as class id minus
    // 6, and the two must stay in step or the sealed values will not open.
    if (key_id == "k7" || key_id == "k8" || key_id == "k9") co_return material(key_id.back() - '6');
    co_return std::unexpected(crypto::KeyError::no_material_for_epoch(std::string(key_id), epoch));
  }
  asio::awaitable<std::expected<peer::KeyMaterial, store::StoreError>> unwrap_storage_key(
      std::string_view, uint32_t, std::span<const uint8_t>) override {
    co_return std::unexpected(store::StoreError::io_other("no storage keys here"));
  }
  static peer::KeyMaterial material(int fill) {
    peer::KeyMaterial m{};
    m.fill(static_cast<uint8_t>(fill));
    return m;
  }
  // Atomic because keys may be resolved on a runtime thread while the test reads the count on its
  // own.
  std::atomic<int> asked{0};
};

// A transactor whose schema protects :s/code (class 7, redact), :s/hidden
// (class 8, hide) and :s/refused (class 9, report an error), and names for
// :s/orphan a class it does not install. Entity 1 holds a name and sealed
// code and hidden values, 3 a sealed refused value, 4 an orphan value and
// 5 a code written in plaintext before the attribute was protected.
class ProtectedConnection : public ::testing::Test {
 protected:
  // Only the server is started here. Each test calls start() itself, since the key source and the
  // identity of class 7 differ between tests and must be settled before the client connects.
  void SetUp() override { fake = start_fake(); }

  // `key_id_of_7`: the key identity of class 7 in the schema.
  std::shared_ptr<LocalClient> start(std::shared_ptr<peer::StorageKeySource> keys = nullptr,
                                     std::string key_id_of_7 = "k7") {
    // `spec` is the schema as the server will send it. The Schema built from it further down is a
    // local copy, used only to seal the test values.
    velmor::testing::SchemaSectionSpec spec;
    spec.version = 2;
    auto attr = [&](uint64_t id, const char* name) {
      Attribute a;
      a.id = id;
      a.value_type = ValueType::Str;
      spec.attrs.push_back(a);
      spec.idents.push_back({Keyword::parse(name), id});
    };
    attr(100, "s/name");
    attr(101, "s/code");
    attr(102, "s/hidden");
    attr(103, "s/refused");
    attr(104, "s/orphan");
    auto add_class = [&](uint64_t id, OnMissingKey policy) {
      ProtectionClass c;
      c.id = id;
      c.key_id = "k" + std::to_string(id);
      c.on_missing_key = policy;
      spec.classes.push_back(c);
    };
    add_class(7, OnMissingKey::Redact);
    add_class(8, OnMissingKey::Hide);
    add_class(9, OnMissingKey::Error);
    // Each entry ties an attribute to a class from transaction 1 on. Attribute 104 names class 99,
    // which add_class never installs, and that makes it the orphan.
    spec.timelines = {{101, {{1, 7}}}, {102, {{1, 8}}}, {103, {{1, 9}}}, {104, {{1, 99}}}};

    Schema schema;
    for (const Attribute& a : spec.attrs) schema.attrs[a.id] = a;
    for (const ProtectionClass& c : spec.classes) schema.classes[c.id] = c;
    for (const auto& [a, tl] : spec.timelines) schema.protection[a] = tl;
    ClassKeys all;
    // The sealing side holds the keys of all three classes whatever the client is given, so the
    // stored data is the same in every test and only the client's ability to open it changes.
    for (uint64_t k : {7, 8, 9}) {
      auto m = TestKeySource::material(static_cast<int>(k) - 6);
      all[{k, 0}] = crypto::make_class_key(m);
    }
    KeywordInterner interner;
    // A value that cannot be sealed fails the test but still yields an empty Value, so the list of
    // datoms can be completed.
    auto sealed = [&](uint64_t a, const char* text) {
      auto s = seal_value(schema, all, a, Value::str(text), interner);
      EXPECT_TRUE(s.has_value());
      return s.value_or(Value());
    };
    std::vector<Datom> datoms = {
        {1, 100, Value::str("one"), tx_entity(1), true},  {1, 101, sealed(101, "c1"), tx_entity(1), true},
        {1, 102, sealed(102, "h1"), tx_entity(1), true},  {3, 103, sealed(103, "r3"), tx_entity(1), true},
        {4, 104, Value::str("o4"), tx_entity(1), true},   {5, 101, Value::str("plain"), tx_entity(1), true},
    };
    // The identity is replaced only after the values are sealed and the local schema is copied, so
    // it changes what the client is told and not the data. Index 0 is class 7 because that class
    // was added first.
    spec.classes[0].key_id = key_id_of_7;
    // The script must be in place before connect, which is what makes the client subscribe. It
    // sends the schema, then one report with the datoms, then stalls so that the stream stays open
    // while the test reads.
    fake->server().push_script(link::kTransactorSubscribe,
                               {link::handshake_item(1, velmor::testing::encode_schema_section(spec)),
                                link::tx_report_item(1, 1000, velmor::testing::encode_datoms(datoms)), Step::stall()});
    peer::PeerConfig config = config_for({fake->endpoint()});
    config.storage_key_source = std::move(keys);
    return connect(std::move(config));
  }

  // Reads through a fresh handle in EAVT order, so the first component is the entity id. The
  // result is one text, either the rows as [entity attribute value transaction] or "error: " and
  // the message, and the tests can compare both outcomes in the same way.
  std::string datoms(const std::shared_ptr<LocalClient>& conn, std::string_view components, uint64_t limit = 0) {
    auto h = await(conn->db());
    Edn c = edn(components);
    return render(await(h->database->datoms({}, IndexKind::EAVT, {c.items().begin(), c.items().end()}, limit)));
  }

  std::unique_ptr<FakeTransactor> fake;
};

// Without a key source, the policy of each class decides what a read shows. For entity 1 the name
// is plain, the code becomes a redaction token and the hidden value drops out without a sign, so
// three stored datoms give two rows. Entity 3 fails the whole read instead.
TEST_F(ProtectedConnection, ValuesWithoutKeysAreRedactedHiddenOrRefused) {
  auto conn = start();
  const std::string redacted = "#velmor/redacted {:class 7, :type :db.type/string}";
  EXPECT_EQ(datoms(conn, "[1]"), "[1 100 \"one\" 1] [1 101 " + redacted + " 1]");
  EXPECT_EQ(datoms(conn, "[1]", 1), "[1 100 \"one\" 1]");
  EXPECT_EQ(datoms(conn, "[3]"), "error: protection class 9 is not readable without its key");
  EXPECT_EQ(datoms(conn, "[4]"), "error: type error: protection class 99 is not installed");
  // A plaintext value of a protected attribute shows a redaction token.
  std::string plain = datoms(conn, "[5]");
  // Checked by its parts and not as a whole: the token must name class 7, and the stored text must
  // not appear anywhere in the output.
  EXPECT_NE(plain.find("#velmor/redacted {:class 7"), std::string::npos) << plain;
  EXPECT_EQ(plain.find("plain"), std::string::npos) << plain;
  auto h = await(conn->db());
  // The pull applies the same policies: the redacted attribute stays in the map with its token,
  // while the hidden one has no key in it at all.
  EXPECT_EQ(render(await(h->database->pull({}, edn("[:s/code :s/hidden]"), Edn::long_(1)))),
            "{:s/code " + redacted + "}");
}

// Sealing happens before anything is sent, so a missing key stops the transaction on the client.
// The call count of 0 matters as much as the error.
TEST_F(ProtectedConnection, TransactOfAProtectedValueCannotSealWithoutTheKey) {
  auto conn = start();
  auto r = await(conn->transact(forms(R"([[:db/add 1 :s/code "c2"]])")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), peer::PeerError::kCannotSealCode);
  EXPECT_EQ(r.error().message(), "cannot seal for protection class 7: this peer holds no key for it");
  EXPECT_EQ(fake->server().calls(link::kTransactorTransact).size(), 0u) << "nothing leaves in plaintext";
}

TEST_F(ProtectedConnection, KeysFromTheKeySourceOpenAndSeal) {
  auto source = std::make_shared<TestKeySource>();
  auto conn = start(source);
  EXPECT_EQ(datoms(conn, "[1]"), "[1 100 \"one\" 1] [1 101 \"c1\" 1] [1 102 \"h1\" 1]");
  EXPECT_EQ(datoms(conn, "[3]"), "[3 103 \"r3\" 1]");
  // The first read loads the keys of classes 7, 8 and 9 together, one question each. The read of
  // entity 3 and the transaction below use the loaded keys, so the count must stay at 3.
  EXPECT_EQ(source->asked, 3) << "once per class, for the first read only";
  // The scripted reply names basis 1, which the peer has already applied from its stream, so the
  // transaction returns without waiting for a commit.
  fake->server().push_script(link::kTransactorTransact, {link::transact_reply(1, 1, 5, {})});
  auto r = await(conn->transact(forms(R"([[:db/add 1 :s/code "c2"] [:db/add 1 :s/name "n"]])")));
  ASSERT_TRUE(r) << r.error().message();
  auto calls = fake->server().calls(link::kTransactorTransact);
  ASSERT_EQ(calls.size(), 1u);
  velmor::v1::TransactRequest request;
  ASSERT_TRUE(request.ParseFromString(calls[0].request));
  // The request is decoded to see what left the client: the protected value has to be sealed, with
  // its text nowhere in the request, while the unprotected name in the same transaction goes out
  // as it is.
  auto sent = wire::decode_value(request.tx_data());
  ASSERT_TRUE(sent.has_value());
  std::string text = sent->to_string();
  EXPECT_EQ(text.find("c2"), std::string::npos) << text;
  EXPECT_NE(text.find("[:db/add 1 :s/code #velmor/sealed {"), std::string::npos) << text;
  EXPECT_NE(text.find("[:db/add 1 :s/name \"n\"]"), std::string::npos) << text;
  EXPECT_EQ(source->asked, 3);
}

// Class 7 has an empty key identity here, so loading the keys fails even though the source could
// answer for the other classes. This affects more than protected values: the query and the
// transaction below touch only the unprotected :s/name and fail with the same message.
TEST_F(ProtectedConnection, KeysThatCannotLoadFailTheReadsAndTheTransact) {
  auto conn = start(std::make_shared<TestKeySource>(), "");
  auto h = await(conn->db());
  auto r = await(h->database->datoms({}, IndexKind::EAVT, {Edn::long_(1)}, 0));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is<ClientError::Peer>());
  EXPECT_EQ(r.error().code(), peer::PeerError::kProtocolCode);
  EXPECT_EQ(r.error().message(), "key identity must not be empty");
  EXPECT_EQ(render(await(h->database->query({}, edn("[:find ?n . :where [1 :s/name ?n]]"), {}, std::nullopt))),
            "error: key identity must not be empty");
  // Stats returns counts and no values, so it still works when the keys cannot be loaded.
  EXPECT_TRUE(await(h->database->stats({})).has_value()) << "stats needs no keys";
  auto t = await(conn->transact(forms(R"([[:db/add 1 :s/name "n"]])")));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "key identity must not be empty");
}

// Every message of the local reads, through a handle of a live connection.
TEST_F(LocalConnection, EveryReadMessageEndToEnd) {
  ASSERT_TRUE(transact(R"([{:db/id "a" :person/name "Ann" :person/age 30 :person/score 2.5}])"));
  DbHandle handle = db();
  // `d` is only a reference to the database the handle points at, so the handle is kept in a local
  // variable for the whole test.
  Database& d = *handle.database;
  // These three helpers render a result or an error into one text, so each check below is a single
  // comparison.
  auto pull = [&](const char* entity) { return render(await(d.pull({}, edn("[:person/name]"), edn(entity)))); };
  auto datoms = [&](IndexKind index, const char* components) {
    Edn c = edn(components);
    return render(await(d.datoms({}, index, {c.items().begin(), c.items().end()}, 0)));
  };
  auto query = [&](const char* q, const char* args, std::optional<uint64_t> fuel = std::nullopt) {
    Edn a = edn(args);
    return render(await(d.query({}, edn(q), {a.items().begin(), a.items().end()}, fuel)));
  };
  EXPECT_EQ(pull("-1"), "error: negative entity id");
  EXPECT_EQ(pull("#eid -1"), "error: negative entity id");
  EXPECT_EQ(pull(":person/nope"), "error: unknown ident :person/nope");
  EXPECT_EQ(pull("[:person/name]"), "error: lookup ref requires [attr value]");
  EXPECT_EQ(pull("[\"person/name\" \"Ann\"]"), "error: unknown lookup attribute");
  EXPECT_EQ(pull("[:person/name [1]]"), "error: bad lookup value");
  // The lookup is well formed and its attribute exists, so the failure comes only from the search
  // finding no entity. The cases before it are refused for their form or for an unknown name.
  EXPECT_EQ(pull("[:person/name \"Zed\"]"), "error: lookup ref [:person/name \"Zed\"] did not resolve");
  EXPECT_EQ(pull("#eid \"5\""), "error: #eid requires a long");
  EXPECT_EQ(pull("1.5"), "error: bad entity position 1.5");
  EXPECT_EQ(pull("[:person/name \"Ann\"]"), "{:person/name \"Ann\"}");
  EXPECT_EQ(datoms(IndexKind::EAVT, "[1 2 3 4]"), "error: at most three components");
  EXPECT_EQ(datoms(IndexKind::AEVT, "[:person/nope]"), "error: unknown attribute :person/nope");
  EXPECT_EQ(datoms(IndexKind::AVET, "[:person/age [1]]"), "error: bad value [1]");
  // The row holds an entity id that the test does not know in advance, so only the opening bracket
  // is checked; a failure would begin with "error:".
  EXPECT_EQ(datoms(IndexKind::AVET, "[:person/age 30]").substr(0, 1), "[");
  EXPECT_EQ(query("[:find ?n . :in $ $b :where [?e :person/name ?n]]", "[]"),
            "error: arity error: the local fluent API binds a single database source");
  EXPECT_EQ(query("[:find ?n . :in $ ?x :where [?e :person/name ?n]]", "[]"),
            "error: arity error: query needs more arguments");
  // A fuel of 0 is a real limit that is used up at once, while leaving the fuel out, as in the
  // next check, lets the same query finish.
  EXPECT_EQ(query("[:find ?n . :where [?e :person/name ?n]]", "[]", 0), "error: query fuel exhausted");
  EXPECT_EQ(query("[:find ?n . :where [?e :person/name ?n]]", "[]"), "\"Ann\"");
}

}  // namespace
}  // namespace velmor::client
