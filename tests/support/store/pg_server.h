// A real PostgreSQL 15 server for tests, started from the binaries in
// /usr/lib/postgresql/15/bin on a free port of 127.0.0.1, in a temporary
// data directory that is removed when the server is destroyed. When the
// tests run as root, the server runs as the user "postgres".
//
// The server listens on 127.0.0.1 only, and on a Unix socket in its
// directory that the harness itself uses. Its access rules:
//
//   local, any user            trust
//   velmor_pw over TCP         password (scram-sha-256), kPasswordUserSecret
//   velmor_cert over TCP       TLS with a client certificate only
//   velmor_plain_only over TCP rejected with TLS, trust without it
//   anyone else over TCP       trust, with or without TLS
//
// With TLS it serves a certificate for 127.0.0.1 and localhost signed by a
// test CA made at start (ca_file()); other_ca_file() is an unrelated CA for
// tests that must fail verification; client_cert_file()/client_key_file()
// are a certificate of that CA for velmor_cert.
//
// shared_pg_server() gives one server per test process, started on first
// use (a process that runs no PostgreSQL test starts none) and stopped at
// exit. A PgServer is used from the test's thread only.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/core/scoped_env.h"

namespace velmor::testing {

inline constexpr std::string_view kPasswordUser = "velmor_pw";
inline constexpr std::string_view kPasswordUserSecret = "pw-Secret-7731";
inline constexpr std::string_view kCertUser = "velmor_cert";
// Refused over TLS, let in without it: a server that turns a login down
// after the TLS session was made.
inline constexpr std::string_view kPlaintextOnlyUser = "velmor_plain_only";

class PgServer {
 public:
  // Where the server binaries are expected.
  static std::filesystem::path bin_dir();
  // Whether initdb and postgres are installed.
  static bool available();

  static std::expected<std::unique_ptr<PgServer>, std::string> start(bool tls);
  ~PgServer();
  PgServer(const PgServer&) = delete;
  PgServer& operator=(const PgServer&) = delete;

  uint16_t port() const { return port_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path ca_file() const { return dir_ / "ca.crt"; }
  std::filesystem::path other_ca_file() const { return dir_ / "other-ca.crt"; }
  std::filesystem::path client_cert_file() const { return dir_ / "client.crt"; }
  std::filesystem::path client_key_file() const { return dir_ / "client.key"; }

  // "host=127.0.0.1 port=<port> dbname=<dbname> user=postgres", then `extra`.
  std::string conninfo(std::string_view dbname, std::string_view extra = "") const;

  // The same as superuser over the Unix socket, for sessions a test holds
  // itself.
  std::string socket_conninfo(std::string_view dbname) const;

  // One statement as superuser over the Unix socket; each parameter is
  // bound in binary form, as bytea when `bytea` is set and as text
  // otherwise; nullopt is NULL.
  struct Param {
    std::optional<std::string> value;
    bool bytea = false;
  };
  using Rows = std::vector<std::vector<std::optional<std::string>>>;
  std::expected<Rows, std::string> exec(std::string_view dbname, std::string_view sql,
                                        const std::vector<Param>& params = {}) const;
  // A new database with empty velmor_roots and velmor_blobs tables (no key
  // constraint, so tests can store duplicate rows).
  std::expected<void, std::string> create_store_database(std::string_view name) const;

  // Fast shutdown, and a start again on the same port and data.
  std::expected<void, std::string> stop();
  std::expected<void, std::string> restart();

 private:
  PgServer() = default;
  std::expected<void, std::string> launch();

  std::filesystem::path dir_;
  uint16_t port_ = 0;
  bool tls_ = false;
  pid_t pid_ = -1;
};

// The server of this test process, started on first use; nullptr when it
// cannot run, with the reason in `why`.
PgServer* shared_pg_server(std::string* why = nullptr);

}  // namespace velmor::testing
