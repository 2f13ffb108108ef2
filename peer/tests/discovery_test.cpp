/*
 * Runs storage discovery against fake transactors on real sockets and checks which endpoint's
 * outcome the caller gets. The helpers script one GetStorageInfo reply per server, run the
 * discovery coroutine to its end on the shared runtime, and compare the result with the expected
 * storage description or error. The tests pin down the search rule: endpoints are tried in the
 * order given, a failure moves on to the next, the first reply that decodes ends the search, and
 * if none answers the last failure is reported. The recorded calls show which servers were
 * contacted and with what token.
 */
#include "peer/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

#include "peer/tests/sockets.h"
#include "runtime/async_runtime.h"
#include "tests/support/grpc/fake_server.h"
#include "tests/support/link/test_certificates.h"
#include "tests/support/link/velmor.pb.h"

namespace velmor::peer {
namespace {

using namespace std::chrono_literals;
using velmor::testing::link::FakeServer;
using velmor::testing::link::kCatalogGetStorageInfo;
using velmor::testing::link::ServerOptions;
using velmor::testing::link::Step;

using Result = std::expected<store::StorageConnection, DiscoveryError>;

// Starts the coroutine on the runtime's executor and blocks the calling thread on the future, so
// it must be called from the test thread and not from a thread the coroutine needs. The database
// name is fixed to "orders", which the request check below relies on.
Result discover(std::vector<std::string> endpoints, std::optional<std::string> token = {},
                std::optional<TlsOptions> tls = {}) {
  return asio::co_spawn(runtime::AsyncRuntime::instance().executor(),
                        discover_storage(std::move(endpoints), "orders", std::move(token), std::move(tls)),
                        asio::use_future)
      .get();
}

using test_sockets::refused_port;

std::string refused() { return "http://127.0.0.1:" + std::to_string(refused_port()); }

// A transactor whose every GetStorageInfo gets the same reply.
std::unique_ptr<FakeServer> transactor(std::vector<Step> reply, ServerOptions options = {}) {
  auto server = FakeServer::start(std::move(options));
  // A failed start is recorded as a test failure and gives null, so callers check the pointer
  // before using the server.
  if (!server) {
    ADD_FAILURE() << server.error();
    return nullptr;
  }
  (*server)->set_script(kCatalogGetStorageInfo, std::move(reply));
  return std::move(*server);
}

// With a null storage the field stays unset in the reply, which discovery reports as NoBackend.
// That differs from passing an empty StorageConnection, which is present on the wire and counts as
// an answer.
Step answer(const velmor::v1::StorageConnection* storage, uint64_t basis_t = 42) {
  velmor::v1::GetStorageInfoResponse r;
  r.set_basis_t(basis_t);
  if (storage) *r.mutable_storage() = *storage;
  return Step::message(r);
}

velmor::v1::StorageConnection filesystem(std::string dir) {
  velmor::v1::StorageConnection s;
  s.mutable_filesystem()->set_data_dir(std::move(dir));
  return s;
}

// The ASSERT macros return from the enclosing function, so this helper has to return void, and a
// failure here ends the helper but not the test that called it.
void expect_peer_error(const Result& r, uint8_t code, std::string_view text) {
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is<DiscoveryError::Peer>()) << r.error().message();
  EXPECT_EQ(r.error().get<DiscoveryError::Peer>()->error.code(), code);
  EXPECT_EQ(r.error().message(), text);
}

TEST(DiscoverStorage, EveryBackendKindComesBackAsSent) {
  std::vector<std::pair<velmor::v1::StorageConnection, store::StorageConnection>> cases;
  {
    velmor::v1::StorageConnection s;
    // Calling the mutable accessor is enough to mark the memory backend as present; it has no
    // fields to fill in here.
    s.mutable_memory();
    cases.push_back({s, {store::MemoryStorage{}}});
  }
  cases.push_back({filesystem("/srv/velmor"), {store::FilesystemStorage{"/srv/velmor"}}});
  {
    velmor::v1::StorageConnection s;
    s.mutable_postgres()->set_connection_string("postgresql://u:pw@127.0.0.1/db");
    cases.push_back({s, {store::PostgreSqlStorage{"postgresql://u:pw@127.0.0.1/db"}}});
  }
  {
    velmor::v1::StorageConnection s;
    s.mutable_turso()->set_path("libsql://x");
    cases.push_back({s, {store::TursoStorage{"libsql://x"}}});
  }
  {
    velmor::v1::StorageConnection s;
    auto* s3 = s.mutable_s3();
    s3->set_bucket("b");
    s3->set_prefix("p/");
    s3->set_access_key_id("AK");
    s3->set_secret_access_key("SK");
    s3->set_session_token("ST");
    s3->set_region("r");
    s3->set_endpoint_url("https://s3.test");
    // A negative expiry is passed on as it is: discovery neither clamps it nor rejects it as
    // expired.
    s3->set_expires_unix_seconds(-5);
    cases.push_back({s, {store::S3Storage{"b", "p/", "AK", "SK", "ST", "r", "https://s3.test", -5}}});
  }
  {
    // Fields left out are empty, the expiry 0.
    velmor::v1::StorageConnection s;
    s.mutable_s3()->set_bucket("only");
    cases.push_back({s, {store::S3Storage{"only", "", "", "", "", "", "", 0}}});
  }
  // A description without a backend is still an answer; the caller refuses it.
  cases.push_back({velmor::v1::StorageConnection{}, {}});
  for (const auto& [sent, expected] : cases) {
    // A fresh server for each case keeps the recorded calls apart, so the count of one below also
    // shows that a good answer is not asked for twice.
    auto server = transactor({answer(&sent)});
    ASSERT_TRUE(server);
    auto r = discover({server->endpoint()});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, expected);
    // The database name is what was asked for.
    auto calls = server->calls(kCatalogGetStorageInfo);
    ASSERT_EQ(calls.size(), 1u);
    velmor::v1::GetStorageInfoRequest request;
    ASSERT_TRUE(request.ParseFromString(calls[0].request));
    EXPECT_EQ(request.database(), "orders");
  }
}

