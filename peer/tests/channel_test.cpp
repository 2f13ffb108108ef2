/*
 * Checks endpoint parsing, connecting and token handling over loopback, using a fake gRPC server,
 * a silent listener and a refused port. The tests are synchronous: run drives a coroutine on the
 * shared runtime and blocks for its result. A typical test builds a PeerConfig with config_with,
 * gets a channel from connect and sends one request through call. The fake server has no script
 * for that request, so an UNIMPLEMENTED reply is the sign of success: it shows that the request
 * went all the way to the server. Failed connects go through expect_transport, which pins both the
 * error code and the fixed message text.
 */
#include "peer/channel.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include "peer/tests/sockets.h"
#include "protocol/clients.h"
#include "runtime/async_runtime.h"
#include "tests/support/grpc/fake_server.h"
#include "tests/support/link/test_certificates.h"

namespace velmor::peer {
namespace {

using namespace std::chrono_literals;
using link_fake = velmor::testing::link::FakeServer;
using velmor::testing::link::ServerOptions;
using velmor::testing::link::Step;

// Blocks the test thread until the task has finished, so it must not be called from a runtime
// thread that the task itself needs. An exception leaving the coroutine is rethrown here by get().
template <class T>
T run(asio::awaitable<T> task) {
  return asio::co_spawn(runtime::AsyncRuntime::instance().executor(), std::move(task), asio::use_future).get();
}

// The certificates are made on first use and then shared by the whole test program, so the server
// certificates and the CA handed to clients come from the same set.
const velmor::testing::link::TestCertificates& pki() {
  static const velmor::testing::link::TestCertificates made = velmor::testing::link::make_test_certificates();
  return made;
}

using test_sockets::refused_port;
using test_sockets::SilentListener;

// Uses the numeric loopback address, so that connecting needs no name lookup.
std::string local(std::string_view scheme, uint16_t port) {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port);
}

// The endpoint is passed to connect separately, so the tests vary just the TLS settings and the
// timeout here.
PeerConfig config_with(std::optional<TlsClientSettings> tls, std::chrono::nanoseconds timeout = kConnectTimeout) {
  PeerConfig c = PeerConfig::for_endpoint("", "");
  c.tls = std::move(tls);
  c.connect_timeout = timeout;
  return c;
}

// Because run blocks, config and the endpoint outlive the coroutine that works with them.
std::expected<std::shared_ptr<grpc::Channel>, PeerError> connect(const PeerConfig& config, std::string endpoint) {
  return run(connect_endpoint(config, std::move(endpoint)));
}

// A failed start is recorded as a test failure and returned as null, so callers check the pointer
// with ASSERT_TRUE before using it.
std::unique_ptr<link_fake> start_server(ServerOptions options = {}) {
  auto server = link_fake::start(std::move(options));
  if (!server) ADD_FAILURE() << server.error();
  return server ? std::move(*server) : nullptr;
}

ServerOptions tls_server(const std::string& cert, const std::string& key) {
  ServerOptions o;
  o.tls_cert_pem = cert;
  o.tls_key_pem = key;
  return o;
}

// One call over the channel: the status the server (or the channel) gave.
std::expected<protocol::GetStorageInfoResponse, protocol::Status> call(std::shared_ptr<grpc::Channel> channel,
                                                                       std::optional<std::string> token = {}) {
  // The token belongs to the client and not to the channel, so a test can send several different
  // tokens over one channel.
  protocol::CatalogClient client(std::move(channel), std::move(token));
  protocol::GetStorageInfoRequest request;
  request.database = "db";
  return run(client.get_storage_info(std::move(request)));
}

// The ASSERT returns from this helper alone, so a caller's loop goes on to its next case and a
// caller's cleanup still runs. Comparing the whole message, and not a part of it, makes sure that
// no cause leaks into the text.
void expect_transport(const std::expected<std::shared_ptr<grpc::Channel>, PeerError>& r, std::string_view what) {
  ASSERT_FALSE(r.has_value()) << what;
  EXPECT_EQ(r.error().code(), PeerError::kTransportCode) << what << ": " << r.error().message();
  EXPECT_EQ(r.error().message(), "transport error") << what;
}

// The table fixes these rules: the scheme keeps its letter case, user info, path, query and
// fragment are dropped, and a missing port stays empty instead of getting a default. An IPv6 host
// loses its brackets, and the last field records that it had them. Port 65536 is refused as one
// more than 16 bits can hold. Without a scheme, a host and port may not be followed by a path,
// although a path alone parses to an empty Endpoint.
TEST(ParseEndpoint, AcceptsUrisAndRefusesTheRest) {
  struct Case {
    std::string text;
    std::optional<Endpoint> parsed;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:4334", Endpoint{"http", "127.0.0.1", 4334, false}},
      {"https://db.example.com", Endpoint{"https", "db.example.com", std::nullopt, false}},
      {"HTTPS://db.example.com:443/", Endpoint{"HTTPS", "db.example.com", 443, false}},
      {"http://[::1]:4334", Endpoint{"http", "::1", 4334, true}},
      {"http://user:pw@host:7/path?q=1#f", Endpoint{"http", "host", 7, false}},
      {"ftp://host:21", Endpoint{"ftp", "host", 21, false}},
      // A bare host and port parses; it fails when connecting.
      {"127.0.0.1:4334", Endpoint{"", "127.0.0.1", 4334, false}},
      {"localhost", Endpoint{"", "localhost", std::nullopt, false}},
      {"/only/a/path", Endpoint{}},
      // Not URIs.
      {"", std::nullopt},
      {" http://127.0.0.1:4334", std::nullopt},
      {"http://127.0.0.1:4334 ", std::nullopt},
      {"http://127.0.0.1:4334\n", std::nullopt},
      {"http://[::1:4334", std::nullopt},
      {"http://[::1]x", std::nullopt},
      {"http://", std::nullopt},
      {"http:///path", std::nullopt},
      {"http://host:65536", std::nullopt},
      {"http://host:12ab", std::nullopt},
      {"http://ho st:1", std::nullopt},
      {"http://h\xC3\xA9:1", std::nullopt},
      {"1http://host:1", std::nullopt},
      {"host:1/path", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_endpoint(c.text), c.parsed) << "\"" << c.text << "\"";
}

TEST(ConnectEndpoint, TextThatIsNotAUriIsABadEndpoint) {
  // Covers a leading space, an unclosed bracket and empty text. All three give a protocol error
  // and not the transport error of a failed connect, so callers can tell a bad configuration from
  // an unreachable server.
  for (std::string text : {" http://127.0.0.1:4334", "http://[::1:4334", ""}) {
    auto r = connect(config_with(std::nullopt), text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), PeerError::kProtocolCode);
    ASSERT_TRUE(r.error().is<PeerError::Protocol>());
    EXPECT_EQ(r.error().get<PeerError::Protocol>()->text, "bad endpoint: invalid URI");
    EXPECT_EQ(r.error().message(), "protocol error: bad endpoint: invalid URI");
  }
  // The lower-level form that the remote connect maps itself.
  auto low = run(open_channel("http://[::1", std::nullopt, 1s));
  ASSERT_FALSE(low.has_value());
  // The step is what separates the two kinds of failure at this level: Endpoint for text that does
  // not parse, Transport for what goes wrong afterwards.
  EXPECT_EQ(low.error().step, ConnectError::Step::Endpoint);
  EXPECT_EQ(low.error().message(), "bad endpoint: invalid URI");
}

// Failures found before any connection attempt: the listener never sees one.
TEST(ConnectEndpoint, RefusalsBeforeConnecting) {
  // Listens on the port that the cases name, so that a connection attempt made by mistake would be
  // noticed at the end of the test.
  SilentListener listener;
  const uint16_t port = listener.port();
  const std::string damaged = "-----BEGIN CERTIFICATE-----\nMIIB!!notbase64!!\n-----END CERTIFICATE-----\n";
  std::string truncated = pki().ca_pem;
  truncated.resize(truncated.size() / 2);
  struct Case {
    std::string what;
    std::string endpoint;
    std::optional<TlsClientSettings> tls;
  };
  const std::vector<Case> cases = {
      {"http with TLS settings", local("http", port), TlsClientSettings{{pki().ca_pem}, std::nullopt}},
      {"a bare host and port with TLS settings", "127.0.0.1:" + std::to_string(port),
       TlsClientSettings{{pki().ca_pem}, std::nullopt}},
      {"https without TLS settings", local("https", port), std::nullopt},
      {"a bare host and port", "127.0.0.1:" + std::to_string(port), std::nullopt},
      {"another scheme", local("ftp", port), std::nullopt},
      {"TLS with no CA", local("https", port), TlsClientSettings{}},
      {"TLS with a server name alone", local("https", port), TlsClientSettings{{}, "localhost"}},
      {"TLS with a CA text holding no certificate", local("https", port),
       TlsClientSettings{{"no certificate here"}, std::nullopt}},
      {"TLS with a damaged certificate block", local("https", port), TlsClientSettings{{damaged}, std::nullopt}},
      {"TLS with a good and a damaged block", local("https", port),
       TlsClientSettings{{pki().ca_pem + damaged}, std::nullopt}},
      {"TLS with a truncated certificate", local("https", port), TlsClientSettings{{truncated}, std::nullopt}},
  };
  for (const Case& c : cases) {
    // The time limit backs up the listener check: a case that waited for a connection to become
    // ready would be likely to exceed one second.
    auto start = std::chrono::steady_clock::now();
    expect_transport(connect(config_with(c.tls), c.endpoint), c.what);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s) << c.what;
  }
  // Checked once after all cases, with 200ms of grace for an attempt that arrives late.
  EXPECT_FALSE(listener.connected_within(200ms));
}

