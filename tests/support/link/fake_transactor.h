// FakeTransactor: a transactor for tests, serving velmor.v1.Transactor and
// velmor.v1.Catalog (and, when asked, PeerServer/Transact) on 127.0.0.1 over
// a FakeServer, with a real transaction log (TxLog). Its replies are encoded
// with the protoc-generated classes of velmor.proto, independent of the
// product's decoders.
//
//   Transact        decodes tx_data with the wire codec, commits it and
//                   answers basis_before, basis_t, tx_instant, tempids (a
//                   wire Edn map of tempid text to entity id) and tx_data
//                   (the datoms); live subscriptions get the report.
//                   A failure of the forms answers INVALID_ARGUMENT.
//   Sync            answers the current basis.
//   Subscribe       a Handshake (basis, schema section, heartbeat interval),
//                   every report after the requested basis, then each new
//                   report as it commits; heartbeats every interval when
//                   `send_heartbeats` is set. The stream stays open until
//                   drop_streams() or the server stops.
//   GetStorageInfo  answers `storage` as configured (absent: a response
//                   without the storage field).
// With `token` set, every call whose `authorization` metadata is not
// "Bearer <token>" fails with UNAUTHENTICATED before anything else.
// Scripts pushed on server() take priority over all of this, per call.
//
// Thread safety: every method may be called from any thread.
//
// ---- The standalone executable: velmor_fake_transactor ----
//
// Prints "<port>" as the first line of stdout once it listens (127.0.0.1
// only), then reads commands from stdin, one per line, answering each with
// one line "ok ..." or "error <text>". It exits on "quit" or end of input,
// and when the thread that started it ends (parent-death signal). Bad
// options exit with status 2 and a usage text on stderr, which carries
// nothing else (gRPC's own logging is off).
//
// Options:
//   --schema FILE          attribute definitions as EDN (see TxLog); default
//                          the demo schema (demo_schema())
//   --database NAME        database name of published snapshots (default "test")
//   --token TOKEN          require "Bearer TOKEN" on every call
//   --tls-cert FILE --tls-key FILE   serve TLS with this PEM pair
//   --heartbeat-ms N       heartbeat interval announced in the handshake
//   --send-heartbeats      also send a Heartbeat item every interval
//   --publish-fs DIR       storage info names the filesystem data_dir DIR;
//                          "publish" writes the snapshot into DIR/store
//   --publish-pg CONNSTR   storage info names this PostgreSQL connection
//                          string; "publish" writes the snapshot there
//   --storage KIND         storage info: none (no storage field, the default
//                          without --publish-*), empty (a storage without
//                          backend), memory, turso, s3
//   --peer-server          also serve velmor.v1.PeerServer from the log:
//                          Transact commits, Query, Pull, Datoms and
//                          DbStats read the current database value
//                          (serve_reads_from_log, reads/log_reads.h)
//   --tx EDN               commit these forms before listening (repeatable)
//   --publish-at-start     publish once before listening
// Commands:
//   transact EDN           commit forms; "ok <t>"
//   publish                publish to every configured target; "ok <basis_t>"
//   basis                  "ok <basis_t>"
//   drop-streams [CODE MSG] end live subscriptions (OK, or that status)
//   fail-transact N CODE MSG  the next N Transact calls fail with the status
//   refuse-subscribe N CODE MSG  the next N Subscribe calls fail with it
//   fail METHOD N CODE MSG the next N calls of METHOD fail with the status
//   stall METHOD           the next call of METHOD never answers
//   (METHOD: Subscribe, Sync, Transact, GetStorageInfo, Query, Pull,
//   Datoms, DbStats, PeerTransact, or a full path "/velmor.v1.X/Y"; CODE: a
//   name such as UNAVAILABLE or a number)
//   heartbeat              send one Heartbeat item to every live stream
//   calls METHOD           "ok <count>" of recorded calls of METHOD
//   quit                   stop and exit 0
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/edn.h"
#include "store/storage_connection.h"
#include "tests/support/grpc/fake_server.h"
#include "tests/support/link/tx_log.h"

