// The connection settings of a PostgreSQL store, made from the connection
// string a transactor reports and nothing else.
//
// The string comes from another machine, so it is read as untrusted input:
// only options that say where and how to connect and log in are accepted;
// options that would make this process read its own files or present its
// own identity (client certificates and keys, password and service files,
// Kerberos names, root and revocation files) are refused, and the settings
// that libpq would otherwise take from the environment or from the user's
// home directory for those purposes are pinned to harmless values. The
// password, when there is one, never appears in an error text.
//
// TLS: the mode is the string's `sslmode`, libpq's default "prefer" when it
// names none (PGSSLMODE is not consulted). Whenever a TLS session is made,
// in any mode, the server certificate must chain to the roots loaded for
// this store and, except under "verify-ca", name the host (libpq alone
// would check the chain only when it finds its root file, and the name
// only under "verify-full"); with roots as broad as the operating system's,
// a chain without the name proves nothing. Once the server has agreed to
// TLS, a failed handshake or check ends the attempt: libpq's "prefer"
// would retry the same server without TLS. A server that declines TLS is
// still used in plaintext under "prefer" and "allow", as those modes
// intend; they cannot stop an attacker who answers for the server from
// declining, which "require" and "verify-full" do. GSSAPI encryption is
// off; libpq 15 cannot refuse a server's request for Kerberos
// authentication, which uses this process's ticket cache if it has one.
//
// ConnectSettings is an immutable value; any number of threads may read it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/store_error.h"

namespace velmor::store::postgres_store {

enum class SslMode { Disable, Allow, Prefer, Require, VerifyCa, VerifyFull };

struct ConnectSettings {
  // The full libpq connection string, every security-relevant option
  // spelled out. Holds the password: never show it.
  std::string conninfo;
  SslMode ssl_mode = SslMode::Prefer;
  // libpq's connect_timeout, applied to a whole connection attempt; absent
  // means no limit.
  std::optional<std::chrono::seconds> connect_timeout;
  // Texts that must never appear in an error: the password and the
  // connection string as given.
  std::vector<std::string> secrets;
};

// Files libpq is pointed at instead of its defaults.
struct PinnedFiles {
  std::filesystem::path root_bundle;   // the trusted roots, PEM
  std::filesystem::path absent_file;   // a path nobody else can create
};

// Parses the connection string (key=value pairs or a postgresql:// URI)
// without consulting the environment. Failures are
// StoreError::PostgresPoolConfig with the texts "Config: configuration
// property "url" is invalid: {}", "Config: configuration property "dbname"
// not found" and "Config: configuration property "dbname" contains an
// empty string". `user_env` is the value of USER, used when the string
// names no user.
std::expected<ConnectSettings, StoreError> parse_settings(std::string_view connection_string,
                                                          const std::optional<std::string>& user_env,
                                                          const PinnedFiles& files);

// `text` with each secret replaced by "[redacted]" where it stands as a
// whole token: not where it is only part of a longer word (a short password
// inside "authentication", an option name that contains it), which would
// turn the text into noise whose pattern shows the secret.
std::string redact(std::string text, const std::vector<std::string>& secrets);

// libpq's message on one line: it ends its messages with a line feed and
// indents hints on further lines.
std::string single_line(std::string_view text);

}  // namespace velmor::store::postgres_store