TEST(ConnectEndpoint, DamagedPemNamesItsCauseInTheDetailOnly) {
  // Nothing has to listen on port 1, because the certificate text is refused before a connection
  // is tried.
  auto r = run(open_channel("https://127.0.0.1:1",
                            TlsClientSettings{{"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"}, {}},
                            1s));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().step, ConnectError::Step::Transport);
  EXPECT_EQ(r.error().message(), "transport error");
  // The cause is looked for in detail, while message() keeps the same fixed text as any other
  // transport failure.
  EXPECT_THAT(r.error().detail, ::testing::HasSubstr("cannot be read as a certificate"));
}

TEST(ConnectEndpoint, RefusedPortFailsFast) {
  auto start = std::chrono::steady_clock::now();
  expect_transport(connect(config_with(std::nullopt), local("http", refused_port())), "refused");
  // A refused connection has to be reported when it happens; the bound is generous to allow for a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(ConnectEndpoint, SilentPortFailsAtTheConnectTimeout) {
  SilentListener listener;
  // Run once in plaintext and once with TLS, since a peer that says nothing holds up both kinds of
  // connection setup.
  for (const bool tls : {false, true}) {
    std::optional<TlsClientSettings> settings;
    if (tls) settings = TlsClientSettings{{pki().ca_pem}, std::nullopt};
    auto start = std::chrono::steady_clock::now();
    expect_transport(connect(config_with(settings, 400ms), local(tls ? "https" : "http", listener.port())),
                     tls ? "silent TLS" : "silent");
    auto took = std::chrono::steady_clock::now() - start;
    // The lower bound sits 10ms under the 400ms timeout to allow for timer and clock rounding. It
    // proves that the connect waited for its timeout instead of failing early; the upper bound
    // proves that the timeout was applied.
    EXPECT_GE(took, 390ms);
    EXPECT_LT(took, 3s);
  }
  // Shows that a connection did reach the listener, so the failures above come from its silence
  // and not from a refused port.
  EXPECT_TRUE(listener.connected_within(0ms));
}

