/*
 * Checks that closing a connection state reaches its connection and its database handles,
 * whichever way and whenever it is closed. Fake connections and databases count their living
 * instances in atomics owned by a Fixture, so a test can see when objects are really released, not
 * just when they become unreachable. Handles are made either straight through register_db or by
 * running the operation coroutines to completion.
 */
#include "ffi/backend_state.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ffi/operations.h"
#include "runtime/async_runtime.h"

namespace velmor::ffi {
namespace {

using client::ClientOp;
using client::DbHandle;
using client::DbSelector;

// A database that answers stats with its selector code in basis_t, and
// counts how many of its kind are alive.
class FakeDatabase final : public client::Database, public std::enable_shared_from_this<FakeDatabase> {
 public:
  // The counter is held by reference and changed again in the destructor, so it must outlive each
  // fake, including one released on a worker thread.
  explicit FakeDatabase(std::atomic<int>& alive) : alive_(alive) { ++alive_; }
  ~FakeDatabase() override { --alive_; }
  std::string_view database_name() const override { return "db"; }
  ClientOp<client::QueryOutput> query(DbSelector, Edn, std::vector<Edn>, std::optional<uint64_t>) override {
    co_return client::QueryOutput{};
  }
  ClientOp<Edn> pull(DbSelector, Edn, Edn) override { co_return Edn(); }
  ClientOp<std::vector<client::DatomRow>> datoms(DbSelector, IndexKind, std::vector<Edn>, uint64_t) override {
    co_return std::vector<client::DatomRow>{};
  }
  ClientOp<client::DbStats> stats(DbSelector s) override {
    // Keeps the database alive while the body runs, even if the caller's handle goes away
    // meanwhile.
    auto self = shared_from_this();
    co_return client::DbStats{s.code(), s.value, 0, 0};
  }

 private:
  std::atomic<int>& alive_;
};

class FakeConnection final : public client::Connection, public std::enable_shared_from_this<FakeConnection> {
 public:
  FakeConnection(std::atomic<int>& alive, std::atomic<int>& connections) : alive_(alive), connections_(connections) {
    ++connections_;
  }
  ~FakeConnection() override { --connections_; }
  std::string_view database_name() const override { return "shop"; }
  ClientOp<DbHandle> db() override {
    auto self = shared_from_this();
    co_return DbHandle{DbSelector::current(), std::make_shared<FakeDatabase>(alive_)};
  }
  ClientOp<client::TxReportData> transact(std::vector<Edn>) override {
    auto self = shared_from_this();
    client::TxReportData r;
    // The as_of(7) selector marks this handle, so a test can tell that it came from the
    // transaction report and not from db.
    r.db_after = DbHandle{DbSelector::as_of(7), std::make_shared<FakeDatabase>(alive_)};
    co_return r;
  }
  ClientOp<DbHandle> sync() override { return db(); }