TEST(DiscoverStorage, NoEndpointAtAll) {
  // With an empty list there is no last failure to report, so this case has an error kind of its
  // own instead of a Peer error.
  auto r = discover({});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<DiscoveryError::NoEndpointAccepted>());
  EXPECT_EQ(r.error().message(), "no transactor endpoint accepted storage discovery");
}

TEST(DiscoverStorage, FailingEndpointsAreSkippedUntilOneAnswers) {
  auto fs = filesystem("/data");
  auto good = transactor({answer(&fs)});
  auto denied = transactor({Step::status(grpc::StatusCode::PERMISSION_DENIED, "no")});
  ASSERT_TRUE(good && denied);
  // The three failures are of different kinds: a text that is no URI, a connection that is
  // refused, and a server that answers with an error status. None of them may stop the search
  // before the fourth endpoint.
  auto r = discover({"not a uri", refused(), denied->endpoint(), good->endpoint()});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, store::StorageConnection{store::FilesystemStorage{"/data"}});
  // One call means that a refused request is not repeated before the search moves on.
  EXPECT_EQ(denied->calls().size(), 1u);
}

TEST(DiscoverStorage, FirstAnswerEndsTheSearch) {
  auto fs = filesystem("/data");
  auto without = transactor({answer(nullptr)});
  auto with = transactor({answer(&fs)});
  ASSERT_TRUE(without && with);
  // A reply that decodes but has no storage is final, unlike a failed call: the second endpoint
  // has a backend, yet it must not be asked.
  auto r = discover({without->endpoint(), with->endpoint()});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is<DiscoveryError::NoBackend>());
  EXPECT_EQ(r.error().message(), "transactor returned no direct-storage backend");
  EXPECT_TRUE(with->calls().empty());

  // A good answer first: the next endpoint is never contacted.
  auto r2 = discover({with->endpoint(), without->endpoint()});
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(without->calls().size(), 1u);  // only the earlier discovery's call
}

TEST(DiscoverStorage, TheLastFailureIsReported) {
  auto denied = transactor({Step::status(grpc::StatusCode::PERMISSION_DENIED, "not yours")});
  ASSERT_TRUE(denied);
  // The refusal comes last: the PERMISSION_DENIED is dropped.
  expect_peer_error(discover({denied->endpoint(), refused()}), PeerError::kTransportCode, "transport error");
  // The status comes last.
  expect_peer_error(discover({refused(), denied->endpoint()}), PeerError::kStatusCode,
                    "code: 'The caller does not have permission to execute the specified operation', "
                    "message: \"not yours\"");
  // A bad endpoint text last.
  expect_peer_error(discover({denied->endpoint(), "http://[::1"}), PeerError::kProtocolCode,
                    "protocol error: bad endpoint: invalid URI");
  // The same bad endpoint again, this time to look inside the error: the stored text lacks the
  // "protocol error: " prefix, which message() puts in front.
  Result bad = discover({"http://[::1"});
  const auto* p = bad.error().get<DiscoveryError::Peer>();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->error.get<PeerError::Protocol>()->text, "bad endpoint: invalid URI");
}

