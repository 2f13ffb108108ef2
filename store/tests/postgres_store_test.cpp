#include "store/postgres_store.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <future>
#include <thread>
#include <vector>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>

#include "runtime/async_runtime.h"
#include "store/blob_id.h"
#include "store/postgres_roots.h"
#include "store/postgres_settings.h"
#include "tests/support/store/pg_server.h"
#include "tests/support/store/snapshot_writer.h"

namespace velmor::store {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::AsyncRuntime;
using runtime::block_on;
using velmor::testing::PgServer;
using velmor::testing::ScopedEnv;

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string error_text(const StoreResult& r) { return r ? std::string("no error") : r.error().message(); }

template <class T>
std::string error_text(const std::expected<T, StoreError>& r) {
  return r ? std::string("no error") : r.error().message();
}

// A session the test holds itself (to keep a lock, for instance).
class Session {
 public:
  explicit Session(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {}
  ~Session() { PQfinish(conn_); }
  bool ok() const { return PQstatus(conn_) == CONNECTION_OK; }
  std::string exec(const char* sql) {
    PGresult* r = PQexec(conn_, sql);
    std::string err = PQresultStatus(r) == PGRES_COMMAND_OK || PQresultStatus(r) == PGRES_TUPLES_OK
                          ? std::string()
                          : std::string(PQresultErrorMessage(r));
    PQclear(r);
    return err;
  }
  std::string error() const { return PQerrorMessage(conn_); }

 private:
  PGconn* conn_;
};

// The error of taking a connection, or an empty text.
asio::awaitable<std::string> connection_error(PostgresStore& store) {
  auto conn = co_await store.connection();
  co_return conn ? std::string() : conn.error().message();
}

asio::awaitable<bool> take_into(PostgresStore& store, std::vector<postgres_store::PooledConnection>* held) {
  auto conn = co_await store.connection();
  if (!conn) co_return false;
  held->push_back(std::move(*conn));
  co_return true;
}

// Takes a connection, notes `index` and hands the connection back.
asio::awaitable<bool> take_and_note(PostgresStore& store, int index, std::mutex* mu, std::vector<int>* order) {
  auto conn = co_await store.connection();
  if (!conn) co_return false;
  std::lock_guard lock(*mu);
  order->push_back(index);
  co_return true;
}

class PostgresStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PgServer::available()) {
      GTEST_SKIP() << "PostgreSQL 15 server binaries are not installed in " << PgServer::bin_dir();
    }
    std::string why;
    server_ = velmor::testing::shared_pg_server(&why);
    ASSERT_NE(server_, nullptr) << why;
    // The test CA is the only trusted root unless a test says otherwise.
    cert_file_.emplace("SSL_CERT_FILE", server_->ca_file().string());
    cert_dir_.emplace("SSL_CERT_DIR", std::nullopt);
    db_ = fresh_name("db");
    auto made = server_->create_store_database(db_);
    ASSERT_TRUE(made) << made.error();
  }

  static std::string fresh_name(std::string_view prefix) {
    static int counter = 0;
    std::string name = std::string(prefix) + "_" +
                       ::testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
                       std::to_string(++counter);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
  }

  std::expected<std::shared_ptr<PostgresStore>, StoreError> open(const std::string& extra = "") {
    return block_on(PostgresStore::connect(server_->conninfo(db_, extra)));
  }
  std::shared_ptr<PostgresStore> open_ok(const std::string& extra = "") {
    auto store = open(extra);
    EXPECT_TRUE(store) << error_text(store);
    return store ? *store : nullptr;
  }

  void put_root(std::string_view name, std::string_view bytes) {
    auto r = server_->exec(db_, "INSERT INTO velmor_roots (name, data) VALUES ($1, $2)",
                           {{std::string(name)}, {std::string(bytes), true}});
    ASSERT_TRUE(r) << r.error();
  }
  void put_blob(std::string_view id, std::string_view bytes) {
    auto r = server_->exec(db_, "INSERT INTO velmor_blobs (id, data) VALUES ($1, $2)",
                           {{std::string(id)}, {std::string(bytes), true}});
    ASSERT_TRUE(r) << r.error();
  }

  static StoreResult root(PostgresStore& store, std::string_view name) { return block_on(store.get_root(name)); }
  static StoreResult blob(PostgresStore& store, const BlobId& id) { return block_on(store.get_blob(id)); }

  // Whether the session of `application_name` uses TLS; nullopt when there
  // is not exactly one such session.
  std::optional<bool> ssl_of(const std::string& application_name) {
    auto rows = server_->exec("postgres",
                              "SELECT s.ssl::text FROM pg_stat_ssl s JOIN pg_stat_activity a USING (pid) "
                              "WHERE a.application_name = $1",
                              {{application_name}});
    if (!rows || rows->size() != 1) return std::nullopt;
    return (*rows)[0][0] == "true";
  }
  size_t sessions_of(const std::string& application_name, std::string_view extra_condition = "") {
    auto rows = server_->exec("postgres",
                              "SELECT count(*)::text FROM pg_stat_activity WHERE application_name = $1 " +
                                  std::string(extra_condition),
                              {{application_name}});
    return rows ? std::stoul(*(*rows)[0][0]) : 0;
  }

  PgServer* server_ = nullptr;
  std::optional<ScopedEnv> cert_file_, cert_dir_;
  std::string db_;
};