namespace velmor::testing::link {

struct FakeTransactorOptions {
  std::vector<AttributeDef> schema = demo_schema();
  std::string database = "test";  // the name snapshots are published under
  std::optional<std::string> token;
  ServerOptions server;
  uint64_t heartbeat_interval_ms = 0;  // announced in every handshake
  bool send_heartbeats = false;        // and sent at that interval
  // The GetStorageInfo answer; absent: a response without storage.
  std::optional<store::StorageConnection> storage;
  // Serve PeerServer/Transact from the log as well.
  bool serve_peer_server_transact = false;
  TxLogOptions log;
};

// What a committed transaction gave; also what Transact answered.
using TxResult = CommittedTx;

class FakeTransactor {
 public:
  static std::expected<std::unique_ptr<FakeTransactor>, std::string> start(FakeTransactorOptions options = {});
  ~FakeTransactor();

  uint16_t port() const { return server_->port(); }
  std::string endpoint() const { return server_->endpoint(); }
  // Scripts, handlers, gates and the recorded calls.
  FakeServer& server() { return *server_; }

  // Commits forms as Transact would (and sends the report to live
  // streams), without a gRPC call.
  std::expected<TxResult, std::string> transact(const Edn& tx_data);
  std::expected<TxResult, std::string> transact_text(std::string_view edn_text);

  uint64_t basis_t() const;
  // The current database value of the log (a cheap shared copy).
  Db db() const;
  std::vector<CommittedTx> log() const;
  std::string schema_section() const;
  SnapshotSpec snapshot_spec() const;

  // The next n Transact calls fail with this status.
  void fail_next_transacts(int n, grpc::StatusCode code, std::string message);
  // Ends every live subscription stream with this status (OK: a plain end).
  void drop_streams(grpc::StatusCode code = grpc::StatusCode::OK, std::string message = "");
  // Sends one Heartbeat item to every live stream.
  void send_heartbeat();
  // Sends any step to every live stream, in order with the reports: an item
  // with no member (empty_item()), raw or malformed bytes, a second
  // handshake, a pause or a stall (which holds the reports after it).
  void broadcast(Step step);
  size_t live_streams() const;
  void set_storage(std::optional<store::StorageConnection> storage);

  // Writes the snapshot of the log into a filesystem store directory
  // (<store_root>/blobs, <store_root>/roots).
  std::expected<void, std::string> publish_fs(const std::filesystem::path& store_root) const;
  // Writes it into the velmor_roots/velmor_blobs tables of a PostgreSQL
  // database (created when missing), replacing the database's roots.
  std::expected<void, std::string> publish_pg(const std::string& conninfo) const;

  // The token check of every handler: false, with the call failed with
  // UNAUTHENTICATED, when a token is required and the call lacks it.
  bool authorized(const std::shared_ptr<Call>& call) const;

  void stop() { server_->stop(); }

 private:
  FakeTransactor() = default;
  void install_handlers();
  void handle_transact(const std::shared_ptr<Call>& call);
  void handle_subscribe(const std::shared_ptr<Call>& call);
  void schedule_heartbeat();
  // Sends a report to the live streams; called with mu_ held.
  void broadcast_locked(const Step& step);

  FakeTransactorOptions options_;
  std::unique_ptr<FakeServer> server_;
  mutable std::mutex mu_;
  std::optional<TxLog> log_;                    // guarded by mu_
  std::vector<std::weak_ptr<Call>> live_;       // guarded by mu_
  int failing_transacts_ = 0;                   // guarded by mu_
  grpc::StatusCode fail_code_ = grpc::StatusCode::OK;  // guarded by mu_
  std::string fail_message_;                    // guarded by mu_
};

}  // namespace velmor::testing::link
