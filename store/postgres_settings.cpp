#include "store/postgres_settings.h"

#include <libpq-fe.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <map>
#include <memory>

#include "core/hex.h"

namespace velmor::store::postgres_store {
namespace {

constexpr std::string_view kRedacted = "[redacted]";

// Options a storage connection string may carry: where to connect, how to
// log in, and how the connection behaves. Everything else libpq knows is
// refused (see kKnownOptions).
constexpr std::string_view kAllowedOptions[] = {
    "host",           "hostaddr",         "port",                "dbname",           "user",
    "password",       "options",          "application_name",    "fallback_application_name",
    "sslmode",        "connect_timeout",  "keepalives",          "keepalives_idle",  "keepalives_interval",
    "keepalives_count", "tcp_user_timeout", "target_session_attrs", "channel_binding", "sslsni",
};

// Every option of libpq 15. Used to tell an option name quoted by a parse
// error (kept) from quoted text of the string itself (redacted).
constexpr std::string_view kKnownOptions[] = {
    "host",          "hostaddr",        "port",           "dbname",           "user",
    "password",      "options",         "application_name", "fallback_application_name",
    "sslmode",       "connect_timeout", "keepalives",     "keepalives_idle",  "keepalives_interval",
    "keepalives_count", "tcp_user_timeout", "target_session_attrs", "channel_binding", "sslsni",
    "gssencmode",    "passfile",        "sslcert",        "sslkey",           "sslpassword",
    "sslrootcert",   "sslcrl",          "sslcrldir",      "sslcompression",   "requirepeer",
    "ssl_min_protocol_version", "ssl_max_protocol_version", "krbsrvname", "gsslib", "service",
    "replication",   "client_encoding", "requiressl",     "servicefile",      "sslnegotiation",
};

bool contains(std::span<const std::string_view> list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

StoreError config_error(std::string inner) {
  return StoreError::PostgresPoolConfig{"Config: " + std::move(inner)};
}

StoreError invalid_url(std::string description) {
  return config_error("configuration property \"url\" is invalid: " + std::move(description));
}

std::string percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex::digit_value(s[i + 1]), lo = hex::digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

void add_secret(std::vector<std::string>& out, std::string s) {
  if (!s.empty() && std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
}

// Texts of an unparsable connection string that may be its password: the
// value after "password=" (raw and unquoted) and, for a URI, the password
// of the user part (raw and percent-decoded). A parse error can quote them,
// and a translated one may quote them with other marks than ours.
std::vector<std::string> password_candidates(std::string_view s) {
  std::vector<std::string> out;
  for (size_t at = s.find("password"); at != std::string_view::npos; at = s.find("password", at + 1)) {
    size_t i = at + 8;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    if (i >= s.size() || s[i] != '=') continue;
    ++i;
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    std::string raw, plain;
    if (i < s.size() && s[i] == '\'') {
      for (++i; i < s.size() && s[i] != '\''; ++i) {
        raw.push_back(s[i]);
        if (s[i] == '\\' && i + 1 < s.size()) raw.push_back(s[++i]);
        plain.push_back(s[i]);
      }
    } else {
      for (; i < s.size() && !std::isspace(static_cast<unsigned char>(s[i])) && s[i] != '&'; ++i) raw.push_back(s[i]);
      plain = percent_decode(raw);
    }
    add_secret(out, raw);
    add_secret(out, plain);
  }
  for (std::string_view scheme : {"postgresql://", "postgres://"}) {
    if (!s.starts_with(scheme)) continue;
    std::string_view rest = s.substr(scheme.size());
    std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) break;
    std::string_view userinfo = authority.substr(0, at);
    size_t colon = userinfo.find(':');
    if (colon == std::string_view::npos) break;
    std::string_view password = userinfo.substr(colon + 1);
    add_secret(out, std::string(password));
    add_secret(out, percent_decode(password));
  }
  return out;
}

bool is_punctuation(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return std::ispunct(static_cast<unsigned char>(c)) != 0; });
}

// libpq's parse errors quote pieces of the string, up to the whole of it.
// Every double-quoted piece that comes from the string is redacted, unless
// it is an option name or bare punctuation; then every possible password
// and the string itself are redacted wherever they appear.
std::string redact_parse_error(std::string_view message, std::string_view conninfo) {
  std::string out;
  size_t at = 0;
  for (;;) {
    size_t open = message.find('"', at);
    size_t close = open == std::string_view::npos ? open : message.find('"', open + 1);
    if (close == std::string_view::npos) break;
    std::string_view quoted = message.substr(open + 1, close - open - 1);
    out.append(message.substr(at, open + 1 - at));
    bool keep = quoted.empty() || contains(kKnownOptions, quoted) || is_punctuation(quoted) ||
                conninfo.find(quoted) == std::string_view::npos;
    out.append(keep ? quoted : kRedacted);
    out.push_back('"');
    at = close + 1;
  }
  out.append(message.substr(at));
  std::vector<std::string> secrets = password_candidates(conninfo);
  add_secret(secrets, std::string(conninfo));
  return redact(std::move(out), secrets);
}

}  // namespace

