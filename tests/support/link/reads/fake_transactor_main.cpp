// velmor_fake_transactor: the fake transactor as a process, for pytest and
// demos. Its options and commands are described in fake_transactor.h.
#include <grpc/support/log.h>
#include <signal.h>
#include <sys/prctl.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/hex.h"
#include "tests/support/core/edn_reader.h"
#include "tests/support/link/fake_transactor.h"
#include "tests/support/link/reads/log_reads.h"
#include "tests/support/link/replies.h"

namespace {

using namespace velmor;
using namespace velmor::testing;
using namespace velmor::testing::link;

// Gives nullopt when the file cannot be opened. Binary mode keeps the bytes as they are on disk.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Takes a name or a decimal number: "UNAVAILABLE" and "14" give the same code. Names are
// case-sensitive. Numbers are limited to three digits, which keeps std::stoi from overflowing, so
// "1000" gives nullopt, as does an empty text.
std::optional<grpc::StatusCode> status_code(const std::string& text) {
  static const std::map<std::string, int> names = {
      {"OK", 0},          {"CANCELLED", 1},         {"UNKNOWN", 2},          {"INVALID_ARGUMENT", 3},
      {"DEADLINE_EXCEEDED", 4}, {"NOT_FOUND", 5},   {"ALREADY_EXISTS", 6},   {"PERMISSION_DENIED", 7},
      {"RESOURCE_EXHAUSTED", 8}, {"FAILED_PRECONDITION", 9}, {"ABORTED", 10}, {"OUT_OF_RANGE", 11},
      {"UNIMPLEMENTED", 12}, {"INTERNAL", 13},      {"UNAVAILABLE", 14},     {"DATA_LOSS", 15},
      {"UNAUTHENTICATED", 16}};
  if (auto it = names.find(text); it != names.end()) return static_cast<grpc::StatusCode>(it->second);
  if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos && text.size() < 4) {
    return static_cast<grpc::StatusCode>(std::stoi(text));
  }
  return std::nullopt;
}

// A name starting with '/' is taken as a full path and returned unchecked. An unknown short name
// gives an empty string, which callers must test before using the path. "Transact" and
// "PeerTransact" are separate paths here, although the fake commits both through the same handler.
std::string method_path(const std::string& name) {
  if (!name.empty() && name[0] == '/') return name;
  static const std::map<std::string, std::string_view> short_names = {
      {"Subscribe", kTransactorSubscribe}, {"Sync", kTransactorSync},   {"Transact", kTransactorTransact},
      {"GetStorageInfo", kCatalogGetStorageInfo}, {"Query", kPeerServerQuery}, {"Pull", kPeerServerPull},
      {"Datoms", kPeerServerDatoms},     {"DbStats", kPeerServerDbStats}, {"PeerTransact", kPeerServerTransact}};
  auto it = short_names.find(name);
  return it == short_names.end() ? "" : std::string(it->second);
}

// Holds what the options ask for beyond the fake's own settings. `txs` waits here because no log
// exists while the options are read.
struct Config {
  FakeTransactorOptions options;
  std::optional<std::string> publish_fs;
  std::optional<std::string> publish_pg;
  std::vector<std::string> txs;
  bool publish_at_start = false;
};

// Returns the exit status, so main can end with `return usage(...)`. It also reports failures
// after option parsing, such as a server that does not start or a --tx that is rejected.
int usage(const std::string& why) {
  std::cerr << "velmor_fake_transactor: " << why << "\n"
            << "options: --schema FILE --database NAME --token TOKEN --tls-cert FILE --tls-key FILE\n"
            << "         --heartbeat-ms N --send-heartbeats --publish-fs DIR --publish-pg CONNSTR\n"
            << "         --storage none|empty|memory|turso|s3 --peer-server --tx EDN --publish-at-start\n";
  return 2;
}

// "CODE MSG..." after the command word and its count.
std::optional<std::pair<grpc::StatusCode, std::string>> status_args(std::istringstream& in) {
  std::string code_text;
  in >> code_text;
  // A missing code leaves the text empty, which status_code() rejects, so absent and misspelt
  // codes end the same way.
  auto code = status_code(code_text);
  if (!code) return std::nullopt;
  std::string message;
  // The message is the rest of the line and may hold spaces or be empty. In "fail Sync 2
  // UNAVAILABLE try later" the caller has read up to the 2, the code is UNAVAILABLE and the
  // message "try later".
  std::getline(in >> std::ws, message);
  return std::make_pair(*code, message);
}