// Abandoning the connect (here: losing a race against a timer) ends the
// readiness wait at once, long before the connect timeout.
TEST(ConnectEndpoint, AbandonedWaitEndsAtOnce) {
  using namespace asio::experimental::awaitable_operators;
  SilentListener listener;
  PeerConfig config = config_with(std::nullopt, 10s);
  std::string endpoint = local("http", listener.port());
  // The lambda captures by reference, and a coroutine made from it reads those captures through
  // the closure object. Both the closure and the captured locals must therefore live until run
  // returns, which they do because run blocks.
  auto race = [&]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    // The || operator cancels the loser and then waits for it to finish before it completes. A
    // connect that ignored cancellation would hold this line until its 10s timeout, although the
    // timer fires after 100ms. Index 1 means that the timer won.
    auto winner = co_await (connect_endpoint(config, endpoint) || timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 1;
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(run(race()));
  // This is the real check for a prompt end: the winner's index alone would be the same if the
  // connect had lingered.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The lower-level open gives way the same.
  auto cancelled = [&]() -> asio::awaitable<std::string> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 100ms);
    auto winner =
        co_await (open_channel(endpoint, std::nullopt, 10s) || timer.async_wait(asio::use_awaitable));
    co_return winner.index() == 1 ? "timer" : "connect";
  };
  EXPECT_EQ(run(cancelled()), "timer");
}

