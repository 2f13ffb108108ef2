// The call layer against a real gRPC server on 127.0.0.1 (the link test
// support's fake), whose replies are made by the generated classes.
#include "protocol/clients.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include <unistd.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "protocol/grpc_setup.h"
#include "runtime/async_runtime.h"
#include "tests/support/grpc/fake_server.h"
#include "tests/support/link/velmor.pb.h"

namespace velmor::protocol {
namespace {

namespace pb = ::velmor::v1;
namespace link = ::velmor::testing::link;
using link::Step;
using runtime::block_on;
using namespace std::chrono_literals;

// Drives the client call layer over a real gRPC channel to an in-process server that plays
// scripted replies, then compares both what the caller got and what the server saw. SetUp gives
// each fixture test its own server and channel, so scripts and recorded calls do not carry over
// between tests. A script has to be installed before the call it answers, and block_on then runs
// the client coroutine to its result on the test thread. The cancellation tests install a handler
// instead, which records the server side of the call so that its end can be polled. The two
// ClientsChannel tests use no fixture and no server.
class ClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto server = link::FakeServer::start();
    // A fatal failure in SetUp makes gtest skip the test body, so the tests can dereference
    // server_ without checking it.
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    // The port is read from the running server, so the channel can only be made after start() has
    // succeeded.
    channel_ = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(server_->port()),
                                         grpc::InsecureChannelCredentials(), channel_arguments());
  }

  TransactorClient transactor(std::optional<std::string> token = std::nullopt) {
    return TransactorClient(channel_, std::move(token));
  }
  PeerServerClient peer_server() { return PeerServerClient(channel_, std::nullopt); }

  std::expected<SyncResponse, Status> sync(const TransactorClient& client) {
    return block_on(client.sync(SyncRequest{"db"}));
  }

  std::unique_ptr<link::FakeServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// The shortest reply that can be told apart from another: tests pick a distinct basis, such as 5
// and 6, to see which message was decoded.
pb::SyncResponse sync_response(uint64_t basis) {
  pb::SyncResponse r;
  r.set_basis_t(basis);
  return r;
}

pb::SubscribeItem heartbeat(uint64_t basis) {
  pb::SubscribeItem item;
  item.mutable_heartbeat()->set_basis_t(basis);
  return item;
}

// Leaves source empty. Status compares all its members, so an EXPECT_EQ against this value also
// requires that the call layer reported no underlying error.
Status status(StatusCode code, std::string message) {
  return Status{static_cast<int32_t>(code), std::move(message), std::nullopt};
}

TEST_F(ClientsTest, UnaryCallSendsTheRequestAndDecodesTheReply) {
  server_->push_script(link::kTransactorSync, {Step::message(sync_response(42)), Step::end()});
  auto reply = sync(transactor("s3cret"));
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->basis_t, 42u);
  auto calls = server_->calls(link::kTransactorSync);
  ASSERT_EQ(calls.size(), 1u);
  // The recorded request is the raw message body, so it is compared with the codec's own bytes;
  // the codec itself is checked against the generated classes in the differential test.
  EXPECT_EQ(calls[0].request, encode(SyncRequest{"db"}));
  EXPECT_EQ(calls[0].authorization, std::optional<std::string>("Bearer s3cret"));
}

TEST_F(ClientsTest, AuthorizationMetadata) {
  struct Case {
    std::optional<std::string> token;
    std::optional<std::string> sent;  // nullopt: no entry at all
  };
  // No token and an empty token are different cases: nullopt sends no authorization entry, while
  // an empty string still sends the scheme followed by a space.
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {"", "Bearer "},
      {"letters", "Bearer letters"},
      {"printable ~!", "Bearer printable ~!"},
  };
  for (const Case& c : cases) {
    server_->push_script(link::kTransactorSync, {Step::message(sync_response(1)), Step::end()});
    auto reply = sync(transactor(c.token));
    ASSERT_TRUE(reply) << reply.error().message << " for " << c.token.value_or("(none)");
    auto calls = server_->calls(link::kTransactorSync);
    // The server is shared by all the cases and its call list keeps growing, so back() picks out
    // the call just made.
    EXPECT_EQ(calls.back().authorization, c.sent) << c.token.value_or("(none)");
  }
}

