#include "peer/channel.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <charconv>
#include <memory>
#include <optional>
#include <thread>

#include <pthread.h>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <grpc/grpc.h>
#include <grpc/grpc_security_constants.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "protocol/grpc_setup.h"

namespace velmor::peer {
namespace {

// ---- Step 1: the endpoint text -------------------------------------------

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Characters a URI may hold anywhere: printable ASCII without blank and
// without the ones RFC 3986 never allows.
bool is_uri_char(char c) {
  if (c <= 0x20 || c >= 0x7F) return false;
  switch (c) {
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return false;
    default:
      return true;
  }
}

// unreserved / sub-delims / '%' of a registered name or user information.
bool is_reg_name_char(char c) {
  if (is_alpha(c) || is_digit(c)) return true;
  switch (c) {
    case '-':
    case '.':
    case '_':
    case '~':
    case '%':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

bool valid_scheme(std::string_view s) {
  if (s.empty() || s.size() > 64 || !is_alpha(s[0])) return false;
  for (char c : s) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// "host", "host:port", "[v6]" or "[v6]:port", after any user information.
bool parse_authority(std::string_view authority, Endpoint& out) {
  if (authority.empty()) return false;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    for (char c : authority.substr(0, at)) {
      if (!is_reg_name_char(c) && c != ':') return false;
    }
    authority.remove_prefix(at + 1);
  }
  std::string_view port_text;
  bool has_port = false;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;  // unclosed bracket
    std::string_view host = authority.substr(1, close - 1);
    if (host.empty()) return false;
    for (char c : host) {
      if (!is_hex(c) && c != ':' && c != '.') return false;
    }
    out.host = std::string(host);
    out.ipv6 = true;
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      has_port = true;
      port_text = rest.substr(1);
    }
  } else {
    size_t colon = authority.rfind(':');
    std::string_view host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = authority.substr(colon + 1);
    }
    for (char c : host) {
      if (!is_reg_name_char(c)) return false;
    }
    out.host = std::string(host);
  }
  if (has_port && !port_text.empty()) {
    uint32_t port = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return false;
    }
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return false;
    out.port = static_cast<uint16_t>(port);
  }
  return true;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// ---- Step 3: the trusted roots --------------------------------------------

struct BioDeleter {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Deleter {
  void operator()(X509* x) const { X509_free(x); }
};

// The certificates of every PEM certificate block of `texts`, written out
// again as PEM, and how many there are. Text outside such blocks, and blocks
// of other kinds, are skipped; a certificate block that cannot be read as a
// certificate is an error.
std::expected<std::pair<std::string, size_t>, std::string> trusted_roots(const std::vector<std::string>& texts) {
  std::unique_ptr<BIO, BioDeleter> out(BIO_new(BIO_s_mem()));
  if (!out) return std::unexpected("cannot allocate a buffer for the trusted roots");
  size_t count = 0;
  for (const std::string& text : texts) {
    std::unique_ptr<BIO, BioDeleter> in(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
    if (!in) return std::unexpected("cannot allocate a buffer for the trusted roots");
    for (;;) {
      ERR_clear_error();
      std::unique_ptr<X509, X509Deleter> cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
      if (!cert) {
        unsigned long err = ERR_peek_last_error();
        ERR_clear_error();
        // No further block: the normal end of a text.
        if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) break;
        return std::unexpected("a PEM certificate block of the CA text cannot be read as a certificate");
      }
      if (PEM_write_bio_X509(out.get(), cert.get()) != 1) {
        ERR_clear_error();
        return std::unexpected("cannot write a trusted root");
      }
      ++count;
    }
  }
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  return std::pair<std::string, size_t>(std::string(data, static_cast<size_t>(len)), count);
}

// ---- Step 4: the readiness wait -------------------------------------------

struct Readiness {
  bool ready = false;
  std::string detail;  // why not
};

// One readiness wait, owned jointly by the watcher thread (while a state
// notification is pending) and the waiter's cancellation handler.
struct WaitBase {
  std::shared_ptr<grpc::Channel> channel;
  std::chrono::system_clock::time_point deadline;
  std::atomic<bool> claimed{false};

  virtual ~WaitBase() = default;
  // Resumes the waiter with the outcome; called at most once.
  virtual void deliver(std::shared_ptr<WaitBase> self, Readiness outcome) = 0;

  // The first of the watcher and the cancellation handler to get here
  // delivers; the other does nothing.
  static void finish(const std::shared_ptr<WaitBase>& wait, Readiness outcome) {
    if (!wait->claimed.exchange(true)) wait->deliver(wait, std::move(outcome));
  }
};

template <class Handler>
struct Wait final : WaitBase {
  using Executor = asio::associated_executor_t<Handler>;

  explicit Wait(Handler h) : handler(std::move(h)), work(asio::get_associated_executor(handler)) {}