TEST(ConnectEndpoint, PlaintextConnectsAndCarriesCalls) {
  auto server = start_server();
  ASSERT_TRUE(server);
  auto channel = connect(config_with(std::nullopt), server->endpoint());
  ASSERT_TRUE(channel.has_value()) << channel.error().message();
  // The fake answers UNIMPLEMENTED to a method it has no script for.
  auto reply = call(*channel);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().code, static_cast<int32_t>(protocol::StatusCode::Unimplemented));
  // The server's own count confirms that the status came from it and was not made up by the
  // channel.
  EXPECT_EQ(server->calls(velmor::testing::link::kCatalogGetStorageInfo).size(), 1u);
}

// Uses two servers with different certificates: the first is valid for the loopback address and
// for localhost, the second for kNamedServerName. The failing TLS cases change either the CA or
// the expected name and leave the other right, so each check is shown to work by itself.
TEST(ConnectEndpoint, TlsTrustsOnlyTheGivenCa) {
  auto local_server = start_server(tls_server(pki().server_cert_pem, pki().server_key_pem));
  auto named_server = start_server(tls_server(pki().named_server_cert_pem, pki().named_server_key_pem));
  ASSERT_TRUE(local_server && named_server);
  const uint16_t lp = local_server->port(), np = named_server->port();
  auto tls = [](std::string ca, std::optional<std::string> name = {}) {
    return TlsClientSettings{{std::move(ca)}, std::move(name)};
  };
  struct Case {
    std::string what;
    std::string endpoint;
    TlsClientSettings settings;
    bool connects;
  };
  const std::vector<Case> cases = {
      {"CA, IP host", local("https", lp), tls(pki().ca_pem), true},
      // (A DNS name in the endpoint would work too, but the resolver library
      // leaks a few bytes per lookup, which the leak checker reports.)
      {"CA, the DNS name through the override", local("https", lp), tls(pki().ca_pem, "localhost"), true},
      {"CA among other text and blocks", local("https", lp),
       tls("some words\n" + pki().other_ca_pem + "more words\n" + pki().ca_pem), true},
      {"CA, name override", local("https", np), tls(pki().ca_pem, velmor::testing::link::kNamedServerName), true},
      {"wrong CA", local("https", lp), tls(pki().other_ca_pem), false},
      {"wrong name: the host", local("https", np), tls(pki().ca_pem), false},
      {"wrong name: the override", local("https", lp), tls(pki().ca_pem, "elsewhere.velmor.test"), false},
      {"plaintext client, TLS server", local("http", lp), {}, false},
  };
  for (const Case& c : cases) {
    std::optional<TlsClientSettings> settings;
    // The table's settings are not optional, so the plaintext case is recognised by its label. The
    // text here and in the table must stay equal, or that case would run with empty TLS settings
    // instead of none.
    if (c.what != "plaintext client, TLS server") settings = c.settings;
    auto channel = connect(config_with(settings, 3s), c.endpoint);
    if (!c.connects) {
      expect_transport(channel, c.what);
      continue;
    }
    ASSERT_TRUE(channel.has_value()) << c.what << ": " << channel.error().message();
    auto reply = call(*channel);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().code, static_cast<int32_t>(protocol::StatusCode::Unimplemented)) << c.what;
  }
}