TEST(DiscoverStorage, TokenGoesWithEveryCall) {
  auto denied = transactor({Step::status(grpc::StatusCode::UNAVAILABLE, "down")});
  auto fs = filesystem("/data");
  auto good = transactor({answer(&fs)});
  ASSERT_TRUE(denied && good);
  // The first endpoint fails, so this one discovery makes two calls, and the token has to survive
  // the first to be sent with the second.
  ASSERT_TRUE(discover({denied->endpoint(), good->endpoint()}, "tkn").has_value());
  EXPECT_EQ(denied->calls()[0].authorization, "Bearer tkn");
  EXPECT_EQ(good->calls()[0].authorization, "Bearer tkn");
  ASSERT_TRUE(discover({good->endpoint()}).has_value());
  // Index 1 is the second discovery's call to the same server. Without a token the header is
  // absent, not sent with an empty value.
  EXPECT_EQ(good->calls()[1].authorization, std::nullopt);
}

TEST(DiscoverStorage, TokenThatIsNotMetadataFailsEveryEndpointWithoutShowingIt) {
  auto fs = filesystem("/data");
  auto a = transactor({answer(&fs)});
  auto b = transactor({answer(&fs)});
  ASSERT_TRUE(a && b);
  // A line break is not allowed in a metadata value, so the token is refused on the client side.
  // The error has the shape of a status although no server sent one, and neither server records a
  // call.
  auto r = discover({a->endpoint(), b->endpoint()}, "top\nsecret");
  expect_peer_error(r, PeerError::kStatusCode, "code: 'Internal error', message: \"token is not valid metadata\"");
  EXPECT_THAT(r.error().message(), ::testing::Not(::testing::HasSubstr("secret")));
  EXPECT_TRUE(a->calls().empty());
  EXPECT_TRUE(b->calls().empty());
}

// A reply that does not decode fails that endpoint with the decoder's
// INTERNAL status; what it names is the field, never the storage coordinates.
TEST(DiscoverStorage, UndecodableReplyNeverShowsTheCoordinates) {
  velmor::v1::StorageConnection pg;
  // The byte 0xFF can never occur in valid UTF-8, which makes this string field undecodable. The
  // password in front of it is the marker that must not turn up in the error text.
  pg.mutable_postgres()->set_connection_string("postgresql://admin:hunter2@db/\xFF");
  velmor::v1::GetStorageInfoResponse reply;
  *reply.mutable_storage() = pg;
  std::string bytes;
  reply.SerializePartialToString(&bytes);
  // The serialized bytes are sent as a raw reply, so the decoding failure happens in the client
  // under test.
  auto server = transactor({Step::raw(bytes)});
  ASSERT_TRUE(server);
  auto r = discover({server->endpoint()});
  ASSERT_FALSE(r.has_value());
  ASSERT_TRUE(r.error().is<DiscoveryError::Peer>());
  EXPECT_EQ(r.error().get<DiscoveryError::Peer>()->error.code(), PeerError::kStatusCode);
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("failed to decode Protobuf message"));
  EXPECT_THAT(r.error().message(), ::testing::Not(::testing::HasSubstr("hunter2")));
}

TEST(DiscoverStorage, TlsOptionsApplyToEveryEndpoint) {
  auto pki = velmor::testing::link::make_test_certificates();
  ServerOptions options;
  options.tls_cert_pem = pki.server_cert_pem;
  options.tls_key_pem = pki.server_key_pem;
  auto fs = filesystem("/tls");
  auto server = transactor({answer(&fs)}, options);
  ASSERT_TRUE(server);
  // The CA that signed the server's certificate is given as the only root, and the optional domain
  // is left out.
  auto r = discover({server->endpoint()}, std::nullopt, TlsOptions{pki.ca_pem, std::nullopt});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, store::StorageConnection{store::FilesystemStorage{"/tls"}});
  // Without a CA, nothing is trusted.
  expect_peer_error(discover({server->endpoint()}, std::nullopt, TlsOptions{}), PeerError::kTransportCode,
                    "transport error");
  // TLS options with an http endpoint fail before connecting.
  expect_peer_error(discover({refused()}, std::nullopt, TlsOptions{pki.ca_pem, std::nullopt}),
                    PeerError::kTransportCode, "transport error");
}

}  // namespace
}  // namespace velmor::peer
