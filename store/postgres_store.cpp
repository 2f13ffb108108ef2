#include "store/postgres_store.h"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <asio/use_awaitable.hpp>

#include "runtime/async_runtime.h"
#include "runtime/async_semaphore.h"
#include "store/postgres_roots.h"
#include "store/postgres_settings.h"

namespace velmor::store {
namespace postgres_store {
namespace {

constexpr const char* kSelectRoot = "SELECT data FROM velmor_roots WHERE name = $1";
constexpr const char* kSelectBlob = "SELECT data FROM velmor_blobs WHERE id = $1";
constexpr Oid kTextOid = 25;
constexpr Oid kByteaOid = 17;
constexpr int kBinaryFormat = 1;

constexpr std::string_view kCreateFailed = "Error occurred while creating a new object: ";

StoreError pool_error(std::string description) {
  return StoreError::PostgresPool{std::string(kCreateFailed) + std::move(description)};
}

struct ConnCloser {
  void operator()(PGconn* c) const { PQfinish(c); }
};
struct ResultClearer {
  void operator()(PGresult* r) const { PQclear(r); }
};

std::string client_message(PGconn* conn, const ConnectSettings& settings) {
  return redact(single_line(PQerrorMessage(conn)), settings.secrets);
}

// ---- TLS checks while a connection is made ----

// The server certificate of a finished handshake: it must have verified
// against our roots (libpq verifies only when it found its root file, so
// the outcome is checked here in every mode) and, except under verify-ca,
// name the host. libpq itself checks the name only under verify-full.
std::optional<std::string> check_server_certificate(PGconn* conn, SslMode mode) {
  auto* ssl = static_cast<SSL*>(PQsslStruct(conn, "OpenSSL"));
  if (!ssl) return "the TLS session cannot be inspected";
  X509* cert = SSL_get0_peer_certificate(ssl);
  if (!cert) return "the server presented no certificate";
  long verified = SSL_get_verify_result(ssl);
  if (verified != X509_V_OK) {
    return std::string("server certificate verification failed: ") + X509_verify_cert_error_string(verified);
  }
  if (mode == SslMode::VerifyCa) return std::nullopt;
  const char* host = PQhost(conn);
  if (!host || !*host) return "there is no host name to check the server certificate against";
  unsigned char addr[sizeof(in6_addr)];
  bool is_ip = inet_pton(AF_INET, host, addr) == 1 || inet_pton(AF_INET6, host, addr) == 1;
  int matched = is_ip ? X509_check_ip_asc(cert, host, 0)
                      : X509_check_host(cert, host, std::strlen(host), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS, nullptr);
  if (matched != 1) return "server certificate does not match host name \"" + std::string(host) + "\"";
  return std::nullopt;
}

// Watches a connection being made, between the steps of PQconnectPoll.
// Under "prefer" (and "allow") libpq answers a failed TLS handshake by
// connecting again without TLS; once the server has agreed to TLS, that
// must instead end the attempt. (libpq's "prefer" also logs in again
// without TLS after the server refused a login over TLS, within one step;
// connect_blocking therefore never lets libpq run "prefer" itself.) A
// server that declines TLS outright is still used in plaintext, as those
// modes intend. Every finished handshake has its certificate checked
// before the startup message is sent over it.
//
// The server's one-byte answer to the TLS request is peeked at before libpq
// reads it: libpq may read it, fail the handshake and start over without
// TLS within one step, so the handshake alone may never be seen.
class TlsWatch {
 public:
  explicit TlsWatch(SslMode mode) : mode_(mode) {}

