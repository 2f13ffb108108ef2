// FakePeerServer: a peer server for tests of the remote client, serving
// velmor.v1.PeerServer on 127.0.0.1 over a FakeServer. It has no database
// of its own: each method answers from a reply function given by the test
// (raw request bytes in, a Script out, so a test can decode the request
// with the generated classes and serve it from real data), from a fixed
// script, or from scripts pushed for single calls. Every call is recorded
// with its request bytes and `authorization` metadata. Methods without a
// reply end with UNIMPLEMENTED.
//
// The reply builders of replies.h make the messages.
//
// Thread safety: every method may be called from any thread; reply
// functions run on gRPC's threads and must not block.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/grpc/fake_server.h"
#include "tests/support/link/replies.h"

namespace velmor::testing::link {

class FakePeerServer {
 public:
  using ReplyFn = std::function<Script(std::string_view request)>;

  static std::expected<std::unique_ptr<FakePeerServer>, std::string> start(ServerOptions options = {});

  uint16_t port() const { return server_->port(); }
  std::string endpoint() const { return server_->endpoint(); }
  // Scripts for single calls, gates, the recorded calls.
  FakeServer& server() { return *server_; }

  // `method` is a full path (kPeerServerQuery, ...).
  void on(std::string_view method, ReplyFn reply);
  void reply(std::string_view method, Script script) { server_->set_script(method, std::move(script)); }
  void push(std::string_view method, Script script) { server_->push_script(method, std::move(script)); }
  std::vector<RecordedCall> calls(std::string_view method) const { return server_->calls(method); }

  void stop() { server_->stop(); }

 private:
  FakePeerServer() = default;
  std::unique_ptr<FakeServer> server_;
};

}  // namespace velmor::testing::link