TEST_F(ClientsTest, TokenThatIsNotValidMetadataFailsEveryCallBeforeSending) {
  // Tab and non-ASCII bytes included: gRPC C++ would abort the process on
  // them rather than send them.
  for (std::string bad : {std::string("line\nfeed"), std::string("del\x7f"), std::string("nul\0x", 5),
                          std::string("with\ttab"), std::string("caf\xc3\xa9")}) {
    // The constructor accepts the bad token without an error; the failure shows up in the calls.
    // The explicit length 5 in the NUL case keeps the byte after the NUL, which a plain C string
    // would cut off.
    auto client = transactor(bad);
    // The second round shows that the failure belongs to the client and is not used up by the
    // first call.
    for (int i = 0; i < 2; ++i) {
      auto reply = sync(client);
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), status(StatusCode::Internal, "token is not valid metadata"));
      // The token is a credential, so the error text must not echo it.
      EXPECT_EQ(reply.error().message.find(bad), std::string::npos);
    }
    // A streaming call is refused at subscribe itself, before there is a stream to read. Code 13
    // is StatusCode::Internal.
    auto stream = block_on(client.subscribe(SubscribeRequest{"db", 3, 0}));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().code, 13);
  }
  // Asked without a method name, so it covers sync and subscribe together: no bad token led to a
  // call on the server.
  EXPECT_TRUE(server_->calls().empty());
}

TEST_F(ClientsTest, UnaryReplyShapes) {
  struct Case {
    const char* name;
    link::Script script;
    // Either the basis_t of the decoded reply or the exact Status the call must fail with.
    std::expected<uint64_t, Status> want;
  };
  std::vector<Case> cases;
  cases.push_back({"no message", {Step::end()}, std::unexpected(status(StatusCode::Internal, "Missing response message."))});
  cases.push_back({"status at the start",
                   {Step::status(grpc::StatusCode::FAILED_PRECONDITION, "node is on standby")},
                   std::unexpected(status(StatusCode::FailedPrecondition, "node is on standby"))});
  // A message followed by a failing status is a failure: the client has to wait for the end of the
  // call before it reports success, and basis 5 is discarded.
  cases.push_back({"status in the trailers",
                   {Step::message(sync_response(5)), Step::status(grpc::StatusCode::UNAVAILABLE, "gone")},
                   std::unexpected(status(StatusCode::Unavailable, "gone"))});
  // Only the first message counts. The 6 and the lone 0xff byte, which is not a complete Protocol
  // Buffers tag, must be skipped without decoding, or the call would return 6 or a decode failure.
  cases.push_back({"later messages dropped",
                   {Step::message(sync_response(5)), Step::message(sync_response(6)), Step::raw("\xff"), Step::end()},
                   5u});
  // Byte 0x0a is the tag of field 1 with wire type 2 (1 * 8 + 2 = 10), followed by length 0. Field
  // 1 is basis_t, a varint, so the decoder must reject the wire type and name the field.
  cases.push_back({"undecodable",
                   {Step::raw(std::string("\x0a\x00", 2)), Step::end()},
                   std::unexpected(status(StatusCode::Internal,
                                          "failed to decode Protobuf message: SyncResponse.basis_t: invalid wire "
                                          "type: LengthDelimited (expected Varint)"))});
  // The limit is inclusive: 4194304 bytes decode normally, and the next case, with 4194305, fails
  // with OUT_OF_RANGE.
  cases.push_back({"exactly the limit",
                   {Step::raw(link::padded_to(sync_response(9).SerializeAsString(), kMaxResponseMessageBytes)),
                    Step::end()},
                   9u});
  cases.push_back({"one byte over the limit",
                   {Step::raw(link::padded_to(sync_response(9).SerializeAsString(), kMaxResponseMessageBytes + 1)),
                    Step::end()},
                   std::unexpected(status(StatusCode::OutOfRange,
                                          "Error, decoded message length too large: found 4194305 bytes, the "
                                          "limit is: 4194304 bytes"))});
  for (Case& c : cases) {
    server_->push_script(link::kTransactorSync, std::move(c.script));
    auto reply = sync(transactor());
    if (c.want) {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error().message;
      EXPECT_EQ(reply->basis_t, *c.want) << c.name;
    } else {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error(), c.want.error()) << c.name;
    }
  }
}