  // Before a step, with the socket readable.
  void before_step(PGconn* conn) {
    if (PQstatus(conn) != CONNECTION_SSL_STARTUP || PQsslInUse(conn) || PQsslStruct(conn, "OpenSSL")) return;
    char answer = 0;
    ssize_t n;
    do n = ::recv(PQsocket(conn), &answer, 1, MSG_PEEK | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    if (n == 1 && answer == 'S') {
      state_ = State::Agreed;
      agreed_ = true;
    }
    if (n == 1 && answer == 'N') declined_ = true;
  }

  // Whether a server of this attempt agreed to TLS, and whether one
  // declined it.
  bool agreed() const noexcept { return agreed_; }
  bool declined() const noexcept { return declined_; }
  // Whether a TLS session of this attempt passed the certificate check.
  bool checked() const noexcept { return checked_; }

  // After a step.
  std::optional<std::string> after_step(PGconn* conn, const ConnectSettings& settings) {
    ConnStatusType status = PQstatus(conn);
    if (status == CONNECTION_BAD) return std::nullopt;  // the failure speaks for itself
    if (PQsslInUse(conn)) {
      if (status == CONNECTION_SSL_STARTUP) {
        state_ = State::Agreed;  // handshaking
        agreed_ = true;
      } else if (state_ != State::Checked) {
        if (auto bad = check_server_certificate(conn, mode_)) return bad;
        state_ = State::Checked;
        checked_ = true;
      }
      return std::nullopt;
    }
    bool may_fall_back = mode_ == SslMode::Prefer || mode_ == SslMode::Allow;
    if (state_ == State::Agreed && may_fall_back) {
      return client_message(conn, settings) + " (the TLS handshake failed; not continuing without TLS)";
    }
    // No TLS on this attempt, or a session that ended after its check (the
    // verified server refused it, or libpq moved on to the next host).
    state_ = State::None;
    return std::nullopt;
  }

 private:
  enum class State { None, Agreed, Checked };
  SslMode mode_;
  State state_ = State::None;
  bool agreed_ = false;
  bool declined_ = false;
  bool checked_ = false;
};

// Waits until the socket can be read or written; false when the deadline
// passed first.
bool wait_socket(PGconn* conn, bool for_read, std::optional<std::chrono::steady_clock::time_point> deadline) {
  pollfd p{PQsocket(conn), static_cast<short>(for_read ? POLLIN : POLLOUT), 0};
  for (;;) {
    int timeout_ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      timeout_ms = static_cast<int>(std::min<int64_t>(left.count(), INT_MAX));
    }
    int n = ::poll(&p, 1, timeout_ms);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let libpq meet the error on the socket
  }
}

// One connection attempt over `conninfo`, watched by `watch`. Blocking.
std::expected<PGconn*, std::string> attempt_blocking(const ConnectSettings& settings, const std::string& conninfo,
                                                     TlsWatch& watch) {
  std::unique_ptr<PGconn, ConnCloser> conn(PQconnectStart(conninfo.c_str()));
  if (!conn) return std::unexpected("out of memory");
  // libpq would print the server's notices and warnings on stderr; the
  // store emits nothing.
  PQsetNoticeProcessor(conn.get(), [](void*, const char*) {}, nullptr);
  if (PQstatus(conn.get()) == CONNECTION_BAD) return std::unexpected(client_message(conn.get(), settings));
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (settings.connect_timeout) deadline = std::chrono::steady_clock::now() + *settings.connect_timeout;
  PostgresPollingStatusType step = PGRES_POLLING_WRITING;
  for (;;) {
    if (auto refused = watch.after_step(conn.get(), settings)) return std::unexpected(redact(*refused, settings.secrets));
    if (step == PGRES_POLLING_OK) return conn.release();
    if (step == PGRES_POLLING_FAILED) return std::unexpected(client_message(conn.get(), settings));
    if (!wait_socket(conn.get(), step == PGRES_POLLING_READING, deadline)) return std::unexpected("timeout expired");
    watch.before_step(conn.get());
    step = PQconnectPoll(conn.get());
  }
}

// Makes one connection: connect, TLS as the mode asks, log in. Blocking.
//
// "prefer" is run as "require" first: libpq's own "prefer" connects again
// without TLS, and sends the login again, when the server refuses a login
// made over TLS. Only when that attempt failed because the server declined
// TLS, and no server of it agreed to TLS, is the connection made again
// without TLS. (A later option overrides an earlier one in libpq's string.)
std::expected<PGconn*, std::string> connect_blocking(const ConnectSettings& settings) {
  if (settings.ssl_mode != SslMode::Prefer) {
    TlsWatch watch(settings.ssl_mode);
    return attempt_blocking(settings, settings.conninfo, watch);
  }
  TlsWatch tls_watch(SslMode::Prefer);
  auto over_tls = attempt_blocking(settings, settings.conninfo + " sslmode='require'", tls_watch);
  if (over_tls) return over_tls;
  if (tls_watch.agreed()) {
    std::string why = tls_watch.checked() ? " (the server refused the login over TLS; not retrying without TLS)"
                                          : " (the TLS handshake failed; not continuing without TLS)";
    if (over_tls.error().find("not continuing without TLS") != std::string::npos) why.clear();
    return std::unexpected(over_tls.error() + why);
  }
  if (!tls_watch.declined()) return over_tls;
  TlsWatch plain_watch(SslMode::Disable);
  return attempt_blocking(settings, settings.conninfo + " sslmode='disable'", plain_watch);
}

// Whether an idle connection is still open, without running a statement:
// libpq's status, then a look at the socket. The server's goodbye (an error
// message and the end of the stream) or a reset shows as readable or
// hung-up; libpq takes in what is there and notices the end.
bool still_open(PGconn* conn) {
  if (PQstatus(conn) != CONNECTION_OK) return false;
  pollfd p{PQsocket(conn), POLLIN | POLLRDHUP, 0};
  if (p.fd < 0) return false;
  int n;
  do n = ::poll(&p, 1, 0);
  while (n < 0 && errno == EINTR);
  if (n <= 0) return n == 0;
  if (p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) return false;
  return PQconsumeInput(conn) == 1 && PQstatus(conn) == CONNECTION_OK;
}

}  // namespace

// The shared state of a pool: its settings, its slots and its idle
// connections. Shared by the Pool and by every connection it lent out.
class PoolState : public std::enable_shared_from_this<PoolState> {
 public:
  PoolState(ConnectSettings settings, size_t max_size)
      : settings_(std::move(settings)),
        max_size_(max_size),
        slots_(max_size) {}
  ~PoolState() {
    for (PGconn* c : idle_) close_later(c);
  }

