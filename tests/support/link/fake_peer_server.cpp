/*
 * Wraps a FakeServer and answers each registered method by passing the request bytes to a reply
 * function and sending the returned steps.
 */
#include "tests/support/link/fake_peer_server.h"

#include <utility>

namespace velmor::testing::link {

std::expected<std::unique_ptr<FakePeerServer>, std::string> FakePeerServer::start(ServerOptions options) {
  auto server = FakeServer::start(std::move(options));
  if (!server) return std::unexpected(server.error());
  std::unique_ptr<FakePeerServer> fake(new FakePeerServer());
  fake->server_ = std::move(*server);
  return fake;
}

void FakePeerServer::on(std::string_view method, ReplyFn reply) {
  server_->set_handler(method, [reply = std::move(reply)](const std::shared_ptr<Call>& call) {
    // Runs on a gRPC thread, so reply must not block.
    call->send_all(reply(call->info().request));
    call->close();
  });
}

}  // namespace velmor::testing::link