// Reads a whole stream: the items, then the end or a failure.
struct Drained {
  std::vector<SubscribeItem> items;
  std::optional<Status> failure;
};

// Takes the client by value so that the coroutine frame owns it across every suspension. The outer
// error means subscribe itself failed; a failure after the stream was opened goes into
// Drained::failure, next to the items read before it.
asio::awaitable<std::expected<Drained, Status>> drain(TransactorClient client) {
  SubscribeRequest request{"db", 3, 0};
  auto stream = co_await client.subscribe(request);
  if (!stream) co_return std::unexpected(stream.error());
  Drained out;
  for (;;) {
    // next() has three results: an error, an empty optional for an end with OK, or an item.
    auto item = co_await stream->next();
    if (!item) {
      out.failure = item.error();
      // A failed stream keeps reporting its failure.
      auto again = co_await stream->next();
      // Overwrites the real failure with a marker status when the second read differs from the
      // first, so the caller's comparison of failure then fails.
      if (again || again.error() != item.error()) out.failure = status(StatusCode::Unknown, "not latched");
      break;
    }
    if (!*item) break;
    out.items.push_back(std::move(**item));
  }
  co_return out;
}

TEST_F(ClientsTest, StreamingReplyShapes) {
  auto big = heartbeat(3).SerializeAsString();
  // The middle message has tag 0x2a, field 5 with wire type 2 (5 * 8 + 2 = 42), which is not a
  // member of the item oneof. It must still arrive as an item, holding monostate, instead of being
  // dropped or ending the stream. The third is exactly at the size limit.
  server_->push_script(link::kTransactorSubscribe,
                       {Step::message(heartbeat(1)), Step::raw(std::string("\x2a\x00", 2)),
                        Step::raw(link::padded_to(big, kMaxResponseMessageBytes)), Step::end()});
  auto ok = block_on(drain(transactor()));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->items.size(), 3u);
  EXPECT_EQ(ok->items[0].item, SubscribeItem::Item(Heartbeat{1}));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(ok->items[1].item));
  EXPECT_EQ(ok->items[2].item, SubscribeItem::Item(Heartbeat{3}));
  EXPECT_FALSE(ok->failure);

  // A status before any message fails the call itself.
  server_->push_script(link::kTransactorSubscribe, {Step::status(grpc::StatusCode::NOT_FOUND, "no such db")});
  auto refused = block_on(drain(transactor()));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), status(StatusCode::NotFound, "no such db"));

  // After an item, a status is a read failure.
  server_->push_script(link::kTransactorSubscribe,
                       {Step::message(heartbeat(1)), Step::status(grpc::StatusCode::ABORTED, "later")});
  auto later = block_on(drain(transactor()));
  ASSERT_TRUE(later);
  EXPECT_EQ(later->items.size(), 1u);
  EXPECT_EQ(later->failure, status(StatusCode::Aborted, "later"));

  // An oversized item fails the stream with OUT_OF_RANGE.
  server_->push_script(link::kTransactorSubscribe,
                       {Step::message(heartbeat(1)), Step::raw(link::padded_to(big, 5 * 1024 * 1024)), Step::end()});
  auto oversized = block_on(drain(transactor()));
  ASSERT_TRUE(oversized);
  EXPECT_EQ(oversized->items.size(), 1u);
  EXPECT_EQ(oversized->failure,
            status(StatusCode::OutOfRange, "Error, decoded message length too large: found 5242880 bytes, the limit "
                                           "is: 4194304 bytes"));

  // An undecodable item names the path, innermost first.
  server_->push_script(link::kTransactorSubscribe, {Step::raw(std::string("\x0a\x02\x0a\x00", 4)), Step::end()});
  auto bad = block_on(drain(transactor()));
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->failure, status(StatusCode::Internal,
                                 "failed to decode Protobuf message: Handshake.basis_t: SubscribeItem.item: invalid "
                                 "wire type: LengthDelimited (expected Varint)"));

  // An empty stream ending with OK.
  server_->push_script(link::kTransactorSubscribe, {Step::end()});
  auto empty = block_on(drain(transactor()));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->items.empty());
  EXPECT_FALSE(empty->failure);
}