  asio::awaitable<std::expected<PooledConnection, StoreError>> get();
  // From ~PooledConnection: keep the connection when it can serve again,
  // then free its slot for the next waiter.
  void give_back(PGconn* conn);
  // From ~Pool: nothing is kept idle from now on.
  void close();

  static StoreResult select(PooledConnection& conn, const char* sql, const std::string& key);

  size_t max_size() const noexcept { return max_size_; }
  size_t size() const noexcept { return open_.load(); }
  size_t idle_count() const {
    std::lock_guard lock(mu_);
    return idle_.size();
  }
  size_t waiting_count() const { return slots_.waiter_count(); }

 private:
  // A slot held before its connection exists; freed unless handed on.
  class SlotPermit {
   public:
    explicit SlotPermit(std::shared_ptr<PoolState> pool) : pool_(std::move(pool)) {}
    SlotPermit(SlotPermit&&) noexcept = default;
    SlotPermit& operator=(SlotPermit&&) = delete;
    ~SlotPermit() { release(); }
    void release() {
      if (pool_) std::exchange(pool_, nullptr)->release_slot();
    }
    void hand_on() { pool_.reset(); }

   private:
    std::shared_ptr<PoolState> pool_;
  };

  void release_slot() { slots_.release(); }
  void close_later(PGconn* conn) {
    open_.fetch_sub(1);
    // Closing sends a goodbye, and a TLS one: not on a worker thread.
    runtime::AsyncRuntime::instance().blocking_pool().submit([conn] { PQfinish(conn); });
  }
  std::optional<PGconn*> take_idle() {
    std::lock_guard lock(mu_);
    if (idle_.empty()) return std::nullopt;
    PGconn* c = idle_.front();
    idle_.pop_front();
    return c;
  }

