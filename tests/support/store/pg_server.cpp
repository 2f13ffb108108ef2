/*
 * Runs a private PostgreSQL server as a child process for the tests. Starting one builds a
 * temporary directory, fills it with initdb, replaces the access rules, writes certificates, then
 * launches the server on a free port and creates the test roles through exec. The directory, port
 * and child pid held by PgServer tie the steps together: launch needs the first two set, and stop
 * and the destructor act on whatever has been set so far, so a start that fails halfway still
 * cleans up. One lazily started instance is shared by the whole process.
 */
#include "tests/support/store/pg_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/core/certificate_issuer.h"

namespace velmor::testing {
namespace {

namespace fs = std::filesystem;

// ---- Files, users, processes ----

struct RunAs {
  // While this is false, uid and gid are ignored and the child or file keeps the user of the test
  // process.
  bool switch_user = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

// PostgreSQL refuses to run as root, so a root test process needs another account. For any other
// user the default RunAs comes back, which means no switch.
std::expected<RunAs, std::string> server_user() {
  if (::geteuid() != 0) return RunAs{};
  struct passwd* pw = ::getpwnam("postgres");
  if (!pw) return std::unexpected("running as root, but there is no user \"postgres\" to run the server as");
  return RunAs{true, pw->pw_uid, pw->pw_gid};
}

std::expected<void, std::string> write_file(const fs::path& path, std::string_view text, mode_t mode,
                                            const RunAs& owner) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected("cannot write " + path.string() + ": " + std::strerror(errno));
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // The mode given to open is cut by the umask and ignored for a file that already exists, such as
  // the pg_hba.conf made by initdb; fchmod sets it exactly. Putting "&& ok" last makes the call
  // run even after a failed write, without losing that failure.
  ok = ::fchmod(fd, mode) == 0 && ok;
  if (owner.switch_user) ok = ::fchown(fd, owner.uid, owner.gid) == 0 && ok;
  ::close(fd);
  if (!ok) return std::unexpected("cannot write " + path.string());
  return {};
}

// A file that cannot be opened gives an empty string, so an error text built from the log just
// ends early.
std::string read_text(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Starts `argv` as the server user with a clean environment and its output
// in `log`. Everything the child needs is prepared before the fork, since
// the parent has other threads.
std::expected<pid_t, std::string> spawn(const std::vector<std::string>& args, const fs::path& log, const RunAs& as) {
  // The pointers borrow from args, which outlives the fork; execve copies the strings into the new
  // process image.
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const char* envp[] = {"LC_ALL=C", "LANG=C", "PATH=/usr/bin:/bin", "TZ=UTC", nullptr};
  // Append mode lets initdb, the server and later restarts share one log. The descriptor closes on
  // exec, but the copies that dup2 makes as 1 and 2 stay open.
  int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) return std::unexpected("cannot open " + log.string());
  if (as.switch_user) (void)::fchown(log_fd, as.uid, as.gid);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(log_fd);
    return std::unexpected(std::string("fork failed: ") + std::strerror(errno));
  }
  if (pid == 0) {
    ::dup2(log_fd, 1);
    ::dup2(log_fd, 2);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    if (as.switch_user) {
      // Groups and gid must change before the uid, because after setuid the process no longer has
      // the right to change them.
      if (::setgroups(0, nullptr) != 0 || ::setgid(as.gid) != 0 || ::setuid(as.uid) != 0) ::_exit(126);
    }
    // A test process that dies takes its server along (set after the user
    // change, which clears it).
    ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
    // If the parent died before prctl took effect, no death signal would ever come. The child then
    // already has another parent, so it leaves here.
    if (::getppid() != parent) ::_exit(125);
    ::execve(argv[0], argv.data(), const_cast<char* const*>(envp));
    ::_exit(127);
  }
  ::close(log_fd);
  return pid;
}

// Blocks until the child ends and reaps it, after which the pid must not be used again. A death by
// signal becomes 128 plus the signal number: SIGKILL, 9, gives 137.
std::expected<int, std::string> wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(std::string("waitpid failed: ") + std::strerror(errno));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Binds to port 0, so the kernel picks an unused port, and reads the choice back. The port is free
// again once the socket closes and another process may take it first, which is why start tries
// several times. Returns 0 on failure.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// PostgreSQL applies the first line that matches, so the order matters. velmor_cert over TLS stops
// at the cert line and without TLS at the reject below it; velmor_plain_only without TLS skips its
// hostssl line and reaches the final trust. Moving that last line up would let everyone in.
constexpr std::string_view kHba =
    "local all all trust\n"
    "host all velmor_pw 127.0.0.1/32 scram-sha-256\n"
    "hostssl all velmor_cert 127.0.0.1/32 cert\n"
    "host all velmor_cert 127.0.0.1/32 reject\n"
    "hostssl all velmor_plain_only 127.0.0.1/32 reject\n"
    "host all all 127.0.0.1/32 trust\n";

}  // namespace