// The reverse of the plaintext case in the table above: here the client starts a TLS handshake
// that the server does not speak, and the channel must not become ready.
TEST(ConnectEndpoint, PlaintextServerRefusesATlsClient) {
  auto server = start_server();
  ASSERT_TRUE(server);
  auto channel = connect(config_with(TlsClientSettings{{pki().ca_pem}, std::nullopt}, 3s),
                         local("https", server->port()));
  expect_transport(channel, "TLS client, plaintext server");
}

// gRPC would read empty roots as "the system's", or a file named by
// GRPC_DEFAULT_SSL_ROOTS_FILE_PATH. With that variable naming a file that
// holds the very CA of the server, TLS settings without a CA still trust
// nothing.
TEST(ConnectEndpoint, NoCaNeverFallsBackToOtherRoots) {
  // The server's certificate is signed by the CA that the variable will name, so a fallback to
  // those roots would make the connect succeed and the test fail.
  auto server = start_server(tls_server(pki().server_cert_pem, pki().server_key_pem));
  ASSERT_TRUE(server);
  // The process id in the name keeps test runs at the same time from sharing the file. The
  // variable applies to the whole process, so it is unset again below, before other tests run.
  auto roots = std::filesystem::temp_directory_path() / ("velmor-roots-" + std::to_string(::getpid()) + ".pem");
  std::ofstream(roots) << pki().ca_pem;
  ::setenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH", roots.c_str(), 1);
  // Three ways to have no usable CA: no entry at all, an entry without a PEM block, and an empty
  // entry together with a server name.
  for (const TlsClientSettings& settings :
       {TlsClientSettings{}, TlsClientSettings{{"not PEM"}, std::nullopt}, TlsClientSettings{{""}, "localhost"}}) {
    expect_transport(connect(config_with(settings, 3s), local("https", server->port())), "no CA");
  }
  ::unsetenv("GRPC_DEFAULT_SSL_ROOTS_FILE_PATH");
  std::filesystem::remove(roots);
  EXPECT_TRUE(server->calls().empty());
}

// Two connects with the same configuration must give distinct channel objects, so that one user's
// channel does not depend on another's.
TEST(ConnectEndpoint, EveryConnectMakesItsOwnConnection) {
  auto server = start_server();
  ASSERT_TRUE(server);
  PeerConfig config = config_with(std::nullopt);
  auto a = connect(config, server->endpoint());
  auto b = connect(config, server->endpoint());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->get(), b->get());
  // Stopping one channel's use leaves the other working on its own.
  a->reset();
  EXPECT_FALSE(call(*b).has_value());  // UNIMPLEMENTED from the server
  // The one recorded call is the one made through b, after a was released.
  EXPECT_EQ(server->calls().size(), 1u);
}