  const ConnectSettings settings_;
  const size_t max_size_;
  // One permit per free slot. Readers wait in arrival order, a freed slot
  // goes to the first of them, and an abandoned wait takes none with it.
  runtime::AsyncSemaphore slots_;
  std::atomic<size_t> open_{0};
  mutable std::mutex mu_;
  std::deque<PGconn*> idle_;  // guarded by mu_; the front has been idle longest
  bool closed_ = false;       // guarded by mu_
};

asio::awaitable<std::expected<PooledConnection, StoreError>> PoolState::get() {
  std::shared_ptr<PoolState> self = shared_from_this();
  bool granted = co_await slots_.acquire();
  if (!granted) co_return std::unexpected(pool_error("the wait for a free connection was abandoned"));
  SlotPermit slot(self);
  while (std::optional<PGconn*> idle = take_idle()) {
    if (still_open(*idle)) {
      slot.hand_on();
      co_return PooledConnection(self, *idle);
    }
    close_later(*idle);
  }
  // The job owns the slot: when this wait is abandoned the connection is
  // still made, and kept idle for the next reader.
  // Jobs are named before the co_await: g++ 12 mishandles the lifetime of
  // a lambda temporary with init-captures inside a co_await expression.
  auto make = [self, permit = std::move(slot)]() mutable -> std::expected<PooledConnection, StoreError> {
    auto conn = connect_blocking(self->settings_);
    if (!conn) {
      permit.release();
      return std::unexpected(pool_error(std::move(conn.error())));
    }
    self->open_.fetch_add(1);
    permit.hand_on();
    return PooledConnection(self, *conn);
  };
  auto made = co_await runtime::run_blocking(std::move(make));
  if (!made) co_return std::unexpected(pool_error(std::move(made.error().description)));
  co_return std::move(*made);
}

void PoolState::give_back(PGconn* conn) {
  bool reusable = PQstatus(conn) == CONNECTION_OK && PQtransactionStatus(conn) == PQTRANS_IDLE;
  {
    std::lock_guard lock(mu_);
    if (reusable && !closed_) {
      idle_.push_back(conn);
      conn = nullptr;
    }
  }
  if (conn) close_later(conn);
  release_slot();
}

void PoolState::close() {
  std::deque<PGconn*> idle;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
  for (PGconn* c : idle) close_later(c);
}

StoreResult PoolState::select(PooledConnection& conn, const char* sql, const std::string& key) {
  const ConnectSettings& settings = conn.pool_->settings_;
  auto failed = [&](std::string text) { return std::unexpected(StoreError(StoreError::Postgres{redact(std::move(text), settings.secrets)})); };
  if (key.size() > static_cast<size_t>(INT_MAX)) return failed("the query parameter is too long");
  // A text parameter in binary form: its bytes and length exactly, with no
  // terminator to cut it short.
  const Oid types[1] = {kTextOid};
  const char* values[1] = {key.data()};
  const int lengths[1] = {static_cast<int>(key.size())};
  const int formats[1] = {kBinaryFormat};
  std::unique_ptr<PGresult, ResultClearer> res(
      PQexecParams(conn.get(), sql, 1, types, values, lengths, formats, kBinaryFormat));
  if (!res) return failed(single_line(PQerrorMessage(conn.get())));
  if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) {
    const char* primary = PQresultErrorField(res.get(), PG_DIAG_MESSAGE_PRIMARY);
    const char* severity = PQresultErrorField(res.get(), PG_DIAG_SEVERITY);
    if (primary && severity) return failed(std::string("db error: ") + severity + ": " + primary);
    return failed(single_line(PQresultErrorMessage(res.get())));
  }
  int rows = PQntuples(res.get());
  if (rows == 0) return std::nullopt;
  if (rows > 1) return failed("query returned an unexpected number of rows");
  if (PQnfields(res.get()) < 1) return failed("the query returned no column");
  Oid type = PQftype(res.get(), 0);
  if (type != kByteaOid) {
    return failed("error deserializing column 0: a value of type oid " + std::to_string(type) +
                  " cannot be read as bytea");
  }
  if (PQgetisnull(res.get(), 0, 0)) return failed("error deserializing column 0: unexpected NULL value");
  return SharedBytes(PQgetvalue(res.get(), 0, 0), static_cast<size_t>(PQgetlength(res.get(), 0, 0)));
}

// ---- PooledConnection ----

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(std::exchange(other.conn_, nullptr)) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& other) noexcept {
  if (this != &other) {
    PooledConnection old(std::move(*this));
    pool_ = std::move(other.pool_);
    conn_ = std::exchange(other.conn_, nullptr);
  }
  return *this;
}