// The filesystem target goes first, and an error there returns before PostgreSQL is tried. The
// "ok" and "error" prefixes matter to both callers: one prints the text as the command's answer,
// the other tests it at startup.
std::string publish(FakeTransactor& fake, const Config& config) {
  if (!config.publish_fs && !config.publish_pg) return "error no publish target configured";
  if (config.publish_fs) {
    if (auto r = fake.publish_fs(std::filesystem::path(*config.publish_fs) / "store"); !r) return "error " + r.error();
  }
  if (config.publish_pg) {
    if (auto r = fake.publish_pg(*config.publish_pg); !r) return "error " + r.error();
  }
  return "ok " + std::to_string(fake.basis_t());
}

// Returns the answer without a line end; the loop in main adds it. `quit` is set for that one
// command and otherwise left alone.
std::string run_command(FakeTransactor& fake, const Config& config, const std::string& line, bool& quit) {
  std::istringstream in(line);
  std::string word;
  in >> word;
  if (word == "quit") {
    quit = true;
    return "ok";
  }
  if (word == "transact") {
    std::string rest;
    // The rest of the line is the EDN text, so forms cannot span several lines.
    std::getline(in >> std::ws, rest);
    auto r = fake.transact_text(rest);
    return r ? "ok " + std::to_string(r->t) : "error " + r.error();
  }
  if (word == "publish") return publish(fake, config);
  if (word == "basis") return "ok " + std::to_string(fake.basis_t());
  if (word == "heartbeat") {
    fake.send_heartbeat();
    return "ok";
  }
  if (word == "drop-streams") {
    std::string code_text;
    // With no code the streams get a plain OK end. A code that is present but unknown is an error,
    // and no stream is dropped.
    if (!(in >> code_text)) {
      fake.drop_streams();
      return "ok";
    }
    auto code = status_code(code_text);
    if (!code) return "error bad status code " + code_text;
    std::string message;
    std::getline(in >> std::ws, message);
    fake.drop_streams(*code, message);
    return "ok";
  }
  if (word == "fail-transact" || word == "refuse-subscribe") {
    int n = 0;
    if (!(in >> n) || n < 0) return "error expected a count";
    auto status = status_args(in);
    if (!status) return "error expected a status code";
    // The two commands work differently inside. The Transact failures are a counter checked in the
    // handler, after the token and the parse, and a new count replaces the old. Subscribe has no
    // such counter, so one script is pushed for each call to refuse, and pushed scripts come
    // before the handler and its token check.
    if (word == "fail-transact") {
      fake.fail_next_transacts(n, status->first, status->second);
    } else {
      for (int i = 0; i < n; ++i) {
        fake.server().push_script(kTransactorSubscribe, {Step::status(status->first, status->second)});
      }
    }
    return "ok";
  }
  if (word == "fail") {
    std::string name;
    int n = 0;
    in >> name;
    std::string path = method_path(name);
    // The name is checked before the count is read, so a line with both wrong reports the method.
    if (path.empty()) return "error unknown method " + name;
    if (!(in >> n) || n < 0) return "error expected a count";
    auto status = status_args(in);
    if (!status) return "error expected a status code";
    for (int i = 0; i < n; ++i) fake.server().push_script(path, {Step::status(status->first, status->second)});
    return "ok";
  }
  if (word == "reply-pull") {
    // The next Pull answers with these result bytes, given in hex and sent
    // unchecked: a test can write values that no engine result encodes to.
    std::string text;
    in >> text;
    auto bytes = hex::decode(text);
    if (!bytes) return "error expected hex bytes";
    fake.server().push_script(std::string(kPeerServerPull),
                              {pull_reply_raw(std::string(bytes->begin(), bytes->end()))});
    return "ok";
  }
  if (word == "stall" || word == "calls") {
    std::string name;
    in >> name;
    std::string path = method_path(name);
    if (path.empty()) return "error unknown method " + name;
    // Counting changes nothing on the server, while stall pushes one script and so holds a single
    // call.
    if (word == "calls") return "ok " + std::to_string(fake.server().calls(path).size());
    fake.server().push_script(path, {Step::stall()});
    return "ok";
  }
  return "error unknown command " + word;
}

}  // namespace