// ---- Reading ----

TEST_F(PostgresStoreTest, roots_and_blobs_of_a_snapshot_read_back_exactly) {
  velmor::testing::SnapshotSpec desc;
  desc.database = "pg";
  desc.basis_t = 9;
  EntityId tx = tx_entity(9);
  desc.datoms = {{tx, kTxInstantAttr, Value::instant(1700000000000), tx, true}};
  desc.key_manifest = "not checked here\n";
  auto objects = velmor::testing::build_snapshot(desc);
  ASSERT_FALSE(objects.blobs.empty());
  for (const auto& [name, bytes] : objects.roots) put_root(name, bytes);
  for (const auto& [id, bytes] : objects.blobs) put_blob(id.view(), bytes);
  // Names are bound as parameters, never spliced into the statement.
  const std::vector<std::string> odd_names = {"db:it's; DROP TABLE velmor_roots; --", "meta:\u00fcn\u00efc\u00f6de",
                                              "keys:back\\slash \"quoted\"", std::string(300, 'n')};
  for (const std::string& name : odd_names) put_root(name, "content of " + name);

  auto store = open_ok();
  ASSERT_TRUE(store);
  for (const auto& [name, bytes] : objects.roots) {
    auto got = root(*store, name);
    ASSERT_TRUE(got && *got) << name << ": " << error_text(got);
    EXPECT_EQ((*got)->str(), bytes) << name;
  }
  for (const auto& [id, bytes] : objects.blobs) {
    auto got = blob(*store, id);
    ASSERT_TRUE(got && *got) << id.view() << ": " << error_text(got);
    EXPECT_EQ((*got)->str(), bytes);
  }
  for (const std::string& name : odd_names) {
    auto got = root(*store, name);
    ASSERT_TRUE(got && *got) << name << ": " << error_text(got);
    EXPECT_EQ((*got)->str(), "content of " + name);
  }
  EXPECT_EQ(server_->exec(db_, "SELECT count(*) FROM velmor_roots").value()[0][0],
            std::to_string(objects.roots.size() + odd_names.size()));

  // Absent objects are not errors; an empty name is looked up like any other.
  auto missing_root = root(*store, "db:missing");
  ASSERT_TRUE(missing_root) << error_text(missing_root);
  EXPECT_FALSE(*missing_root);
  auto missing_blob = blob(*store, blob_id_of("never stored"));
  ASSERT_TRUE(missing_blob) << error_text(missing_blob);
  EXPECT_FALSE(*missing_blob);
  auto empty_name = root(*store, "");
  ASSERT_TRUE(empty_name) << error_text(empty_name);
  EXPECT_FALSE(*empty_name);
  put_root("", "empty-named");
  empty_name = root(*store, "");
  ASSERT_TRUE(empty_name && *empty_name) << error_text(empty_name);
  EXPECT_EQ((*empty_name)->str(), "empty-named");
  // An empty root is an empty byte string, not absent.
  put_root("db:empty", "");
  auto empty_root = root(*store, "db:empty");
  ASSERT_TRUE(empty_root && *empty_root) << error_text(empty_root);
  EXPECT_EQ((*empty_root)->size(), 0u);

  // The name's length is explicit: a NUL inside it does not cut it down to
  // the name of another root.
  put_root("a", "root a");
  auto with_nul = root(*store, std::string_view("a\0b", 3));
  ASSERT_FALSE(with_nul);
  EXPECT_TRUE(with_nul.error().is<StoreError::Postgres>()) << with_nul.error().message();
}