fs::path PgServer::bin_dir() { return "/usr/lib/postgresql/15/bin"; }

bool PgServer::available() {
  return ::access((bin_dir() / "initdb").c_str(), X_OK) == 0 && ::access((bin_dir() / "postgres").c_str(), X_OK) == 0;
}

std::expected<std::unique_ptr<PgServer>, std::string> PgServer::start(bool tls) {
  if (!available()) return std::unexpected("the PostgreSQL 15 server binaries are not installed in " + bin_dir().string());
  auto as = server_user();
  if (!as) return std::unexpected(as.error());
  std::unique_ptr<PgServer> server(new PgServer());
  server->tls_ = tls;
  // mkdtemp replaces the X characters in this string in place, so afterwards it holds the real
  // path.
  std::string templ = (fs::temp_directory_path() / "velmor-pgtest-XXXXXX").string();
  if (!::mkdtemp(templ.data())) return std::unexpected(std::string("mkdtemp failed: ") + std::strerror(errno));
  // Set only once the directory exists. From here on each early return destroys the server object,
  // which removes the directory.
  server->dir_ = templ;
  // mkdtemp gives access to the creating user alone, so the server user must own the directory to
  // work in it.
  if (as->switch_user && ::chown(templ.c_str(), as->uid, as->gid) != 0) {
    return std::unexpected(std::string("chown failed: ") + std::strerror(errno));
  }
  fs::path log = server->dir_ / "server.log";
  auto initdb = spawn({(bin_dir() / "initdb").string(), "-D", (server->dir_ / "data").string(), "-A", "trust", "-U",
                       "postgres", "-E", "UTF8", "--locale=C", "-N", "--no-instructions"},
                      log, *as);
  if (!initdb) return std::unexpected(initdb.error());
  auto code = wait_exit(*initdb);
  if (!code || *code != 0) return std::unexpected("initdb failed: " + read_text(log));
  if (auto w = write_file(server->dir_ / "data" / "pg_hba.conf", kHba, 0600, *as); !w) return std::unexpected(w.error());

  // Two unrelated CAs; the server and client certificates come from the
  // first.
  IssuedCertificate ca = issue_certificate("velmor test CA", nullptr);
  IssuedCertificate other = issue_certificate("velmor other CA", nullptr);
  IssuedCertificate server_cert = issue_certificate("localhost", &ca, "DNS:localhost,IP:127.0.0.1", "serverAuth");
  // The cert rule compares the certificate's common name with the role logging in, hence the name
  // kCertUser.
  IssuedCertificate client = issue_certificate(std::string(kCertUser).c_str(), &ca, nullptr, "clientAuth");
  // A default RunAs leaves the client-side files with the test process, which reads them; libpq
  // rejects a private key that others can read, hence 0600 for it.
  RunAs me;
  fs::path data = server->dir_ / "data";
  // In the configuration file rather than on the command line, so that a
  // test can switch TLS off with ALTER SYSTEM.
  if (tls) {
    // Appending keeps the owner that initdb gave the file, and the last setting of a name in it
    // wins.
    std::ofstream(data / "postgresql.conf", std::ios::app)
        << "\nssl = on\nssl_cert_file = 'server.crt'\nssl_key_file = 'server.key'\nssl_ca_file = 'root.crt'\n";
  }
  // All seven writes run while the list is built; the loop then reports the first that failed.
  for (auto w : {write_file(server->ca_file(), ca.cert_pem(), 0644, me),
                 write_file(server->other_ca_file(), other.cert_pem(), 0644, me),
                 write_file(server->client_cert_file(), client.cert_pem(), 0644, me),
                 write_file(server->client_key_file(), client.key_pem(), 0600, me),
                 write_file(data / "server.crt", server_cert.cert_pem(), 0644, *as),
                 write_file(data / "server.key", server_cert.key_pem(), 0600, *as),
                 write_file(data / "root.crt", ca.cert_pem(), 0644, *as)}) {
    if (!w) return std::unexpected(w.error());
  }

  std::string last_error;
  // Each attempt takes a new port, since the last may have been taken meanwhile. A failed launch
  // leaves no child running, and port 0 after the loop means that all attempts failed.
  for (int attempt = 0; attempt < 5; ++attempt) {
    server->port_ = free_port();
    auto launched = server->launch();
    if (launched) break;
    last_error = launched.error();
    server->port_ = 0;
  }
  if (server->port_ == 0) return std::unexpected(last_error);

  // Several statements in one string work because exec without parameters goes through PQexec.
  std::string role_sql = "CREATE ROLE " + std::string(kPasswordUser) + " LOGIN PASSWORD '" +
                         std::string(kPasswordUserSecret) + "'; CREATE ROLE " + std::string(kCertUser) + " LOGIN; CREATE ROLE " +
                         std::string(kPlaintextOnlyUser) + " LOGIN";
  if (auto r = server->exec("postgres", role_sql); !r) return std::unexpected(r.error());
  return server;
}

