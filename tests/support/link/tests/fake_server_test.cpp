// The scripted server under the fakes, seen from stock gRPC clients: steps,
// statuses before and after items, exact message sizes, delays, stalls,
// gates, script priority, TLS, and reply functions of the peer server.
#include "tests/support/grpc/fake_server.h"

#include <gtest/gtest.h>
#include <grpcpp/create_channel.h>
#include <grpc/support/log.h>
#include <grpcpp/security/credentials.h>

#include <chrono>
#include <thread>

#include "core/wire.h"
#include "tests/support/core/edn_reader.h"
#include "tests/support/link/fake_peer_server.h"
#include "tests/support/link/replies.h"
#include "tests/support/link/test_certificates.h"
#include "tests/support/link/velmor.grpc.pb.h"

namespace velmor::testing::link {
namespace {

using namespace std::chrono_literals;

// Throws on failure because ASSERT macros work only in functions that return void; the test
// framework reports the exception as a failure of the test.
std::unique_ptr<FakePeerServer> start_peer_server(ServerOptions options = {}) {
  auto s = FakePeerServer::start(std::move(options));
  if (!s) throw std::runtime_error(s.error());
  return std::move(*s);
}

// The channel is plaintext, so this serves only fakes started without TLS. It connects when the
// first call is made, not here.
std::unique_ptr<v1::PeerServer::Stub> stub_for(uint16_t port) {
  return v1::PeerServer::NewStub(
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials()));
}

struct StreamResult {
  std::vector<v1::QueryResultChunk> chunks;
  grpc::Status status;
};

// Reads until the stream ends and keeps both the chunks and the status, so a failure after some
// chunks shows both. The request can be empty because a scripted reply does not depend on it. The
// context comes from the caller and must outlive the call.
StreamResult read_query(v1::PeerServer::Stub& stub, grpc::ClientContext& ctx) {
  StreamResult out;
  auto reader = stub.Query(&ctx, v1::QueryRequest());
  v1::QueryResultChunk chunk;
  while (reader->Read(&chunk)) out.chunks.push_back(chunk);
  out.status = reader->Finish();
  return out;
}

// Each case pushes one script, makes one call and compares what the client saw.
TEST(FakeServer, scripted_streams_end_as_scripted) {
  auto fake = start_peer_server();
  auto stub = stub_for(fake->port());
  struct Case {
    const char* name;
    Script script;
    size_t chunks;
    grpc::StatusCode code;
    std::string message;
  };
  // In status_after_items the second chunk follows the status and is never sent, hence one chunk.
  // The empty script of "nothing" ends the stream with OK, unlike a method with no script at all,
  // which answers UNIMPLEMENTED.
  std::vector<Case> cases = {
      {"items_then_end", {query_chunk(1, edn("[[1]]")), query_chunk(1, edn("[[2]]"))}, 2, grpc::StatusCode::OK, ""},
      {"status_at_start", {Step::status(grpc::StatusCode::NOT_FOUND, "no db")}, 0, grpc::StatusCode::NOT_FOUND,
       "no db"},
      {"status_after_items",
       {query_chunk(1, edn("[[1]]")), Step::status(grpc::StatusCode::ABORTED, "mid-stream"), query_chunk(1, edn("[]"))},
       1,
       grpc::StatusCode::ABORTED,
       "mid-stream"},
      {"nothing", {}, 0, grpc::StatusCode::OK, ""},
      {"delays_between_items",
       {Step::delay_for(10ms), query_chunk(1, edn("[]")), Step::delay_for(10ms), query_chunk(1, edn("[]"))},
       2,
       grpc::StatusCode::OK,
       ""},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake->push(kPeerServerQuery, std::move(c.script));
    // A ClientContext serves a single call, so each case makes a new one.
    grpc::ClientContext ctx;
    StreamResult r = read_query(*stub, ctx);
    EXPECT_EQ(r.chunks.size(), c.chunks);
    EXPECT_EQ(r.status.error_code(), c.code);
    EXPECT_EQ(r.status.error_message(), c.message);
  }
}

// A pushed script is used up by one call; a reply set with reply() stays and answers when no
// pushed script is left.
TEST(FakeServer, pushed_scripts_come_first_then_the_reply_then_unimplemented) {
  auto fake = start_peer_server();
  auto stub = stub_for(fake->port());
  auto stats = [&] {
    grpc::ClientContext ctx;
    v1::DbStatsResponse resp;
    grpc::Status st = stub->DbStats(&ctx, v1::DbStatsRequest(), &resp);
    return std::make_pair(st.error_code(), resp.datom_count());
  };
  EXPECT_EQ(stats().first, grpc::StatusCode::UNIMPLEMENTED);
  // Set before the pushes, to show that priority does not depend on the order of registration.
  fake->reply(kPeerServerDbStats, {db_stats_reply(1, 7, 2, 3)});
  fake->push(kPeerServerDbStats, {db_stats_reply(1, 100, 2, 3)});
  fake->push(kPeerServerDbStats, {Step::status(grpc::StatusCode::INTERNAL, "boom")});
  // The datom count tells which script answered: 100 comes from the first push, then INTERNAL from
  // the second, then 7 from the standing reply.
  EXPECT_EQ(stats(), std::make_pair(grpc::StatusCode::OK, uint64_t{100}));
  EXPECT_EQ(stats().first, grpc::StatusCode::INTERNAL);
  EXPECT_EQ(stats(), std::make_pair(grpc::StatusCode::OK, uint64_t{7}));
  // Asked again to show that the standing reply is not used up.
  EXPECT_EQ(stats(), std::make_pair(grpc::StatusCode::OK, uint64_t{7}));
  // Calls that failed are recorded too: the UNIMPLEMENTED one at the start and the four after the
  // pushes.
  EXPECT_EQ(fake->calls(kPeerServerDbStats).size(), 5u);
}

// A reply of exactly the stock client's 4 MiB limit passes it and decodes as
// the record it pads; one byte more is refused by the stock client and
// arrives whole at a client without the limit.
TEST(FakeServer, padded_replies_have_the_exact_size) {
  auto fake = start_peer_server();
  grpc::ChannelArguments unlimited;
  // A value of -1 lifts gRPC's limit on the size of received messages.
  unlimited.SetMaxReceiveMessageSize(-1);
  auto stock = stub_for(fake->port());
  auto open = v1::PeerServer::NewStub(grpc::CreateCustomChannel(
      "127.0.0.1:" + std::to_string(fake->port()), grpc::InsecureChannelCredentials(), unlimited));
  v1::PullResponse pull;
  pull.set_result(wire::encode_value(edn("{:a 1}")));
  struct Case {
    size_t size;
    bool stock_client;
    grpc::StatusCode code;
  };
  for (Case c : {Case{kMaxReplyBytes, true, grpc::StatusCode::OK},
                 Case{kMaxReplyBytes + 1, true, grpc::StatusCode::RESOURCE_EXHAUSTED},
                 Case{kMaxReplyBytes + 1, false, grpc::StatusCode::OK}}) {
    std::string bytes = padded_to(pull.SerializeAsString(), c.size);
    // The cases differ by a single byte, so a wrong size here would make the status checks below
    // meaningless.
    ASSERT_EQ(bytes.size(), c.size);
    fake->push(kPeerServerPull, {Step::raw(bytes)});
    grpc::ClientContext ctx;
    v1::PullResponse got;
    grpc::Status st = (c.stock_client ? stock : open)->Pull(&ctx, v1::PullRequest(), &got);
    ASSERT_EQ(st.error_code(), c.code) << st.error_message();
    if (st.ok()) {
      EXPECT_EQ(got.result(), pull.result());
      EXPECT_EQ(got.ByteSizeLong(), c.size);  // the padding arrived whole, kept as an unknown field
    }
  }
  // Small sizes too: every length of the padding's length varint.
  for (size_t size : {size_t{20}, size_t{200}, size_t{20000}, size_t{3'000'000}}) {
    std::string bytes = padded_to(pull.SerializeAsString(), size);
    EXPECT_EQ(bytes.size(), size);
    v1::PullResponse back;
    ASSERT_TRUE(back.ParseFromString(bytes));
    EXPECT_EQ(back.result(), pull.result());
  }
}

TEST(FakeServer, stalled_call_ends_when_the_client_cancels_and_gates_hold_until_released) {
  auto fake = start_peer_server();
  auto stub = stub_for(fake->port());
  // The chunk after the stall must never arrive: a stall ends only with the call itself.
  fake->push(kPeerServerQuery, {query_chunk(1, edn("[[1]]")), Step::stall(), query_chunk(1, edn("[[2]]"))});
  {
    grpc::ClientContext ctx;
    auto reader = stub->Query(&ctx, v1::QueryRequest());
    v1::QueryResultChunk chunk;
    ASSERT_TRUE(reader->Read(&chunk));
    // The cancel comes from a second thread because this one blocks in Read. The short sleep gives
    // Read time to start waiting.
    std::thread cancel([&] {
      std::this_thread::sleep_for(30ms);
      ctx.TryCancel();
    });
    // Read returns false for any end of the stream; only Finish tells that it was a cancel.
    EXPECT_FALSE(reader->Read(&chunk));
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::CANCELLED);
    // The thread holds a reference to ctx, so it must end before the block does.
    cancel.join();
  }