 private:
  std::atomic<int>& alive_;
  std::atomic<int>& connections_;
};

// Puts the result in an optional, which can be empty. An expected holding a DbBackend cannot be
// default-constructed, because DbBackend has no default constructor.
template <class T>
asio::awaitable<std::optional<T>> wrapped(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

// Runs an operation whose result has no default value to completion.
template <class T>
T run(asio::awaitable<T> op) {
  return std::move(*runtime::block_on(wrapped(std::move(op))));
}

struct Fixture {
  // Both counters are declared before the state because members are destroyed in reverse order:
  // the state goes first, and the fakes it releases still find their counters.
  std::atomic<int> databases{0};
  std::atomic<int> connections{0};
  std::shared_ptr<PeerBackendState> state =
      PeerBackendState::create(std::make_shared<FakeConnection>(databases, connections));

  // Leaves the slot as the only owner of the new database, so emptying the slot brings the count
  // down.
  DbBackend current() { return PeerBackendState::register_db(state, make_handle()); }
  DbHandle make_handle() { return DbHandle{DbSelector::current(), std::make_shared<FakeDatabase>(databases)}; }
};

TEST(BackendStateTest, close_empties_connection_and_every_slot_and_keeps_the_name) {
  Fixture f;
  DbBackend db = f.current();
  ASSERT_TRUE(db.handle().has_value());
  f.state->close();
  f.state->close();  // idempotent
  // Checked without waiting, because close releases what it took on the calling thread before it
  // returns.
  EXPECT_EQ(f.connections.load(), 0);
  EXPECT_EQ(f.databases.load(), 0);  // the slot's Database was released
  EXPECT_EQ(db.handle().error(), ApiError::closed());
  EXPECT_EQ(f.state->connection().error(), (ApiError{"peer is closed", std::nullopt, ErrorKind::Closed}));
  EXPECT_EQ(db.database_name(), "shop");
  EXPECT_EQ(db.view_as_of(1).error(), ApiError::closed());
  // Registration after close yields a slot that is empty from birth.
  DbBackend late = PeerBackendState::register_db(f.state, f.make_handle());
  EXPECT_FALSE(late.handle().has_value());
  EXPECT_EQ(f.databases.load(), 0);
}

TEST(BackendStateTest, derived_views_replace_the_selector_and_register) {
  Fixture f;
  // Starts from as_of(7) so that replacing shows: view_since(3) must give plain since(3), with
  // nothing left of the 7.
  DbBackend base = PeerBackendState::register_db(f.state, DbHandle{DbSelector::as_of(7), std::make_shared<FakeDatabase>(f.databases)});
  auto since = base.view_since(3);
  ASSERT_TRUE(since.has_value());
  EXPECT_EQ(since->handle()->selector, DbSelector::since(3));
  EXPECT_EQ(base.view_history()->handle()->selector, DbSelector::history());
  EXPECT_EQ(base.view_as_of_instant(-1)->handle()->selector, DbSelector::as_of_instant(-1));
  EXPECT_EQ(base.view_since_instant(5)->handle()->selector, DbSelector::since_instant(5));
  // A view shares the Database of its base; only the selector differs.
  EXPECT_EQ(since->handle()->database, base.handle()->database);
}

TEST(BackendStateTest, registration_prunes_dead_slots) {
  Fixture f;
  DbBackend kept = f.current();
  // Each view is dropped at once, so its slot dies and only an expired weak reference can remain
  // in the register.
  for (int i = 0; i < 100; ++i) (void)kept.view_as_of(static_cast<uint64_t>(i));
  // Registering once more gives the state a chance to prune. Of 102 registrations only the two
  // slots still held, kept and another, may be left.
  DbBackend another = f.current();
  EXPECT_EQ(f.state->registered_count(), 2u);
}

TEST(BackendStateTest, operations_that_took_their_handle_finish_after_close) {
  Fixture f;
  DbBackend db = f.current();
  // Taken before close, this copy owns the database by itself and can still be read after the slot
  // is emptied.
  auto handle = db.handle();
  ASSERT_TRUE(handle.has_value());
  f.state->close();
  auto stats = runtime::block_on(handle->database->stats(handle->selector));
  EXPECT_TRUE(stats.has_value());
  // The body takes the handle itself, so a body started after close fails.
  auto closed = run(ffi::stats(db));
  EXPECT_EQ(closed.error(), ApiError::closed());
}

TEST(BackendStateTest, bodies_register_their_handles_and_check_shapes_first) {
  Fixture f;
  auto db = run(ffi::db(f.state));
  ASSERT_TRUE(db.has_value());
  // The fake returns its selector's code as basis_t, so 0 shows that the handle from db carries
  // the current selector.
  EXPECT_EQ(run(ffi::stats(*db))->basis_t, 0u);
  auto report = run(ffi::transact(f.state, Edn::vector({})));
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->db_after.handle()->selector, DbSelector::as_of(7));
  // Both handles came out of coroutines, not from the fixture, so their emptying proves that db
  // and transact registered them.
  f.state->close();
  EXPECT_FALSE(db->handle().has_value());
  EXPECT_FALSE(report->db_after.handle().has_value());
  // Not a vector: Decode, even on a closed connection.
  auto shape = run(ffi::transact(f.state, Edn::long_(1)));
  EXPECT_EQ(shape.error().kind, ErrorKind::Decode);
  EXPECT_EQ(shape.error().message, "transaction data must be a vector of forms");
  EXPECT_EQ(run(ffi::sync(f.state)).error(), ApiError::closed());
}

// Either order must end with an empty slot: a handle registered before close is emptied by it, one
// registered afterwards is born empty. The rounds repeat the race to hit different interleavings.
TEST(BackendStateTest, registration_racing_close_never_escapes_it) {
  for (int round = 0; round < 50; ++round) {
    Fixture f;
    std::vector<DbBackend> made;
    std::thread registrar([&] {
      for (int i = 0; i < 50; ++i) made.push_back(f.current());
    });
    f.state->close();
    // The join must come before the loop, since the registrar thread writes to the vector without
    // a lock.
    registrar.join();
    for (const auto& db : made) EXPECT_FALSE(db.handle().has_value());
  }
}

}  // namespace
}  // namespace velmor::ffi

namespace velmor::ffi {
namespace {

TEST(BackendStateTest, dropping_the_backend_releases_the_connection_on_a_worker) {
  Fixture f;
  DbBackend db = f.current();
  { PeerBackend backend(f.state); }
  // The destructor empties the slots itself and leaves only the release of what they held to a
  // worker, so this needs no wait.
  EXPECT_FALSE(db.handle().has_value());  // closed at once
  // Polls for about a second at least before giving up, as the worker may run at any time. Waiting
  // also keeps the fixture's counters alive until the fakes have used them.
  for (int i = 0; i < 200 && (f.connections.load() != 0 || f.databases.load() != 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(f.connections.load(), 0);
  EXPECT_EQ(f.databases.load(), 0);
}

}  // namespace
}  // namespace velmor::ffi