// The server side of a call, watched without keeping it alive (the server
// holds its handler, so a strong reference would never be released).
struct Captured {
  std::mutex mu;
  bool seen = false;                // guarded by mu
  std::weak_ptr<link::Call> call;  // guarded by mu

  // False until the handler has run, since an unset weak_ptr would otherwise look like a call that
  // is already gone. After that, an expired pointer counts as ended, because the server has
  // released the call.
  bool ended() {
    std::lock_guard lock(mu);
    if (!seen) return false;
    auto c = call.lock();
    return !c || c->ended();
  }
};

// Captures the server side of the calls of `method`, whose reply is
// `script`.
std::shared_ptr<Captured> capture(link::FakeServer& server, std::string_view method, link::Script script) {
  auto captured = std::make_shared<Captured>();
  // The handler holds only a weak reference, so the Captured lives as long as the test keeps the
  // returned pointer. If it is gone, the handler still plays the script and just records nothing.
  std::weak_ptr<Captured> weak = captured;
  server.set_handler(method, [weak, script](const std::shared_ptr<link::Call>& call) {
    if (auto c = weak.lock()) {
      std::lock_guard lock(c->mu);
      c->seen = true;
      c->call = call;
    }
    // Runs after the lock is released, so a test polling ended() is not blocked while the script
    // is sent.
    call->send_all(script);
  });
  return captured;
}

// Polls up to 500 times with 10 ms pauses, about 5 seconds in all. Needed because the server
// learns of a cancellation some time after the client has returned.
bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 500; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST_F(ClientsTest, CancellingTheAwaitingTaskCancelsTheCall) {
  using namespace asio::experimental::awaitable_operators;
  auto server_call = capture(*server_, link::kTransactorSync, {Step::stall()});
  auto client = transactor();
  // The captured client lives in the closure object, not in the coroutine frame, so race has to
  // stay in scope until block_on returns.
  auto race = [client]() -> asio::awaitable<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    // Built in statements of their own: g++ 12 copies temporaries of a
    // co_await expression bitwise.
    SyncRequest request{"db"};
    auto call = client.sync(request);
    auto wait = timer.async_wait(asio::use_awaitable);
    // The || operator cancels the operand that loses. The stalled call cannot finish, so the timer
    // should win with index 1, and the cancellation then reaches the pending sync.
    auto winner = co_await (std::move(call) || std::move(wait));
    co_return winner.index() == 1;
  };
  EXPECT_TRUE(block_on(race()));
  // Makes sure the request really got to the server; otherwise there would be no server side to
  // see cancelled.
  ASSERT_TRUE(server_->wait_for_calls(link::kTransactorSync, 1, 5s));
  EXPECT_TRUE(eventually([&] { return server_call->ended(); }));
}

TEST_F(ClientsTest, DroppingAStreamBeforeItsEndCancelsTheCall) {
  auto server_call = capture(*server_, link::kTransactorSubscribe,
                             {Step::message(heartbeat(1)), Step::message(heartbeat(2)), Step::stall()});
  auto client = transactor();
  auto one = [client]() -> asio::awaitable<std::expected<std::optional<SubscribeItem>, Status>> {
    SubscribeRequest request{"db", 3, 0};
    auto stream = co_await client.subscribe(request);
    if (!stream) co_return std::unexpected(stream.error());
    // Returning destroys the local stream with the second message unread and the call still open,
    // and that destruction is what must cancel the call.
    co_return co_await stream->next();
  };
  auto first = block_on(one());
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->item, SubscribeItem::Item(Heartbeat{1}));
  EXPECT_TRUE(eventually([&] { return server_call->ended(); }));
}