TEST_F(PostgresStoreTest, rows_that_cannot_be_read_fail_with_their_errors) {
  const std::string abc = blob_id_of("abc").str();
  std::string upper = abc;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string tables = "CREATE TABLE velmor_roots (name text, data bytea); CREATE TABLE velmor_blobs (id text, data bytea);";
  struct Case {
    std::string label;
    std::string setup;
    bool blob;
    std::string key;
    bool digest_mismatch;  // otherwise StoreError::Postgres
    std::string contains;
  };
  const std::vector<Case> cases = {
      {"null_root", tables + "INSERT INTO velmor_roots VALUES ('r', NULL)", false, "r", false, "NULL"},
      {"null_blob", tables + "INSERT INTO velmor_blobs VALUES ('" + abc + "', NULL)", true, abc, false, "NULL"},
      {"duplicate_root", tables + "INSERT INTO velmor_roots VALUES ('r', 'x'), ('r', 'x')", false, "r", false,
       "unexpected number of rows"},
      {"duplicate_blob", tables + "INSERT INTO velmor_blobs VALUES ('" + abc + "', 'abc'), ('" + abc + "', 'abc')",
       true, abc, false, "unexpected number of rows"},
      {"text_data_column",
       "CREATE TABLE velmor_roots (name text, data text); INSERT INTO velmor_roots VALUES ('r', 'x')", false, "r",
       false, "bytea"},
      {"integer_key_column",
       "CREATE TABLE velmor_roots (name integer, data bytea); INSERT INTO velmor_roots VALUES (1, 'x')", false, "1",
       false, "operator does not exist"},
      {"missing_table", "", false, "r", false, "does not exist"},
      {"upper_case_id", tables + "INSERT INTO velmor_blobs VALUES ('" + upper + "', 'abc')", true, upper, true,
       upper},
      {"altered_bytes", tables + "INSERT INTO velmor_blobs VALUES ('" + abc + "', 'abd')", true, abc, true, abc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto made = server_->exec(db_, "CREATE SCHEMA " + c.label + "; SET search_path = " + c.label + "; " + c.setup);
    ASSERT_TRUE(made) << made.error();
    auto store = open_ok("options='-c search_path=" + c.label + "'");
    ASSERT_TRUE(store);
    StoreResult got = c.blob ? blob(*store, *parse_blob_id(c.key)) : root(*store, c.key);
    ASSERT_FALSE(got) << "expected an error";
    const StoreError& e = got.error();
    if (c.digest_mismatch) {
      EXPECT_TRUE(e.is<StoreError::DigestMismatch>()) << e.message();
      EXPECT_EQ(e.message(), "blob content did not match digest " + c.contains);
    } else {
      EXPECT_TRUE(e.is<StoreError::Postgres>()) << e.message();
      EXPECT_TRUE(e.message().starts_with("PostgreSQL store failed: ")) << e.message();
      EXPECT_NE(e.message().find(c.contains), std::string::npos) << e.message();
    }
    // The connection stays usable after a failed read.
    EXPECT_EQ(store->pool().size(), 1u);
  }
}

// ---- The pool ----

TEST_F(PostgresStoreTest, many_concurrent_reads_each_get_their_own_bytes) {
  std::vector<std::pair<BlobId, std::string>> blobs;
  for (int i = 0; i < 40; ++i) {
    std::string bytes = "blob number " + std::to_string(i) + std::string(static_cast<size_t>(i) * 100, 'x');
    blobs.emplace_back(blob_id_of(bytes), bytes);
    put_blob(blobs.back().first.view(), bytes);
  }
  auto store = open_ok();
  ASSERT_TRUE(store);
  EXPECT_EQ(store->pool().max_size(), std::max<size_t>(1, 2 * std::thread::hardware_concurrency()));
  std::vector<std::future<StoreResult>> reads;
  for (int round = 0; round < 5; ++round) {
    for (const auto& [id, bytes] : blobs) {
      reads.push_back(asio::co_spawn(AsyncRuntime::instance().executor(), store->get_blob(id), asio::use_future));
    }
  }
  for (size_t i = 0; i < reads.size(); ++i) {
    StoreResult got = reads[i].get();
    ASSERT_TRUE(got && *got) << error_text(got);
    EXPECT_EQ((*got)->str(), blobs[i % blobs.size()].second);
  }
  EXPECT_LE(store->pool().size(), store->pool().max_size());
  EXPECT_EQ(store->pool().idle_count(), store->pool().size());
}

TEST_F(PostgresStoreTest, reads_beyond_the_pool_wait_for_a_free_connection) {
  put_root("r", "the root");
  auto store = open_ok("application_name=waiters");
  ASSERT_TRUE(store);
  const size_t max = store->pool().max_size();
  Session lock(server_->socket_conninfo(db_));
  ASSERT_TRUE(lock.ok()) << lock.error();
  ASSERT_EQ(lock.exec("BEGIN; LOCK TABLE velmor_roots IN ACCESS EXCLUSIVE MODE"), "");

  std::vector<std::future<StoreResult>> reads;
  for (size_t i = 0; i < max + 3; ++i) {
    reads.push_back(asio::co_spawn(AsyncRuntime::instance().executor(), store->get_root("r"), asio::use_future));
  }
  // Every connection of the pool is blocked on the lock; the rest wait for
  // one without a time limit and without opening more.
  ASSERT_TRUE(eventually([&] { return sessions_of("waiters", "AND wait_event_type = 'Lock'") == max; }))
      << sessions_of("waiters", "AND wait_event_type = 'Lock'") << " of " << max;
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(store->pool().size(), max);
  EXPECT_EQ(sessions_of("waiters"), max);
  for (auto& r : reads) EXPECT_EQ(r.wait_for(0s), std::future_status::timeout);

  ASSERT_EQ(lock.exec("COMMIT"), "");
  for (auto& r : reads) {
    StoreResult got = r.get();
    ASSERT_TRUE(got && *got) << error_text(got);
    EXPECT_EQ((*got)->str(), "the root");
  }
  EXPECT_EQ(store->pool().size(), max);
  EXPECT_EQ(store->pool().idle_count(), max);
}

TEST_F(PostgresStoreTest, waiting_readers_are_served_in_arrival_order) {
  auto store = open_ok();
  ASSERT_TRUE(store);
  std::vector<postgres_store::PooledConnection> held;
  for (size_t i = 0; i < store->pool().max_size(); ++i) ASSERT_TRUE(block_on(take_into(*store, &held)));
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 5; ++i) {
    waiters.push_back(asio::co_spawn(AsyncRuntime::instance().executor(), take_and_note(*store, i, &mu, &order),
                                     asio::use_future));
    // Each waits before the next arrives.
    ASSERT_TRUE(eventually([&] { return store->pool().waiting_count() == static_cast<size_t>(i) + 1; }))
        << store->pool().waiting_count() << " waiting, " << i + 1 << " expected";
  }
  for (auto& w : waiters) EXPECT_EQ(w.wait_for(0s), std::future_status::timeout);
  held.pop_back();  // one slot comes free, and passes from waiter to waiter
  for (auto& w : waiters) EXPECT_TRUE(w.get());
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(store->pool().size(), store->pool().max_size());
}