  void deliver(std::shared_ptr<WaitBase> base, Readiness outcome) override {
    auto self = std::static_pointer_cast<Wait>(std::move(base));
    auto ex = work.get_executor();
    // The waiter resumes on its own executor, never on the watcher thread.
    asio::post(ex, [self = std::move(self), outcome = std::move(outcome)]() mutable {
      // Clearing the slot, on the waiter's executor where the slot is used,
      // drops the cancellation handler.
      if (self->slot.is_connected()) self->slot.clear();
      Handler h = std::move(self->handler);
      self->work.reset();
      std::move(h)(std::move(outcome));
    });
  }

  Handler handler;
  asio::executor_work_guard<Executor> work;
  asio::cancellation_slot slot;
};

// The one thread that polls the completion queue of every readiness wait.
// Made on first use and never destroyed, like the runtime: the end of the
// process never joins it.
class ReadinessWatcher {
 public:
  static ReadinessWatcher& instance() {
    static ReadinessWatcher* watcher = new ReadinessWatcher();
    return *watcher;
  }

  // Starts watching `wait` from its channel's current state.
  void watch(std::shared_ptr<WaitBase> wait) {
    grpc_connectivity_state state = wait->channel->GetState(/*try_to_connect=*/true);
    step(std::move(wait), state);
  }

 private:
  ReadinessWatcher() {
    std::thread([this] {
      pthread_setname_np(pthread_self(), "velmor-connect");
      run();
    }).detach();
  }

  void step(std::shared_ptr<WaitBase> wait, grpc_connectivity_state state) {
    if (wait->claimed.load()) return;  // cancelled: nothing more to learn
    switch (state) {
      case GRPC_CHANNEL_READY:
        WaitBase::finish(wait, {true, {}});
        return;
      case GRPC_CHANNEL_TRANSIENT_FAILURE:
        WaitBase::finish(wait, {false, "the connection could not be made"});
        return;
      case GRPC_CHANNEL_SHUTDOWN:
        WaitBase::finish(wait, {false, "the channel was shut down"});
        return;
      default:
        break;
    }
    if (std::chrono::system_clock::now() >= wait->deadline) {
      WaitBase::finish(wait, {false, "the connection was not made within the connect timeout"});
      return;
    }
    // The tag owns one reference to the wait until the queue returns it.
    auto* tag = new std::shared_ptr<WaitBase>(wait);
    wait->channel->NotifyOnStateChange(state, wait->deadline, &queue_, tag);
  }

  void run() {
    void* raw = nullptr;
    bool ok = false;
    while (queue_.Next(&raw, &ok)) {
      std::unique_ptr<std::shared_ptr<WaitBase>> tag(static_cast<std::shared_ptr<WaitBase>*>(raw));
      std::shared_ptr<WaitBase> wait = std::move(*tag);
      if (!ok) {
        // The deadline passed before the state changed.
        WaitBase::finish(wait, {false, "the connection was not made within the connect timeout"});
        continue;
      }
      step(wait, wait->channel->GetState(/*try_to_connect=*/false));
    }
  }

  grpc::CompletionQueue queue_;
};

struct WaitInitiation {
  template <class Handler>
  void operator()(Handler handler, std::shared_ptr<grpc::Channel> channel,
                  std::chrono::system_clock::time_point deadline) const {
    auto wait = std::make_shared<Wait<Handler>>(std::move(handler));
    wait->channel = std::move(channel);
    wait->deadline = deadline;
    wait->slot = asio::get_associated_cancellation_slot(wait->handler);
    if (wait->slot.is_connected()) {
      wait->slot.assign([w = std::weak_ptr<WaitBase>(wait)](asio::cancellation_type) {
        if (auto locked = w.lock()) WaitBase::finish(locked, {false, "the wait for the connection was cancelled"});
      });
    }
    ReadinessWatcher::instance().watch(std::move(wait));
  }
};

// Resumes the caller once the channel is ready, has failed to connect, or
// the deadline has passed. Can stop here.
asio::awaitable<Readiness> wait_until_ready(std::shared_ptr<grpc::Channel> channel,
                                            std::chrono::system_clock::time_point deadline) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(Readiness)>(WaitInitiation{}, asio::use_awaitable,
                                                                              std::move(channel), deadline);
}

ConnectError transport_failure(std::string detail) { return ConnectError{ConnectError::Step::Transport, std::move(detail)}; }

// Every setting of a channel of this system but its credentials.
grpc::ChannelArguments channel_arguments(std::chrono::nanoseconds connect_timeout,
                                         const std::optional<std::string>& server_name) {
  // No proxy from the environment, no receive limit of gRPC's own, and a
  // subchannel pool of the channel's own, so that no connection is ever
  // shared with another channel of this process.
  grpc::ChannelArguments args = protocol::channel_arguments();
  // Bounds each attempt to open the connection, reconnects included.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(connect_timeout).count();
  args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, static_cast<int>(std::clamp<int64_t>(ms, 100, INT32_MAX)));
  if (server_name) args.SetString(GRPC_SSL_TARGET_NAME_OVERRIDE_ARG, *server_name);
  return args;
}

}  // namespace