// Needs dir_ and port_ set and no server running. It returns only when the server accepts
// connections, has exited, or a minute has passed.
std::expected<void, std::string> PgServer::launch() {
  auto as = server_user();
  if (!as) return std::unexpected(as.error());
  fs::path data = dir_ / "data";
  std::vector<std::string> args = {(bin_dir() / "postgres").string(),
                                   "-D", data.string(),
                                   "-p", std::to_string(port_),
                                   "-k", dir_.string(),
                                   "-c", "listen_addresses=127.0.0.1",
                                   "-c", "max_connections=300",
                                   "-c", "fsync=off",
                                   "-c", "synchronous_commit=off",
                                   "-c", "full_page_writes=off",
                                   "-c", "shared_buffers=16MB"};
  fs::path log = dir_ / "server.log";
  auto pid = spawn(args, log, *as);
  if (!pid) return std::unexpected(pid.error());
  pid_ = *pid;
  std::string ping = "host=" + dir_.string() + " port=" + std::to_string(port_) + " dbname=postgres user=postgres";
  auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < give_up) {
    // PQping needs no valid login; it only tells whether the server accepts connections yet.
    if (PQping(ping.c_str()) == PQPING_OK) return {};
    int status = 0;
    // WNOHANG returns 0 while the child runs. A match means it has ended and been reaped, so pid_
    // is cleared to keep stop from signalling a pid that may be reused.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return std::unexpected("the server exited at start: " + read_text(log));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  (void)stop();
  return std::unexpected("the server did not accept connections within a minute: " + read_text(log));
}

std::expected<void, std::string> PgServer::stop() {
  // Makes a second stop, or the destructor after a stop, do nothing.
  if (pid_ < 0) return {};
  ::kill(pid_, SIGINT);  // fast shutdown: clients are disconnected
  auto code = wait_exit(pid_);
  pid_ = -1;
  // Only a failed wait is an error; the server's own exit status is not looked at.
  if (!code) return std::unexpected(code.error());
  return {};
}

std::expected<void, std::string> PgServer::restart() {
  if (auto s = stop(); !s) return s;
  return launch();
}

PgServer::~PgServer() {
  (void)stop();
  // With an error code remove_all reports failures there instead of throwing out of the
  // destructor. The server is stopped first, so it no longer writes into the directory.
  std::error_code ec;
  if (!dir_.empty()) fs::remove_all(dir_, ec);
}

std::string PgServer::conninfo(std::string_view dbname, std::string_view extra) const {
  std::string out = "host=127.0.0.1 port=" + std::to_string(port_) + " dbname=" + std::string(dbname) + " user=postgres";
  // libpq takes the last value of a repeated keyword, so an extra of "user=velmor_pw" replaces the
  // postgres user above.
  if (!extra.empty()) out += " " + std::string(extra);
  return out;
}

std::string PgServer::socket_conninfo(std::string_view dbname) const {
  // libpq takes a host that begins with a slash as the directory of a Unix socket.
  return "host=" + dir_.string() + " port=" + std::to_string(port_) + " dbname=" + std::string(dbname) +
         " user=postgres";
}