std::string single_line(std::string_view text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == '\t') {
      space = true;
      continue;
    }
    if (space && !out.empty() && out.back() != ' ') out.push_back(' ');
    space = false;
    out.push_back(c);
  }
  return out;
}

namespace {

// libpq's parse_int_param: an integer with optional surrounding blanks.
std::optional<long> parse_int(std::string_view text) {
  std::string s(text);
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(s.c_str(), &end, 10);
  if (end == s.c_str() || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return std::nullopt;
  while (*end && std::isspace(static_cast<unsigned char>(*end))) ++end;
  if (*end) return std::nullopt;
  return v;
}

std::optional<SslMode> parse_ssl_mode(std::string_view s) {
  if (s == "disable") return SslMode::Disable;
  if (s == "allow") return SslMode::Allow;
  if (s == "prefer") return SslMode::Prefer;
  if (s == "require") return SslMode::Require;
  if (s == "verify-ca") return SslMode::VerifyCa;
  if (s == "verify-full") return SslMode::VerifyFull;
  return std::nullopt;
}

// A value in libpq's key='value' syntax.
void append_option(std::string& out, std::string_view key, std::string_view value) {
  if (!out.empty()) out.push_back(' ');
  out.append(key);
  out.append("='");
  for (char c : value) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
}

struct OptionsDeleter {
  void operator()(PQconninfoOption* o) const { PQconninfoFree(o); }
};

}  // namespace

namespace {

// Letters, digits, "_" and the bytes of non-ASCII characters make words.
bool word_byte(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || (static_cast<unsigned char>(c) & 0x80) != 0;
}

}  // namespace

std::string redact(std::string text, const std::vector<std::string>& secrets) {
  for (const std::string& secret : secrets) {
    if (secret.empty()) continue;
    for (size_t at = text.find(secret); at != std::string::npos;) {
      const size_t end = at + secret.size();
      // A secret that begins or ends with a word byte must not continue a
      // word there.
      bool starts_token = at == 0 || !word_byte(secret.front()) || !word_byte(text[at - 1]);
      bool ends_token = end == text.size() || !word_byte(secret.back()) || !word_byte(text[end]);
      if (starts_token && ends_token) {
        text.replace(at, secret.size(), kRedacted);
        at = text.find(secret, at + kRedacted.size());
      } else {
        at = text.find(secret, at + 1);
      }
    }
  }
  return text;
}

std::expected<ConnectSettings, StoreError> parse_settings(std::string_view connection_string,
                                                          const std::optional<std::string>& user_env,
                                                          const PinnedFiles& files) {
  if (connection_string.find('\0') != std::string_view::npos) {
    return std::unexpected(invalid_url("the connection string contains a NUL character"));
  }
  std::string text(connection_string);
  char* error = nullptr;
  // PQconninfoParse reads only the string: no environment, no service file,
  // no defaults.
  std::unique_ptr<PQconninfoOption, OptionsDeleter> parsed(PQconninfoParse(text.c_str(), &error));
  if (!parsed) {
    std::string message = error ? single_line(error) : std::string("out of memory");
    if (error) PQfreemem(error);
    return std::unexpected(invalid_url(redact_parse_error(message, connection_string)));
  }

  std::map<std::string, std::string, std::less<>> given;
  for (PQconninfoOption* o = parsed.get(); o->keyword; ++o) {
    if (!o->val) continue;
    std::string_view key = o->keyword;
    if (key == "gssencmode" && std::string_view(o->val) == "disable") continue;  // what we set anyway
    if (!contains(kAllowedOptions, key)) {
      return std::unexpected(invalid_url("connection option \"" + std::string(key) +
                                         "\" is not allowed in a storage connection string"));
    }
    given.emplace(key, o->val);
  }
  auto value_of = [&](std::string_view key) -> const std::string* {
    auto it = given.find(key);
    return it == given.end() ? nullptr : &it->second;
  };

  ConnectSettings settings;
  const std::string* password = value_of("password");
  if (password) add_secret(settings.secrets, *password);
  add_secret(settings.secrets, text);

  const std::string* dbname = value_of("dbname");
  if (!dbname) return std::unexpected(config_error("configuration property \"dbname\" not found"));
  if (dbname->empty()) return std::unexpected(config_error("configuration property \"dbname\" contains an empty string"));

  if (const std::string* mode = value_of("sslmode")) {
    auto parsed_mode = parse_ssl_mode(*mode);
    if (!parsed_mode) return std::unexpected(invalid_url("invalid sslmode value: \"" + redact(*mode, settings.secrets) + "\""));
    settings.ssl_mode = *parsed_mode;
  }
  if (const std::string* ports = value_of("port")) {
    size_t start = 0;
    for (;;) {
      size_t comma = ports->find(',', start);
      std::string_view one = std::string_view(*ports).substr(start, comma == std::string::npos ? comma : comma - start);
      if (!one.empty()) {
        auto port = parse_int(one);
        if (!port || *port < 1 || *port > 65535) {
          return std::unexpected(invalid_url("invalid port number: \"" + redact(std::string(one), settings.secrets) + "\""));
        }
      }
      if (comma == std::string::npos) break;
      start = comma + 1;
    }
  }
  if (const std::string* timeout = value_of("connect_timeout")) {
    auto seconds = parse_int(*timeout);
    if (!seconds) {
      return std::unexpected(invalid_url("invalid integer value \"" + redact(*timeout, settings.secrets) +
                                         "\" for connection option \"connect_timeout\""));
    }
    // As libpq: zero or less waits forever, and less than two seconds is
    // raised to two.
    if (*seconds > 0) settings.connect_timeout = std::chrono::seconds(std::max(*seconds, 2L));
  }

  // The string's options first, then the defaults this store fixes, then
  // the pinned ones. Later options override earlier ones in libpq, but no
  // key is written twice.
  std::string& out = settings.conninfo;
  for (const auto& [key, value] : given) {
    if (key == "user" && value.empty()) continue;
    if (key == "host" && value.empty()) continue;
    append_option(out, key, value);
  }
  const std::string* host = value_of("host");
  const std::string* hostaddr = value_of("hostaddr");
  bool names_host = (host && !host->empty()) || (hostaddr && !hostaddr->empty());
  if (!names_host) append_option(out, "host", "127.0.0.1");
  const std::string* user = value_of("user");
  if ((!user || user->empty()) && user_env) append_option(out, "user", *user_env);
  // An explicitly empty password keeps libpq from taking PGPASSWORD; the
  // pinned passfile keeps it from reading ~/.pgpass.
  if (!password) append_option(out, "password", "");
  if (!value_of("sslmode")) append_option(out, "sslmode", "prefer");

  const std::string absent = files.absent_file.string();
  append_option(out, "sslrootcert", files.root_bundle.string());
  append_option(out, "sslcert", absent);
  append_option(out, "sslkey", absent);
  append_option(out, "sslcrl", absent);
  append_option(out, "sslcrldir", absent);
  append_option(out, "passfile", absent);
  append_option(out, "gssencmode", "disable");
  append_option(out, "krbsrvname", "postgres");
  append_option(out, "ssl_min_protocol_version", "TLSv1.2");
  // Names and ids are bound as UTF-8 text.
  append_option(out, "client_encoding", "UTF8");
  return settings;
}

}  // namespace velmor::store::postgres_store