TEST_F(PostgresStoreTest, an_abandoned_read_keeps_its_connection_until_the_query_ends) {
  put_root("r", "the root");
  put_blob(blob_id_of("b").view(), "b");
  auto store = open_ok("application_name=abandoned");
  ASSERT_TRUE(store);
  Session lock(server_->socket_conninfo(db_));
  ASSERT_TRUE(lock.ok()) << lock.error();
  ASSERT_EQ(lock.exec("BEGIN; LOCK TABLE velmor_roots IN ACCESS EXCLUSIVE MODE"), "");

  asio::cancellation_signal cancel;
  auto abandoned = asio::co_spawn(AsyncRuntime::instance().executor(), store->get_root("r"),
                                  asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_TRUE(eventually([&] { return sessions_of("abandoned", "AND wait_event_type = 'Lock'") == 1; }));
  std::promise<void> emitted;
  asio::post(AsyncRuntime::instance().executor(), [&] {
    cancel.emit(asio::cancellation_type::terminal);
    emitted.set_value();
  });
  emitted.get_future().get();
  ASSERT_EQ(abandoned.wait_for(5s), std::future_status::ready) << "the reader is released at once";
  EXPECT_FALSE(abandoned.get());

  // The query is still running on its connection, which is not lent again:
  // the next read gets another one.
  EXPECT_EQ(store->pool().idle_count(), 0u);
  auto other = blob(*store, blob_id_of("b"));
  ASSERT_TRUE(other && *other) << error_text(other);
  EXPECT_EQ(store->pool().size(), 2u);
  EXPECT_EQ(store->pool().idle_count(), 1u);

  // Once the query ends its connection goes back, healthy, and serves again.
  ASSERT_EQ(lock.exec("COMMIT"), "");
  ASSERT_TRUE(eventually([&] { return store->pool().idle_count() == 2; }));
  for (int i = 0; i < 4; ++i) {
    auto again = root(*store, "r");
    ASSERT_TRUE(again && *again) << error_text(again);
    EXPECT_EQ((*again)->str(), "the root");
  }
  EXPECT_EQ(store->pool().size(), 2u);
}

TEST_F(PostgresStoreTest, reads_fail_while_the_server_is_down_and_recover_without_reopening) {
  put_root("r", "the root");
  auto store = open_ok();
  ASSERT_TRUE(store);
  ASSERT_TRUE(root(*store, "r"));

  ASSERT_TRUE(server_->stop());
  auto down = root(*store, "r");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().is<StoreError::Postgres>() || down.error().is<StoreError::PostgresPool>())
      << down.error().message();
  auto reopened = open();
  ASSERT_FALSE(reopened);
  EXPECT_TRUE(reopened.error().message().starts_with(
      "PostgreSQL connection pool failed: Error occurred while creating a new object: "))
      << reopened.error().message();

  auto up = server_->restart();
  ASSERT_TRUE(up) << up.error();
  auto back = root(*store, "r");
  ASSERT_TRUE(back && *back) << error_text(back);
  EXPECT_EQ((*back)->str(), "the root");
}

// ---- Configuration ----