TEST_F(ClientsTest, CancellingAStreamReadCancelsTheCall) {
  using namespace asio::experimental::awaitable_operators;
  auto server_call = capture(*server_, link::kTransactorSubscribe, {Step::message(heartbeat(1)), Step::stall()});
  auto client = transactor();
  // The results tell the outcomes apart: -1 for a failed subscribe, -2 for no first item, 0 if the
  // second read finished, 1 if the timer won.
  auto race = [client]() -> asio::awaitable<int> {
    SubscribeRequest request{"db", 3, 0};
    auto stream = co_await client.subscribe(request);
    if (!stream) co_return -1;
    auto first = co_await stream->next();
    if (!first || !*first) co_return -2;
    asio::steady_timer timer(co_await asio::this_coro::executor, 200ms);
    auto read = stream->next();
    auto wait = timer.async_wait(asio::use_awaitable);
    auto winner = co_await (std::move(read) || std::move(wait));
    co_return static_cast<int>(winner.index());
  };
  EXPECT_EQ(block_on(race()), 1);
  EXPECT_TRUE(eventually([&] { return server_call->ended(); }));
}

TEST_F(ClientsTest, ConnectFailureIsUnavailableAndCallsMayRunConcurrently) {
  // set_script, not push_script, because this one reply has to serve all eight calls. The 50 ms
  // delay keeps each call open long enough for the others to overlap it.
  server_->set_script(link::kTransactorSync, {Step::delay_for(50ms), Step::message(sync_response(7)), Step::end()});
  auto client = transactor();
  std::vector<std::future<std::expected<SyncResponse, Status>>> replies;
  for (int i = 0; i < 8; ++i) {
    // All eight calls are spawned on the shared runtime before any future is waited for, and they
    // use the same client and channel.
    replies.push_back(asio::co_spawn(runtime::AsyncRuntime::instance().executor(), client.sync(SyncRequest{"db"}),
                                     asio::use_future));
  }
  for (auto& r : replies) {
    auto reply = r.get();
    ASSERT_TRUE(reply) << reply.error().message;
    EXPECT_EQ(reply->basis_t, 7u);
  }
  server_->stop();
  // The client keeps its channel after the server is gone, so the next call has to fail by not
  // reaching anyone. The message text is left open and only the code is fixed.
  server_.reset();
  auto down = sync(client);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().code, static_cast<int32_t>(StatusCode::Unavailable)) << down.error().message;
}

TEST(ClientsChannel, GrpcWritesNothingToStderr) {
  // Flushes before the switch so that text already buffered goes to the real stderr and is not
  // counted as output of gRPC.
  fflush(stderr);
  int saved = dup(2);
  char path[] = "/tmp/velmor-grpc-stderr-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Redirects the descriptor itself, which also catches writes that bypass the stdio stream.
  dup2(fd, 2);
  // One target gRPC cannot make a channel for and one where the connection should fail, so both
  // ways of failing are exercised while stderr is captured.
  for (const char* target : {"", "127.0.0.1:1"}) {
    auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), channel_arguments());
    SyncRequest request{"db"};
    auto reply = block_on(TransactorClient(channel, std::nullopt).sync(request));
    EXPECT_FALSE(reply);
  }
  // Flushes again before stderr is restored, so buffered text lands in the file and is measured.
  fflush(stderr);
  dup2(saved, 2);
  close(saved);
  // The offset of the end of the file is the number of bytes written while stderr was redirected.
  off_t written = lseek(fd, 0, SEEK_END);
  close(fd);
  unlink(path);
  EXPECT_EQ(written, 0);
}

TEST(ClientsChannel, ChannelThatCanTakeNoCallGivesServiceWasNotReady) {
  // Targets gRPC cannot make a channel for: the channel fails every call
  // without reaching a server.
  for (const char* target : {"", "ipv4:bad"}) {
    auto channel = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), channel_arguments());
    auto client = TransactorClient(channel, std::nullopt);
    SyncRequest request{"db"};
    auto unary = block_on(client.sync(request));
    ASSERT_FALSE(unary);
    EXPECT_EQ(unary.error().code, static_cast<int32_t>(StatusCode::Unknown));
    EXPECT_TRUE(unary.error().message.starts_with("Service was not ready: ")) << unary.error().message;
    SubscribeRequest subscribe{"db", 3, 0};
    auto stream = block_on(client.subscribe(subscribe));
    ASSERT_FALSE(stream);
    // Equality covers code, message and source, so unary and streaming calls must report the same
    // failure for the same channel.
    EXPECT_EQ(stream.error(), unary.error());
  }
}

}  // namespace
}  // namespace velmor::protocol