PooledConnection::~PooledConnection() {
  if (conn_) pool_->give_back(std::exchange(conn_, nullptr));
}

// ---- Pool ----

Pool::~Pool() { state_->close(); }

asio::awaitable<std::expected<PooledConnection, StoreError>> Pool::get() { return state_->get(); }

size_t Pool::max_size() const noexcept { return state_->max_size(); }
size_t Pool::size() const noexcept { return state_->size(); }
size_t Pool::idle_count() const { return state_->idle_count(); }
size_t Pool::waiting_count() const { return state_->waiting_count(); }

std::expected<std::shared_ptr<Pool>, StoreError> build_pool(std::string_view connection_string) {
  // libpq initialises OpenSSL on its own; doing it here first makes the
  // root loading below independent of that.
  OPENSSL_init_ssl(0, nullptr);
  auto roots = load_trusted_roots();
  if (!roots) return std::unexpected(std::move(roots.error()));
  auto files = pin_files(*roots);
  if (!files) return std::unexpected(std::move(files.error()));
  std::optional<std::string> user;
  if (const char* u = std::getenv("USER")) user = u;
  auto settings = parse_settings(connection_string, user, *files);
  if (!settings) return std::unexpected(std::move(settings.error()));
  size_t max_size = std::max<size_t>(1, 2 * static_cast<size_t>(std::thread::hardware_concurrency()));
  return std::make_shared<Pool>(std::make_shared<PoolState>(std::move(*settings), max_size));
}

}  // namespace postgres_store

// ---- PostgresStore ----

asio::awaitable<std::expected<std::shared_ptr<PostgresStore>, StoreError>> PostgresStore::connect(
    std::string connection_string) {
  auto pool = postgres_store::build_pool(connection_string);
  if (!pool) co_return std::unexpected(std::move(pool.error()));
  auto store = std::make_shared<PostgresStore>(std::move(*pool));
  auto first = co_await store->connection();
  if (!first) co_return std::unexpected(std::move(first.error()));
  co_return store;
}

asio::awaitable<std::expected<postgres_store::PooledConnection, StoreError>> PostgresStore::connection() {
  return pool_->get();
}

asio::awaitable<StoreResult> PostgresStore::select_data(const char* sql, std::string_view key) {
  auto got = co_await connection();
  if (!got) co_return std::unexpected(std::move(got.error()));
  // The job owns the connection: a reader that goes away while the query
  // runs leaves it with the job, which hands it back only after the query
  // has ended.
  // Named first, as in PoolState::get.
  auto query = [conn = std::move(*got), sql, param = std::string(key)]() mutable -> StoreResult {
    StoreResult result = postgres_store::PoolState::select(conn, sql, param);
    postgres_store::PooledConnection release = std::move(conn);
    return result;
  };
  auto done = co_await runtime::run_blocking(std::move(query));
  if (!done) co_return std::unexpected(StoreError(StoreError::BlockingTask{std::move(done.error().description)}));
  co_return std::move(*done);
}

asio::awaitable<StoreResult> PostgresStore::read_root(std::string_view name) {
  co_return co_await select_data(postgres_store::kSelectRoot, name);
}

asio::awaitable<StoreResult> PostgresStore::get_root(std::string_view name) { return read_root(name); }

asio::awaitable<StoreResult> PostgresStore::get_blob(const BlobId& id) {
  StoreResult got = co_await select_data(postgres_store::kSelectBlob, id.view());
  if (!got || !*got) co_return got;
  // Checked after the connection went back to the pool.
  if (blob_id_of((*got)->span()) != id) co_return std::unexpected(StoreError(StoreError::DigestMismatch{id}));
  co_return got;
}

}  // namespace velmor::store