TEST_F(PostgresStoreTest, connection_strings_that_cannot_be_used_fail_before_connecting) {
  const std::string prefix = "PostgreSQL connection pool configuration failed: Config: ";
  const std::string invalid = prefix + "configuration property \"url\" is invalid: ";
  struct Case {
    std::string conninfo;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"host=127.0.0.1 user=x", prefix + "configuration property \"dbname\" not found"},
      {"postgresql://127.0.0.1:5432", prefix + "configuration property \"dbname\" not found"},
      {"dbname='' host=127.0.0.1", prefix + "configuration property \"dbname\" contains an empty string"},
      {"host=127.0.0.1 dbname", invalid + "missing \"=\" after \"dbname\" in connection info string"},
      {"dbname=x sslmode=sometimes", invalid + "invalid sslmode value: \"sometimes\""},
      {"dbname=x port=99999", invalid + "invalid port number: \"99999\""},
      {"dbname=x connect_timeout=soon", invalid + "invalid integer value \"soon\" for connection option \"connect_timeout\""},
      {std::string("dbname=x\0y", 10), invalid + "the connection string contains a NUL character"},
  };
  for (const Case& c : cases) {
    auto pool = postgres_store::build_pool(c.conninfo);
    ASSERT_FALSE(pool) << c.conninfo;
    EXPECT_TRUE(pool.error().is<StoreError::PostgresPoolConfig>());
    EXPECT_EQ(pool.error().message(), c.message);
  }
}

TEST_F(PostgresStoreTest, options_that_read_local_files_or_present_an_identity_are_refused) {
  const std::vector<std::string> refused = {
      "sslcert=/tmp/c.crt", "sslkey=/tmp/c.key", "sslpassword=x", "sslrootcert=/tmp/r.crt", "sslcrl=/tmp/c.crl",
      "sslcrldir=/tmp", "passfile=/tmp/pgpass", "service=prod", "krbsrvname=pg", "gsslib=gssapi",
      "requirepeer=postgres", "gssencmode=prefer", "client_encoding=LATIN1", "replication=true",
      "ssl_min_protocol_version=TLSv1", "ssl_max_protocol_version=TLSv1.2", "sslcompression=1",
      "sslcert=''"};
  for (const std::string& option : refused) {
    std::string key = option.substr(0, option.find('='));
    for (const std::string& conninfo :
         {"host=127.0.0.1 dbname=x " + option, "postgresql://u@127.0.0.1/x?" + option}) {
      if (conninfo.ends_with("''") && conninfo.starts_with("postgresql")) continue;
      auto pool = postgres_store::build_pool(conninfo);
      ASSERT_FALSE(pool) << conninfo;
      EXPECT_EQ(pool.error().message(),
                "PostgreSQL connection pool configuration failed: Config: configuration property \"url\" is "
                "invalid: connection option \"" + key + "\" is not allowed in a storage connection string");
    }
  }
  // Switching GSSAPI encryption off is what the store does anyway.
  EXPECT_TRUE(postgres_store::build_pool("dbname=x gssencmode=disable"));
}

TEST_F(PostgresStoreTest, errors_never_show_the_password_or_the_connection_string) {
  const std::string secret = "S3cr3t-P4ss";
  const std::vector<std::string> bad = {
      "postgresql://alice:" + secret + "@[::1/db",
      "postgresql://alice:S3cr3t%2DP4ss@127.0.0.1:5432/db?bogus",
      "password=" + secret + " dbname",
      "password='" + secret + " x' dbname = x sslmode=bogus",
      "password=S3cr3t P4ss dbname=x",
      "host=127.0.0.1 password=" + secret + " port=" + secret + " dbname=x",
  };
  for (const std::string& conninfo : bad) {
    auto pool = postgres_store::build_pool(conninfo);
    ASSERT_FALSE(pool) << conninfo;
    std::string message = pool.error().message();
    EXPECT_EQ(message.find(secret), std::string::npos) << message;
    EXPECT_EQ(message.find("P4ss"), std::string::npos) << message;
    EXPECT_EQ(message.find(conninfo), std::string::npos) << message;
    EXPECT_TRUE(message.starts_with("PostgreSQL connection pool configuration failed: Config: ")) << message;
  }
  // A refused login does not show the password either.
  auto refused = open(std::string("user=") + std::string(velmor::testing::kPasswordUser) + " password=Wrong-" + secret);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is<StoreError::PostgresPool>());
  EXPECT_NE(refused.error().message().find("password authentication failed"), std::string::npos)
      << refused.error().message();
  EXPECT_EQ(refused.error().message().find(secret), std::string::npos) << refused.error().message();
}

