/*
 * Commits transactions to a log guarded by a mutex and streams them to subscribers, so tests can
 * drive a client without a real transactor. gRPC handlers and direct C++ calls meet in transact(),
 * which commits and sends the report under one hold of mu_, so reports go out in log order. A
 * subscription gets its backlog and joins live_ under that same mutex. The mutex is not recursive:
 * code holding it uses log_ and broadcast_locked(), not the public methods that lock again.
 * Publishing copies the snapshot spec first and writes without the lock.
 */
#include "tests/support/link/fake_transactor.h"

#include <libpq-fe.h>

#include <utility>

#include "core/wire.h"
#include "tests/support/core/edn_reader.h"
#include "tests/support/link/replies.h"
#include "tests/support/link/velmor.pb.h"

namespace velmor::testing::link {

namespace {

// Backlog and live reports both come from here, so a subscriber sees the same item whether it was
// connected at commit time or caught up later.
Step report_step(const CommittedTx& c) { return tx_report_item(c.t, c.tx_instant, c.datoms_wire); }

}  // namespace

// The steps build on each other: the log reads the options before they are moved, the server
// starts from the moved copy, and the handlers need both log_ and server_ in place. A failure at
// any step destroys the half-built object, which is why the destructor tests server_ for null.
std::expected<std::unique_ptr<FakeTransactor>, std::string> FakeTransactor::start(FakeTransactorOptions options) {
  auto log = TxLog::create(options.schema, options.log);
  if (!log) return std::unexpected(log.error());
  std::unique_ptr<FakeTransactor> fake(new FakeTransactor());
  fake->options_ = std::move(options);
  fake->log_.emplace(std::move(*log));
  auto server = FakeServer::start(fake->options_.server);
  if (!server) return std::unexpected(server.error());
  fake->server_ = std::move(*server);
  fake->install_handlers();
  // An interval of 0 must not arm the timer: it would fire again without a pause.
  if (fake->options_.send_heartbeats && fake->options_.heartbeat_interval_ms > 0) fake->schedule_heartbeat();
  return fake;
}

// Members are destroyed in reverse order, so log_ and mu_ would go before server_. Without the
// explicit stop, a handler still running could lock a destroyed mutex.
FakeTransactor::~FakeTransactor() {
  // Handlers and timers refer to this object: stop them first.
  if (server_) server_->stop();
}

// The comparison is exact: with token "abc" the metadata must read "Bearer abc", in that case and
// spacing. On false the call already has its final status, so the caller must return without
// sending more.
bool FakeTransactor::authorized(const std::shared_ptr<Call>& call) const {
  if (!options_.token) return true;
  if (call->info().authorization == "Bearer " + *options_.token) return true;
  call->send(Step::status(grpc::StatusCode::UNAUTHENTICATED, "invalid bearer token"));
  return false;
}

void FakeTransactor::install_handlers() {
  server_->set_handler(kTransactorTransact, [this](const std::shared_ptr<Call>& call) {
    if (authorized(call)) handle_transact(call);
  });
  // Both Transact paths run the same handler, so they also share the count set by
  // fail_next_transacts().
  if (options_.serve_peer_server_transact) {
    server_->set_handler(kPeerServerTransact, [this](const std::shared_ptr<Call>& call) {
      if (authorized(call)) handle_transact(call);
    });
  }
  server_->set_handler(kTransactorSubscribe, [this](const std::shared_ptr<Call>& call) {
    if (authorized(call)) handle_subscribe(call);
  });
  server_->set_handler(kTransactorSync, [this](const std::shared_ptr<Call>& call) {
    if (!authorized(call)) return;
    call->send(sync_reply(basis_t()));
    call->close();
  });
  server_->set_handler(kCatalogGetStorageInfo, [this](const std::shared_ptr<Call>& call) {
    if (!authorized(call)) return;
    // The reply is built under mu_ because set_storage() may replace options_.storage from another
    // thread; it is sent after the lock is released.
    Step reply;
    {
      std::lock_guard lock(mu_);
      reply = storage_info_reply(options_.storage, log_->basis_t());
    }
    call->send(std::move(reply));
    call->close();
  });
}

void FakeTransactor::handle_transact(const std::shared_ptr<Call>& call) {
  velmor::v1::TransactRequest req;
  if (!req.ParseFromString(call->info().request)) {
    call->send(Step::status(grpc::StatusCode::INVALID_ARGUMENT, "malformed TransactRequest"));
    return;
  }
  {
    std::lock_guard lock(mu_);
    // A malformed request returns before this point and does not use up a failure. After
    // fail_next_transacts(2, ...), two well-formed calls fail with nothing committed and the third
    // goes through.
    if (failing_transacts_ > 0) {
      --failing_transacts_;
      call->send(Step::status(fail_code_, fail_message_));
      return;
    }
  }
  auto forms = wire::decode_value(req.tx_data());
  if (!forms) {
    call->send(Step::status(grpc::StatusCode::INVALID_ARGUMENT, "tx_data does not decode: " + forms.error().message()));
    return;
  }
  // transact() takes mu_ itself, so the block above must have released it. Live streams are sent
  // the report before the caller is sent its reply.
  auto committed = transact(*forms);
  if (!committed) {
    call->send(Step::status(grpc::StatusCode::INVALID_ARGUMENT, committed.error()));
    return;
  }
  std::map<std::string, int64_t> tempids;
  for (const auto& [tid, id] : committed->tempids) tempids.emplace(tid, static_cast<int64_t>(id));
  call->send(transact_reply(committed->basis_before, committed->t, committed->tx_instant, tempids,
                            committed->datoms_wire));
  call->close();
}

void FakeTransactor::handle_subscribe(const std::shared_ptr<Call>& call) {
  velmor::v1::SubscribeRequest req;
  if (!req.ParseFromString(call->info().request)) {
    call->send(Step::status(grpc::StatusCode::INVALID_ARGUMENT, "malformed SubscribeRequest"));
    return;
  }
  // Backlog and registration under one lock, so no report is missed or
  // sent twice between them.
  std::lock_guard lock(mu_);
  Script script{handshake_item(log_->basis_t(), log_->schema_section(), options_.heartbeat_interval_ms)};
  for (const CommittedTx& c : log_->log()) {
    // The requested basis is exclusive: with transactions 5, 6 and 7 in the log and a request for
    // basis 5, reports 6 and 7 follow the handshake. A basis at or past the newest gives the
    // handshake alone.
    if (c.t > req.basis_t()) script.push_back(report_step(c));
  }
  call->send_all(std::move(script));
  // The weak pointer keeps live_ from prolonging the life of a call. There is no close() here,
  // which leaves the stream open for later reports.
  live_.push_back(call);
}

void FakeTransactor::broadcast_locked(const Step& step) {
  // Sending and pruning share one pass: the predicate runs once per entry, drops calls that are
  // gone or ended, and sends to the rest. The locked shared_ptr keeps a call alive during its
  // send.
  std::erase_if(live_, [&](const std::weak_ptr<Call>& w) {
    auto c = w.lock();
    if (!c || c->ended()) return true;
    c->send(step);
    return false;
  });
}

std::expected<TxResult, std::string> FakeTransactor::transact(const Edn& tx_data) {
  // Held over commit and broadcast together. Otherwise two threads could commit 7 and 8 but send 8
  // first, or a new subscriber could get a report in its backlog and again live. A rejected
  // transaction sends nothing.
  std::lock_guard lock(mu_);
  auto committed = log_->transact(tx_data);
  if (committed) broadcast_locked(report_step(*committed));
  return committed;
}

std::expected<TxResult, std::string> FakeTransactor::transact_text(std::string_view edn_text) {
  auto forms = read_edn(edn_text);
  if (!forms) return std::unexpected(forms.error());
  return transact(*forms);
}

uint64_t FakeTransactor::basis_t() const {
  std::lock_guard lock(mu_);
  return log_->basis_t();
}

Db FakeTransactor::db() const {
  std::lock_guard lock(mu_);
  return log_->db();
}

std::vector<CommittedTx> FakeTransactor::log() const {
  std::lock_guard lock(mu_);
  return log_->log();
}

std::string FakeTransactor::schema_section() const {
  std::lock_guard lock(mu_);
  return log_->schema_section();
}

SnapshotSpec FakeTransactor::snapshot_spec() const {
  std::lock_guard lock(mu_);
  return log_->snapshot_spec(options_.database);
}

void FakeTransactor::fail_next_transacts(int n, grpc::StatusCode code, std::string message) {
  std::lock_guard lock(mu_);
  // This replaces the remaining count and does not add to it: 3 followed by 1 leaves one failure,
  // and 0 cancels those pending.
  failing_transacts_ = n;
  fail_code_ = code;
  fail_message_ = std::move(message);
}

void FakeTransactor::drop_streams(grpc::StatusCode code, std::string message) {
  std::vector<std::weak_ptr<Call>> live;
  {
    std::lock_guard lock(mu_);
    // Swapping the list out lets the statuses be sent without mu_. A subscription that registers
    // afterwards lands in the new list and is not dropped.
    live.swap(live_);
  }
  for (auto& w : live) {
    if (auto c = w.lock()) c->send(Step::status(code, message));
  }
}

void FakeTransactor::send_heartbeat() {
  std::lock_guard lock(mu_);
  broadcast_locked(heartbeat_item(log_->basis_t()));
}

void FakeTransactor::broadcast(Step step) {
  std::lock_guard lock(mu_);
  broadcast_locked(step);
}

void FakeTransactor::schedule_heartbeat() {
  server_->run_after(std::chrono::milliseconds(options_.heartbeat_interval_ms), [this] {
    send_heartbeat();
    // Each run arms the next one, after its own heartbeat has been sent.
    schedule_heartbeat();
  });
}

size_t FakeTransactor::live_streams() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& w : live_) {
    auto c = w.lock();
    n += c && !c->ended();
  }
  return n;
}