  // Unlike a stall, a gate lets the script go on once it is released, so here the second chunk
  // does arrive.
  fake->push(kPeerServerQuery, {query_chunk(1, edn("[[1]]")), Step::wait_gate("go"), query_chunk(1, edn("[[2]]"))});
  grpc::ClientContext ctx;
  auto reader = stub->Query(&ctx, v1::QueryRequest());
  v1::QueryResultChunk chunk;
  ASSERT_TRUE(reader->Read(&chunk));
  std::thread opener([&] {
    std::this_thread::sleep_for(30ms);
    fake->server().release("go");
  });
  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(reader->Read(&chunk));
  // The opener may begin its 30 ms sleep before the clock is read, so the measured wait can fall a
  // little short; 20 ms leaves room for that.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);
  EXPECT_EQ(chunk.rows(), wire::encode_value(edn("[[2]]")));
  EXPECT_FALSE(reader->Read(&chunk));
  EXPECT_TRUE(reader->Finish().ok());
  opener.join();
}

TEST(FakeServer, stopping_ends_stalled_calls) {
  auto fake = start_peer_server();
  auto stub = stub_for(fake->port());
  // The script never sends a reply, so the client can return only when the server stops.
  fake->reply(kPeerServerPull, {Step::stall()});
  std::thread client([&] {
    grpc::ClientContext ctx;
    v1::PullResponse resp;
    grpc::Status st = stub->Pull(&ctx, v1::PullRequest(), &resp);
    EXPECT_FALSE(st.ok());
  });
  // Without this wait the server could stop before the call arrives, and the test would pass with
  // no call stalled. Five seconds is only the upper bound.
  ASSERT_TRUE(fake->server().wait_for_calls(kPeerServerPull, 1, 5s));
  fake->stop();
  // Returns only if stop() ended the call, so a stall that survived it would hang the test here.
  client.join();
}