// A secret is redacted where it stands as a whole token, not inside other
// words: a short password would otherwise turn every message into noise
// whose pattern shows the password, and option names that contain it would
// vanish from the message.
TEST(PostgresRedaction, secrets_are_redacted_as_whole_tokens_only) {
  struct Case {
    std::string text, secret, redacted;
  } cases[] = {
      {"password authentication failed for user \"alice\"", "a", "password authentication failed for user \"alice\""},
      {"option \"connect_timeout\" is bad", "connect", "option \"connect_timeout\" is bad"},
      {"failed for user \"velmor_pw\"", "pw", "failed for user \"velmor_pw\""},
      {"login pw=hunter2, again hunter2.", "hunter2", "login pw=[redacted], again [redacted]."},
      {"xhunter2 hunter2x hunter2_ 7hunter2", "hunter2", "xhunter2 hunter2x hunter2_ 7hunter2"},
      {"quoted \"S3cr3t P4ss\" here", "S3cr3t P4ss", "quoted \"[redacted]\" here"},
      {"!pw! a!pw!b", "!pw!", "[redacted] a[redacted]b"},
      {"hunter2", "hunter2", "[redacted]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(postgres_store::redact(c.text, {c.secret}), c.redacted) << c.text << " / " << c.secret;
  }
}

TEST_F(PostgresStoreTest, errors_stay_readable_when_the_password_is_short_or_inside_other_words) {
  // A refused one-letter password leaves the server's message whole.
  auto refused = open("user=" + std::string(velmor::testing::kPasswordUser) + " password=a");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("password authentication failed for user \"velmor_pw\""),
            std::string::npos)
      << refused.error().message();
  // An option name that contains the password stays in the message.
  auto config = postgres_store::build_pool("password=connect connect_timeout=abc dbname=x");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error().message(),
            "PostgreSQL connection pool configuration failed: Config: configuration property \"url\" is invalid: "
            "invalid integer value \"abc\" for connection option \"connect_timeout\"");
}

// ---- Trusted roots and TLS ----