std::optional<Endpoint> parse_endpoint(std::string_view text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!is_uri_char(c)) return std::nullopt;
  }
  Endpoint out;
  // A path alone parses; it names no host.
  if (text[0] == '/') return out;
  std::string_view rest = text;
  if (size_t sep = text.find("://"); sep != std::string_view::npos) {
    std::string_view scheme = text.substr(0, sep);
    if (!valid_scheme(scheme)) return std::nullopt;
    out.scheme = std::string(scheme);
    rest = text.substr(sep + 3);
    size_t end = rest.find_first_of("/?#");
    if (!parse_authority(rest.substr(0, end), out)) return std::nullopt;
    return out;
  }
  // No scheme: the whole text is an authority ("host:port").
  if (rest.find_first_of("/?#") != std::string_view::npos) return std::nullopt;
  if (!parse_authority(rest, out)) return std::nullopt;
  return out;
}

std::string ConnectError::message() const {
  if (step == Step::Endpoint) return std::string(kBadEndpointMessage);
  return std::string(transport_kind_text(PeerError::TransportKind::Transport));
}

PeerError ConnectError::to_peer_error() const {
  if (step == Step::Endpoint) return PeerError::protocol(std::string(kBadEndpointMessage));
  return PeerError::transport(detail);
}

asio::awaitable<std::expected<std::shared_ptr<grpc::Channel>, ConnectError>> open_channel(
    std::string endpoint, std::optional<TlsClientSettings> tls, std::chrono::nanoseconds connect_timeout) {
  // Step 1.
  std::optional<Endpoint> parsed = parse_endpoint(endpoint);
  if (!parsed) co_return std::unexpected(ConnectError{ConnectError::Step::Endpoint, "the endpoint is not a URI"});
  const bool https = iequals(parsed->scheme, "https");
  const bool http = iequals(parsed->scheme, "http");

  // Step 3.
  std::shared_ptr<grpc::ChannelCredentials> credentials;
  std::optional<std::string> server_name;
  if (tls) {
    if (!https) co_return std::unexpected(transport_failure("TLS settings need an https endpoint"));
    auto roots = trusted_roots(tls->certificates);
    if (!roots) co_return std::unexpected(transport_failure(std::move(roots.error())));
    server_name = tls->server_name;
    if ((!server_name || server_name->empty()) && parsed->host.empty()) {
      co_return std::unexpected(transport_failure("no server name to verify"));
    }
    // With no root, no server can be trusted. gRPC would take empty roots
    // to mean the system's (or a file named by the environment), so the
    // connection is refused here, before any socket is opened.
    if (roots->second == 0) co_return std::unexpected(transport_failure("no trusted CA certificate"));
    grpc::SslCredentialsOptions options;
    options.pem_root_certs = std::move(roots->first);
    credentials = grpc::SslCredentials(options);
  } else if (https) {
    co_return std::unexpected(transport_failure("an https endpoint needs TLS settings"));
  } else if (http) {
    credentials = grpc::InsecureChannelCredentials();
  } else {
    co_return std::unexpected(transport_failure("the endpoint names no http or https scheme"));
  }
  if (parsed->host.empty()) co_return std::unexpected(transport_failure("the endpoint names no host"));

  // Step 4. The target names the resolver explicitly, so that no host name
  // is ever read as a resolver scheme of gRPC's own.
  uint16_t port = parsed->port.value_or(https ? 443 : 80);
  std::string target = "dns:///";
  target.append(parsed->ipv6 ? "[" + parsed->host + "]" : parsed->host);
  target.append(":").append(std::to_string(port));
  auto channel =
      grpc::CreateCustomChannel(target, credentials, channel_arguments(connect_timeout, server_name));
  if (!channel) co_return std::unexpected(transport_failure("the channel could not be made"));
  auto deadline = std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(connect_timeout);
  Readiness readiness = co_await wait_until_ready(channel, deadline);
  if (!readiness.ready) co_return std::unexpected(transport_failure(std::move(readiness.detail)));
  co_return channel;
}

asio::awaitable<std::expected<std::shared_ptr<grpc::Channel>, PeerError>> connect_endpoint(const PeerConfig& config,
                                                                                           std::string endpoint) {
  std::optional<TlsClientSettings> tls = config.tls;
  std::chrono::nanoseconds timeout = config.connect_timeout;
  auto channel = co_await open_channel(std::move(endpoint), std::move(tls), timeout);
  if (!channel) co_return std::unexpected(channel.error().to_peer_error());
  co_return std::move(*channel);
}

}  // namespace velmor::peer