void FakeTransactor::set_storage(std::optional<store::StorageConnection> storage) {
  std::lock_guard lock(mu_);
  options_.storage = std::move(storage);
}

std::expected<void, std::string> FakeTransactor::publish_fs(const std::filesystem::path& store_root) const {
  // Root names become file names: a database name must not lead out of the
  // roots directory or be cut short.
  if (options_.database.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) {
    return std::unexpected("database name cannot be a file name: " + options_.database);
  }
  // snapshot_spec() holds mu_ just for the copy, so commits can go on during the build and are not
  // part of it.
  SnapshotObjects objects = build_snapshot(snapshot_spec());
  std::error_code ec;
  std::filesystem::create_directories(store_root, ec);
  if (ec) return std::unexpected("cannot create " + store_root.string() + ": " + ec.message());
  FilesystemStoreWriter(store_root).put(objects);
  return {};
}

std::expected<void, std::string> FakeTransactor::publish_pg(const std::string& conninfo) const {
  SnapshotObjects objects = build_snapshot(snapshot_spec());
  // libpq wants PQfinish even after a failed connect, so the handle is owned before its status is
  // checked.
  std::unique_ptr<PGconn, decltype(&PQfinish)> conn(PQconnectdb(conninfo.c_str()), &PQfinish);
  if (PQstatus(conn.get()) != CONNECTION_OK) {
    return std::unexpected(std::string("cannot connect to PostgreSQL: ") + PQerrorMessage(conn.get()));
  }
  // Notices ("relation already exists, skipping") are not for the test log.
  PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);
  auto run = [&](const char* sql, const std::vector<std::string_view>& params) -> std::expected<void, std::string> {
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    for (std::string_view p : params) {
      values.push_back(p.data());
      lengths.push_back(static_cast<int>(p.size()));
      // Format 1 marks a parameter as binary, so the server goes by the length and the views need
      // no terminating NUL.
      formats.push_back(1);
    }
    std::unique_ptr<PGresult, decltype(&PQclear)> res(
        PQexecParams(conn.get(), sql, static_cast<int>(params.size()), nullptr, values.data(), lengths.data(),
                     formats.data(), 0),
        &PQclear);
    auto st = PQresultStatus(res.get());
    if (st != PGRES_COMMAND_OK && st != PGRES_TUPLES_OK) {
      return std::unexpected(std::string("PostgreSQL: ") + PQerrorMessage(conn.get()));
    }
    return {};
  };
  // Texts travel as binary parameters of type text, bytes as bytea; nothing
  // is spliced into the statements.
  for (const char* sql : {"CREATE TABLE IF NOT EXISTS velmor_roots (name text, data bytea)",
                          "CREATE TABLE IF NOT EXISTS velmor_blobs (id text, data bytea)", "BEGIN"}) {
    if (auto r = run(sql, {}); !r) return r;
  }
  // A blob whose id is already stored is left as it is, so repeated publishing adds just the new
  // ones.
  for (const auto& [id, bytes] : objects.blobs) {
    std::string name = id.str();
    if (auto r = run("INSERT INTO velmor_blobs (id, data) SELECT $1::text, $2::bytea "
                     "WHERE NOT EXISTS (SELECT 1 FROM velmor_blobs WHERE id = $1::text)",
                     {name, bytes});
        !r) {
      return r;
    }
  }
  // The table has no unique key to upsert on, so the old row is deleted first. Publishing twice
  // leaves one row per name.
  for (const auto& [name, bytes] : objects.roots) {
    if (auto r = run("DELETE FROM velmor_roots WHERE name = $1::text", {name}); !r) return r;
    if (auto r = run("INSERT INTO velmor_roots (name, data) VALUES ($1::text, $2::bytea)", {name, bytes}); !r) {
      return r;
    }
  }
  return run("COMMIT", {});
}

}  // namespace velmor::testing::link