// Waits until the channel has noticed that its connection is gone.
bool wait_until_not_ready(const std::shared_ptr<grpc::Channel>& channel) {
  auto until = std::chrono::steady_clock::now() + 5s;
  // GetState(false) reads the state without asking the channel to connect, so the polling does not
  // itself bring the connection back. After 5s the function gives up and returns false, which
  // turns a hang into a failed assertion.
  while (channel->GetState(false) == GRPC_CHANNEL_READY) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ConnectEndpoint, ReconnectsOnTheNextCallAfterLosingItsConnection) {
  auto first = start_server();
  ASSERT_TRUE(first);
  // Saved now because the server object is destroyed before its port is needed again.
  const uint16_t port = first->port();
  auto channel = connect(config_with(std::nullopt), first->endpoint());
  ASSERT_TRUE(channel.has_value());
  EXPECT_EQ(call(*channel).error().code, static_cast<int32_t>(protocol::StatusCode::Unimplemented));

  // The server goes away and comes back on the same port: the next call
  // opens a new connection by itself.
  first.reset();
  // Without this wait the next call could still go out on the dying connection and fail, instead
  // of opening a new one.
  ASSERT_TRUE(wait_until_not_ready(*channel));
  ServerOptions same_port;
  // The channel keeps the address it was made for, so the new server has to listen on the same
  // port to be found.
  same_port.port = port;
  auto second = start_server(same_port);
  ASSERT_TRUE(second);
  EXPECT_EQ(call(*channel).error().code, static_cast<int32_t>(protocol::StatusCode::Unimplemented));
  EXPECT_EQ(second->calls().size(), 1u);

  // Gone again: the call that finds nobody fails with UNAVAILABLE and the
  // connect failure's text; once the server is back, calls go through
  // again (after gRPC's own reconnect backoff).
  second.reset();
  ASSERT_TRUE(wait_until_not_ready(*channel));
  auto failed = call(*channel);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, static_cast<int32_t>(protocol::StatusCode::Unavailable));
  EXPECT_FALSE(failed.error().message.empty());
  auto third = start_server(same_port);
  ASSERT_TRUE(third);
  auto until = std::chrono::steady_clock::now() + 10s;
  // Starts as the failed result, so the checks after the loop have a defined value to look at even
  // if no attempt gets through.
  std::expected<protocol::GetStorageInfoResponse, protocol::Status> again = failed;
  while (std::chrono::steady_clock::now() < until) {
    again = call(*channel);
    // Any status other than UNAVAILABLE ends the retries, so an unexpected one is caught by the
    // check below and not hidden by another attempt.
    if (!again.has_value() && again.error().code != static_cast<int32_t>(protocol::StatusCode::Unavailable)) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().code, static_cast<int32_t>(protocol::StatusCode::Unimplemented));
  // The attempts that ended in UNAVAILABLE did not reach this server, so it has seen just the last
  // one, however many were made.
  EXPECT_EQ(third->calls().size(), 1u);
}

// Separates an empty token from an absent one: the empty one still sends "Bearer " with nothing
// after it, while the absent one sends no authorization entry. The second token runs from the
// space to the tilde, the two ends of printable ASCII, and must arrive unchanged.
TEST(Token, SentAsBearerOnlyWhenPresent) {
  auto server = start_server();
  ASSERT_TRUE(server);
  auto channel = connect(config_with(std::nullopt), server->endpoint());
  ASSERT_TRUE(channel.has_value());
  (void)call(*channel, std::string("s3cret-token"));
  (void)call(*channel, std::string("~ !visible ASCII/+="));
  (void)call(*channel, std::string(""));
  (void)call(*channel);
  // The calls were made one after the other, so index i here is the i-th call above.
  auto calls = server->calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].authorization, "Bearer s3cret-token");
  EXPECT_EQ(calls[1].authorization, "Bearer ~ !visible ASCII/+=");
  EXPECT_EQ(calls[2].authorization, "Bearer ");
  EXPECT_EQ(calls[3].authorization, std::nullopt);
}

TEST(Token, NotValidMetadataFailsEachCallWithoutShowingIt) {
  // The token with the zero byte is built with an explicit length of 10 (three letters, the zero
  // byte and six letters), since the string would otherwise end at the zero byte and leave a valid
  // token.
  auto server = start_server();
  ASSERT_TRUE(server);
  auto channel = connect(config_with(std::nullopt), server->endpoint());
  ASSERT_TRUE(channel.has_value());
  // gRPC C++ would abort the process on any of these bytes (tab and
  // non-ASCII included): each call fails on its own instead.
  for (std::string token : {std::string("line\nfeed-secret"), std::string("nul\0secret", 10),
                            std::string("del\x7Fsecret"), std::string("tab\tsecret"),
                            std::string("caf\xC3\xA9-secret")}) {
    auto reply = call(*channel, token);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().code, static_cast<int32_t>(protocol::StatusCode::Internal));
    EXPECT_EQ(reply.error().message, "token is not valid metadata");
    // Each token above contains the word "secret", so this one check covers all of them; a new
    // token in the list needs the word too.
    EXPECT_THAT(PeerError::status(reply.error()).message(), ::testing::Not(::testing::HasSubstr("secret")));
  }
  // No request arrived, which shows that the tokens are refused on the client's side before
  // anything is sent.
  EXPECT_TRUE(server->calls().empty());
}

}  // namespace
}  // namespace velmor::peer