// Reads the options, starts the fake, applies the initial transactions and publish, then prints
// the port and serves commands. The port line comes last in the setup, so a parent that has read
// it can rely on the --tx forms being committed and the first publish being done.
int main(int argc, char** argv) {
  // The process never outlives the test that started it.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  // gRPC's own log lines (refused TLS handshakes, reset streams) would fill a
  // stderr pipe that the test never reads; stderr carries usage errors only.
  gpr_set_log_function([](gpr_log_func_args*) {});
  Config config;
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> tls_cert, tls_key;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Moves the loop index on to the value, so the loop's own increment steps past it: for
    // "--token abc --peer-server" it goes from 0 to 1 here and the next round starts at 2. `a`
    // still refers to the option, since it was bound before the move.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    // Flags are matched before value() is called; otherwise they would swallow the next argument.
    // An unknown option in last place is therefore reported as a missing value.
    if (a == "--send-heartbeats") {
      config.options.send_heartbeats = true;
    } else if (a == "--peer-server") {
      config.options.serve_peer_server_transact = true;
    } else if (a == "--publish-at-start") {
      config.publish_at_start = true;
    } else {
      auto v = value();
      if (!v) return usage("missing value after " + a);
      if (a == "--schema") {
        auto text = read_file(*v);
        if (!text) return usage("cannot read " + *v);
        auto defs = read_edn(*text);
        if (!defs) return usage("schema file: " + defs.error());
        auto attrs = attribute_defs_from_edn(*defs);
        if (!attrs) return usage("schema file: " + attrs.error());
        config.options.schema = std::move(*attrs);
      } else if (a == "--database") {
        config.options.database = *v;
      } else if (a == "--token") {
        config.options.token = *v;
      } else if (a == "--tls-cert" || a == "--tls-key") {
        // The server options take PEM text, not a path, so the file is read here.
        auto text = read_file(*v);
        if (!text) return usage("cannot read " + *v);
        (a == "--tls-cert" ? tls_cert : tls_key) = std::move(*text);
      } else if (a == "--heartbeat-ms") {
        config.options.heartbeat_interval_ms = std::stoull(*v);
      } else if (a == "--publish-fs") {
        config.publish_fs = *v;
        // Clients are told DIR itself, while publish() writes to DIR/store. This sets the same
        // field as --publish-pg and --storage, and the last one given wins: "--publish-fs d
        // --storage none" still publishes but answers without storage.
        config.options.storage = store::StorageConnection{store::FilesystemStorage{*v}};
      } else if (a == "--publish-pg") {
        config.publish_pg = *v;
        config.options.storage = store::StorageConnection{store::PostgreSqlStorage{*v}};
      } else if (a == "--storage") {
        if (*v == "none") {
          config.options.storage = std::nullopt;
        } else if (*v == "empty") {
          // Unlike none, this gives a storage value that is present but names no backend.
          config.options.storage = store::StorageConnection{};
        } else if (*v == "memory") {
          config.options.storage = store::StorageConnection{store::MemoryStorage{}};
        } else if (*v == "turso") {
          config.options.storage = store::StorageConnection{store::TursoStorage{"velmor.db"}};
        } else if (*v == "s3") {
          store::S3Storage s3;
          s3.bucket = "bucket";
          s3.prefix = "prefix";
          config.options.storage = store::StorageConnection{s3};
        } else {
          return usage("unknown storage kind " + *v);
        }
      } else if (a == "--tx") {
        config.txs.push_back(*v);
      } else {
        return usage("unknown option " + a);
      }
    }
  }
  // True when exactly one of the two is given.
  if (tls_cert.has_value() != tls_key.has_value()) return usage("--tls-cert and --tls-key go together");
  config.options.server.tls_cert_pem = tls_cert;
  config.options.server.tls_key_pem = tls_key;

  // The options are copied, so `config` stays usable for the steps below.
  auto fake = FakeTransactor::start(config.options);
  if (!fake) return usage(fake.error());
  // This needs the running server, as it adds handlers to it.
  if (config.options.serve_peer_server_transact) serve_reads_from_log(**fake);
  // Committed in command-line order, so later forms can build on earlier ones. The first failure
  // ends the process.
  for (const std::string& tx : config.txs) {
    if (auto r = (*fake)->transact_text(tx); !r) return usage("--tx: " + r.error());
  }
  if (config.publish_at_start) {
    std::string r = publish(**fake, config);
    if (r.rfind("ok", 0) != 0) return usage("publish: " + r);
  }
  // std::endl flushes. Output to a pipe is buffered, and a parent waiting for this line would hang
  // without the flush; the same holds for the answers in the loop.
  std::cout << (*fake)->port() << std::endl;

  std::string line;
  bool quit = false;
  // `quit` is tested first, so the loop does not block on another line after that command.
  while (!quit && std::getline(std::cin, line)) {
    // An empty line gets no answer, which matters to a caller that pairs answers with lines.
    if (line.empty()) continue;
    std::cout << run_command(**fake, config, line, quit) << std::endl;
  }
  (*fake)->stop();
  return 0;
}