TEST_F(PostgresStoreTest, trusted_roots_come_from_ssl_cert_file_and_ssl_cert_dir_only) {
  fs::path dir = server_->dir() / fresh_name("roots");
  fs::create_directories(dir / "certs");
  fs::create_directories(dir / "empty");
  std::ofstream(dir / "garbage.pem") << "no certificate here\n-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydA==\n-----END CERTIFICATE-----\n";
  fs::copy_file(server_->ca_file(), dir / "certs" / "ca.pem");
  std::ofstream(dir / "certs" / "zz-garbage.pem") << "junk";
  const std::string missing = (dir / "missing.pem").string();
  const std::string roots_failed = "cannot load native certificate roots for PostgreSQL TLS: ";
  struct Case {
    std::string label;
    std::optional<std::string> file, dirs;
    std::string error;  // empty: the store opens
  };
  const std::vector<Case> cases = {
      {"missing file", missing, std::nullopt,
       roots_failed + "[could not load PEM file \"" + missing + "\": No such file or directory (os error 2)]"},
      {"file without certificates", (dir / "garbage.pem").string(), std::nullopt, roots_failed + "[]"},
      {"empty directory", std::nullopt, (dir / "empty").string(), roots_failed + "[]"},
      {"directory with the CA", std::nullopt, (dir / "certs").string(), ""},
      {"bad file, good directory", (dir / "garbage.pem").string(), (dir / "certs").string(), ""},
      {"directory list", std::nullopt, (dir / "nowhere").string() + ":" + (dir / "certs").string(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv file("SSL_CERT_FILE", c.file);
    ScopedEnv dirs("SSL_CERT_DIR", c.dirs);
    // The roots are needed even with TLS off, and are loaded before the
    // string is read.
    auto store = open("sslmode=require");
    if (c.error.empty()) {
      EXPECT_TRUE(store) << error_text(store);
    } else {
      ASSERT_FALSE(store);
      EXPECT_TRUE(store.error().is<StoreError::NativeRoots>());
      EXPECT_EQ(store.error().message(), c.error);
      auto off = open("sslmode=disable");
      ASSERT_FALSE(off);
      EXPECT_EQ(off.error().message(), c.error);
      auto unparsable = postgres_store::build_pool("dbname");
      ASSERT_FALSE(unparsable);
      EXPECT_TRUE(unparsable.error().is<StoreError::NativeRoots>());
    }
  }
}

TEST_F(PostgresStoreTest, the_operating_systems_roots_are_used_when_no_variable_is_set) {
  if (!fs::exists("/etc/ssl/certs/ca-certificates.crt")) GTEST_SKIP() << "no system bundle on this machine";
  ScopedEnv file("SSL_CERT_FILE", std::nullopt);
  // The test CA is not among them: TLS fails, plaintext works.
  auto tls = open("sslmode=require");
  ASSERT_FALSE(tls);
  EXPECT_NE(tls.error().message().find("certificate verify failed"), std::string::npos) << tls.error().message();
  EXPECT_TRUE(open("sslmode=disable")) << "roots loaded, TLS off";
}

TEST_F(PostgresStoreTest, tls_verifies_the_server_and_never_falls_back_to_plaintext) {
  put_root("r", "over tls");
  struct Case {
    std::string label;
    bool right_ca;
    std::string extra;
    std::optional<bool> tls;  // nullopt: the open fails
    std::string error;
  };
  const std::string mismatch = "host=wrong.example hostaddr=127.0.0.1";
  const std::vector<Case> cases = {
      {"prefer_by_default", true, "", true, ""},
      {"require", true, "sslmode=require", true, ""},
      {"verify_ca", true, "sslmode=verify-ca", true, ""},
      {"verify_full_localhost", true, "sslmode=verify-full host=localhost", true, ""},
      {"require_wrong_name", true, "sslmode=require " + mismatch, std::nullopt, "does not match host name \"wrong.example\""},
      {"prefer_wrong_name", true, mismatch, std::nullopt, "does not match host name \"wrong.example\""},
      {"verify_full_wrong_name", true, "sslmode=verify-full " + mismatch, std::nullopt, "does not match host name"},
      {"verify_ca_wrong_name", true, "sslmode=verify-ca " + mismatch, true, ""},
      {"prefer_wrong_ca", false, "", std::nullopt, "not continuing without TLS"},
      {"allow_wrong_ca_plaintext_first", false, "sslmode=allow", false, ""},
      {"require_wrong_ca", false, "sslmode=require", std::nullopt, "certificate verify failed"},
      {"verify_full_wrong_ca", false, "sslmode=verify-full", std::nullopt, "certificate verify failed"},
      {"disable_wrong_ca", false, "sslmode=disable", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScopedEnv file("SSL_CERT_FILE", (c.right_ca ? server_->ca_file() : server_->other_ca_file()).string());
    const std::string app = "tls_" + c.label;
    auto store = open("application_name=" + app + " " + c.extra);
    if (!c.tls) {
      ASSERT_FALSE(store) << "opened with " << c.extra;
      EXPECT_TRUE(store.error().is<StoreError::PostgresPool>());
      EXPECT_NE(store.error().message().find(c.error), std::string::npos) << store.error().message();
      EXPECT_TRUE(eventually([&] { return sessions_of(app) == 0; })) << "no session is left behind";
      continue;
    }
    ASSERT_TRUE(store) << error_text(store);
    EXPECT_EQ(ssl_of(app), c.tls);
    auto got = root(**store, "r");
    ASSERT_TRUE(got && *got) << error_text(got);
    EXPECT_EQ((*got)->str(), "over tls");
  }
}

// The private root file is libpq's only source of trust. Without it libpq
// would not verify at all under "require" or "prefer"; with an unreadable
// one it gives up TLS in the same step as the server agrees to it under
// "prefer". Both must fail closed.
TEST_F(PostgresStoreTest, a_missing_or_damaged_root_file_fails_closed) {
  auto roots = postgres_store::load_trusted_roots();
  ASSERT_TRUE(roots) << roots.error().message();
  auto files = postgres_store::pin_files(*roots);
  ASSERT_TRUE(files) << files.error().message();
  const fs::path bundle = files->root_bundle;

  for (std::string mode : {"require", "prefer"}) {
    SCOPED_TRACE(mode);
    auto pool = postgres_store::build_pool(server_->conninfo(db_, "sslmode=" + mode));
    ASSERT_TRUE(pool) << pool.error().message();
    fs::remove(bundle);
    PostgresStore store(*pool);
    std::string error = block_on(connection_error(store));
    EXPECT_NE(error.find("server certificate verification failed"), std::string::npos) << error;
  }

  std::ofstream(bundle, std::ios::trunc) << "not a certificate\n";
  auto damaged = open("application_name=damaged_roots");
  std::ofstream(bundle, std::ios::trunc) << *roots;
  ASSERT_FALSE(damaged);
  EXPECT_NE(damaged.error().message().find("not continuing without TLS"), std::string::npos)
      << damaged.error().message();
  EXPECT_TRUE(open()) << "the repaired file serves again";
}

// The private directory holding the root file is removed when the process
// leaves, whether through exit or quick_exit, and not by a forked child.
TEST(PostgresRoots, the_private_directory_goes_when_the_process_leaves) {
  enum class Leave { Exit, QuickExit };
  for (Leave leave : {Leave::Exit, Leave::QuickExit}) {
    SCOPED_TRACE(leave == Leave::Exit ? "exit" : "quick_exit");
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(pipe_fds[0]);
      auto files = postgres_store::pin_files("roots");
      if (!files) ::_exit(3);
      // A grandchild leaving must not take its parent's directory along.
      pid_t grandchild = ::fork();
      if (grandchild == 0) std::exit(0);
      int status = 0;
      ::waitpid(grandchild, &status, 0);
      if (!fs::exists(files->root_bundle)) ::_exit(4);
      std::string dir = files->root_bundle.parent_path().string();
      if (::write(pipe_fds[1], dir.data(), dir.size()) != static_cast<ssize_t>(dir.size())) ::_exit(5);
      ::close(pipe_fds[1]);
      if (leave == Leave::Exit) std::exit(0);
      std::quick_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string dir;
    char buf[256];
    for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) dir.append(buf, static_cast<size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_FALSE(dir.empty());
    EXPECT_FALSE(fs::exists(dir)) << dir;
  }
}

TEST_F(PostgresStoreTest, prefer_uses_plaintext_only_with_a_server_that_declines_tls) {
  auto set_ssl = [&](bool on) {
    ASSERT_TRUE(server_->exec("postgres", on ? "ALTER SYSTEM RESET ssl" : "ALTER SYSTEM SET ssl = off"));
    ASSERT_TRUE(server_->exec("postgres", "SELECT pg_reload_conf()"));
    std::string probe = server_->conninfo("postgres", "sslmode=require sslrootcert=" + server_->ca_file().string());
    ASSERT_TRUE(eventually([&] {
      Session s(probe);
      return s.ok() == on;
    }));
  };
  set_ssl(false);
  auto plain = open("application_name=declined");
  auto required = open("sslmode=require");
  set_ssl(true);
  ASSERT_TRUE(plain) << error_text(plain);
  EXPECT_EQ(ssl_of("declined"), false);
  ASSERT_FALSE(required);
  EXPECT_NE(required.error().message().find("server does not support SSL"), std::string::npos)
      << required.error().message();
}

// A server that agreed to TLS and then refused the login: libpq's "prefer"
// would log in again over a new, plaintext connection, which this server
// accepts. The store fails instead, and the server never sees a plaintext
// session of it; a server that declines TLS outright still gets one.
TEST_F(PostgresStoreTest, prefer_never_logs_in_again_without_tls_after_a_refusal_over_tls) {
  const std::string user = "user=" + std::string(velmor::testing::kPlaintextOnlyUser);
  // Plain libpq shows the fallback this server invites.
  Session control(server_->conninfo(db_, user + " sslmode=prefer application_name=control_fallback sslrootcert=" +
                                              server_->ca_file().string()));
  ASSERT_TRUE(control.ok()) << control.error();
  EXPECT_EQ(ssl_of("control_fallback"), false);

  for (std::string mode : {"", "sslmode=prefer"}) {
    SCOPED_TRACE(mode.empty() ? "default mode" : mode);
    auto store = open(user + " application_name=refused_over_tls " + mode);
    ASSERT_FALSE(store) << "logged in with TLS refused";
    EXPECT_TRUE(store.error().is<StoreError::PostgresPool>());
    EXPECT_NE(store.error().message().find("pg_hba.conf rejects connection"), std::string::npos)
        << store.error().message();
    EXPECT_NE(store.error().message().find("not retrying without TLS"), std::string::npos) << store.error().message();
    EXPECT_EQ(sessions_of("refused_over_tls"), 0u);
  }
  // Without TLS in the mode, the same login is let in.
  auto plain = open(user + " sslmode=disable application_name=plain_only");
  ASSERT_TRUE(plain) << error_text(plain);
  EXPECT_EQ(ssl_of("plain_only"), false);
}

// libpq would take these from the environment or the home directory; the
// store takes its login and TLS settings from the connection string alone.
TEST_F(PostgresStoreTest, credentials_and_tls_settings_from_the_environment_are_not_used) {
  const std::string pw_user = "user=" + std::string(velmor::testing::kPasswordUser);
  const std::string cert_user = "user=" + std::string(velmor::testing::kCertUser) + " sslmode=require";
  fs::path passfile = server_->dir() / fresh_name("pgpass");
  std::ofstream(passfile) << "127.0.0.1:*:*:" << velmor::testing::kPasswordUser << ":"
                          << velmor::testing::kPasswordUserSecret << "\n";
  fs::permissions(passfile, fs::perms::owner_read | fs::perms::owner_write);
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> env;
    std::string extra;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"PGPASSWORD", {{"PGPASSWORD", std::string(velmor::testing::kPasswordUserSecret)}}, pw_user, "no password supplied"},
      {"PGPASSFILE", {{"PGPASSFILE", passfile.string()}}, pw_user, "no password supplied"},
      {"PGSSLCERT", {{"PGSSLCERT", server_->client_cert_file().string()}, {"PGSSLKEY", server_->client_key_file().string()}},
       cert_user, "certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) env.push_back(std::make_unique<ScopedEnv>(name, value));
    // Plain libpq logs in with what the environment offers...
    Session control(server_->conninfo(db_, c.extra + " sslrootcert=" + server_->ca_file().string()));
    ASSERT_TRUE(control.ok()) << control.error();
    // ...the store does not.
    auto store = open(c.extra);
    ASSERT_FALSE(store);
    EXPECT_TRUE(store.error().is<StoreError::PostgresPool>());
    EXPECT_NE(store.error().message().find(c.error), std::string::npos) << store.error().message();
  }
  // The password of the connection string is used.
  auto with_password = open(pw_user + " password=" + std::string(velmor::testing::kPasswordUserSecret));
  EXPECT_TRUE(with_password) << error_text(with_password);
  // PGSSLMODE does not switch TLS off either.
  ScopedEnv mode("PGSSLMODE", "disable");
  auto store = open("application_name=pgsslmode");
  ASSERT_TRUE(store) << error_text(store);
  EXPECT_EQ(ssl_of("pgsslmode"), true);
}

}  // namespace
}  // namespace velmor::store