// Opens and closes a connection for each call, so session settings, temporary tables and open
// transactions do not carry over to the next.
std::expected<PgServer::Rows, std::string> PgServer::exec(std::string_view dbname, std::string_view sql,
                                                          const std::vector<Param>& params) const {
  const char* keys[] = {"host", "port", "dbname", "user", nullptr};
  std::string port = std::to_string(port_), db(dbname), host = dir_.string();
  const char* values[] = {host.c_str(), port.c_str(), db.c_str(), "postgres", nullptr};
  PGconn* conn = PQconnectdbParams(keys, values, 0);
  if (PQstatus(conn) != CONNECTION_OK) {
    std::string err = PQerrorMessage(conn);
    PQfinish(conn);
    return std::unexpected("cannot connect: " + err);
  }
  std::vector<Oid> types;
  std::vector<const char*> vals;
  std::vector<int> lengths, formats;
  for (const Param& p : params) {
    types.push_back(p.bytea ? 17 : 25);
    // An empty string still gives a non-null pointer with length 0, which keeps it apart from
    // NULL. The pointers borrow from params until the call is done.
    vals.push_back(p.value ? p.value->data() : nullptr);
    lengths.push_back(p.value ? static_cast<int>(p.value->size()) : 0);
    // Format 1 is binary: the server goes by the length, so values with zero bytes arrive whole.
    formats.push_back(1);
  }
  std::string text(sql);
  // PQexec accepts several statements separated by semicolons, PQexecParams just one. Both return
  // values as text here, so a bytea column comes back in its escaped text form.
  PGresult* res = params.empty()
                      ? PQexec(conn, text.c_str())
                      : PQexecParams(conn, text.c_str(), static_cast<int>(params.size()), types.data(), vals.data(),
                                     lengths.data(), formats.data(), 0);
  ExecStatusType status = PQresultStatus(res);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    // The message belongs to the result, so it is copied before PQclear.
    std::string err = PQresultErrorMessage(res);
    PQclear(res);
    PQfinish(conn);
    return std::unexpected(err);
  }
  Rows rows;
  for (int r = 0; r < PQntuples(res); ++r) {
    auto& row = rows.emplace_back();
    for (int c = 0; c < PQnfields(res); ++c) {
      if (PQgetisnull(res, r, c)) {
        row.emplace_back();
      } else {
        row.emplace_back(std::string(PQgetvalue(res, r, c), static_cast<size_t>(PQgetlength(res, r, c))));
      }
    }
  }
  PQclear(res);
  PQfinish(conn);
  return rows;
}

std::expected<void, std::string> PgServer::create_store_database(std::string_view name) const {
  // CREATE DATABASE cannot run in a transaction block, and several statements in one PQexec form
  // one, so it gets its own call. The name is unquoted here and folded to lower case, but used
  // unchanged to connect below: pass a plain lower-case identifier.
  if (auto r = exec("postgres", "CREATE DATABASE " + std::string(name)); !r) return std::unexpected(r.error());
  auto r = exec(name,
                "CREATE TABLE velmor_roots (name text, data bytea);"
                "CREATE TABLE velmor_blobs (id text, data bytea)");
  if (!r) return std::unexpected(r.error());
  return {};
}

namespace {

// The first call starts the server with TLS. A failure is kept as well, so later calls return the
// same error without trying again.
std::expected<std::unique_ptr<PgServer>, std::string>& shared_server_slot() {
  // Destroyed at exit, which stops the server and removes its directory.
  static std::expected<std::unique_ptr<PgServer>, std::string> server = PgServer::start(true);
  return server;
}

}  // namespace

PgServer* shared_pg_server(std::string* why) {
  auto& server = shared_server_slot();
  // Test binaries leave through quick_exit, which runs no static
  // destructors; stop the server and remove its directory there too.
  static const bool stop_registered = [] {
    // Registered once, through the static initialiser. Resetting the pointer runs the PgServer
    // destructor; after a failed start the slot holds an error and nothing happens.
    std::at_quick_exit([] {
      if (auto& s = shared_server_slot()) s->reset();
    });
    return true;
  }();
  (void)stop_registered;
  if (!server) {
    if (why) *why = server.error();
    return nullptr;
  }
  // The slot keeps ownership; callers must not delete the pointer.
  return server->get();
}

}  // namespace velmor::testing