TEST(FakeServer, reply_functions_see_the_request_bytes) {
  auto fake = start_peer_server();
  auto stub = stub_for(fake->port());
  // The script is computed for each call from the serialized request. The reply holds the database
  // name and the entity, which shows that both reached the function.
  fake->on(kPeerServerPull, [](std::string_view request) -> Script {
    v1::PullRequest req;
    if (!req.ParseFromString(std::string(request))) return {Step::status(grpc::StatusCode::INTERNAL, "bad request")};
    auto entity = wire::decode_value(req.entity());
    return {pull_reply(Edn::vector({Edn::str(req.selector().database()), *entity}))};
  });
  v1::PullRequest req;
  req.mutable_selector()->set_database("db");
  req.set_entity(wire::encode_value(Edn::long_(42)));
  grpc::ClientContext ctx;
  v1::PullResponse resp;
  ASSERT_TRUE(stub->Pull(&ctx, req, &resp).ok());
  EXPECT_EQ(wire::decode_value(resp.result()).value(), edn("[\"db\" 42]"));
  auto calls = fake->calls(kPeerServerPull);
  ASSERT_EQ(calls.size(), 1u);
  // The recorded call keeps the request as the bytes the client sent, so tests can compare or
  // parse them later.
  EXPECT_EQ(calls[0].request, req.SerializeAsString());
}

// One server, two clients: the one that trusts the signing CA gets its answer, the one that trusts
// the unrelated CA never completes a handshake.
TEST(FakeServer, serves_tls_to_clients_that_trust_its_ca) {
  TestCertificates certs = make_test_certificates();
  ServerOptions options;
  options.tls_cert_pem = certs.server_cert_pem;
  options.tls_key_pem = certs.server_key_pem;
  auto fake = start_peer_server(options);
  EXPECT_EQ(fake->endpoint(), "https://127.0.0.1:" + std::to_string(fake->port()));
  fake->reply(kPeerServerDbStats, {db_stats_reply(5, 0, 0, 0)});
  // The refused handshake is expected; gRPC would log it to stderr. The
  // test binary keeps gRPC quiet from here on.
  gpr_set_log_function([](gpr_log_func_args*) {});
  // Iterates over pointers so that the check below can tell by address which CA is in use.
  for (const std::string* ca : {&certs.ca_pem, &certs.other_ca_pem}) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = *ca;
    auto stub = v1::PeerServer::NewStub(
        grpc::CreateChannel("127.0.0.1:" + std::to_string(fake->port()), grpc::SslCredentials(ssl)));
    grpc::ClientContext ctx;
    // Bounds the call if the handshake hangs. The refused client must fail with UNAVAILABLE;
    // running into the deadline would give another code and fail the test.
    ctx.set_deadline(std::chrono::system_clock::now() + 5s);
    v1::DbStatsResponse resp;
    grpc::Status st = stub->DbStats(&ctx, v1::DbStatsRequest(), &resp);
    if (ca == &certs.ca_pem) {
      ASSERT_TRUE(st.ok()) << st.error_message();
      EXPECT_EQ(resp.basis_t(), 5u);
    } else {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
    }
  }
}

}  // namespace
}  // namespace velmor::testing::link
