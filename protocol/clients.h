// The three service clients of the velmor.v1 package over one gRPC channel:
// TransactorClient (Subscribe, Sync, Transact), CatalogClient
// (GetStorageInfo) and PeerServerClient (Transact, Query, Pull, Datoms,
// DbStats). Each is made from a channel and an optional bearer token, which
// every call sends as its `authorization` metadata "Bearer {token}" (no entry
// at all without a token; a token that cannot be sent fails each call with
// INTERNAL "token is not valid metadata" before anything is sent).
//
// Calls set no deadline and no compression. Every failure is a Status: the
// server's, the transport's as gRPC reports it, or the client-side statuses
// of protocol/call.h; a reply that does not decode is INTERNAL "failed to
// decode Protobuf message: ...". Cancelling the coroutine that awaits a call
// (or a stream read) cancels the call.
//
// Requests are taken by reference and encoded before the call starts, so a
// request built as a temporary inside a co_await expression is never copied
// into a coroutine frame (g++ 12 copies such temporaries bitwise).
//
// Clients are cheap to copy (the copies share the channel) and may be used
// from any number of tasks at once; a ClientStream belongs to one task.
// Channels come from the link (peer/channel.h), made with
// protocol::channel_arguments().
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <asio/awaitable.hpp>

#include "protocol/call.h"
#include "protocol/codec.h"
#include "protocol/messages.h"
#include "protocol/status.h"

namespace velmor::protocol {

// The method paths of the three services.
inline constexpr const char* kSubscribePath = "/velmor.v1.Transactor/Subscribe";
inline constexpr const char* kSyncPath = "/velmor.v1.Transactor/Sync";
inline constexpr const char* kTransactorTransactPath = "/velmor.v1.Transactor/Transact";
inline constexpr const char* kGetStorageInfoPath = "/velmor.v1.Catalog/GetStorageInfo";
inline constexpr const char* kPeerServerTransactPath = "/velmor.v1.PeerServer/Transact";
inline constexpr const char* kQueryPath = "/velmor.v1.PeerServer/Query";
inline constexpr const char* kPullPath = "/velmor.v1.PeerServer/Pull";
inline constexpr const char* kDatomsPath = "/velmor.v1.PeerServer/Datoms";
inline constexpr const char* kDbStatsPath = "/velmor.v1.PeerServer/DbStats";

// The reply stream of a server-streaming call. Each next() asks for one
// message: the decoded item, nullopt at the end of the stream, or a status
// (after which every next() gives the same). Letting go of a stream before
// its end cancels the call.
template <class Item>
class ClientStream {
 public:
  ClientStream() = default;  // a stream that has ended
  explicit ClientStream(detail::RawStream raw) : raw_(std::move(raw)) {}
  ClientStream(ClientStream&&) noexcept = default;
  ClientStream& operator=(ClientStream&&) noexcept = default;

  asio::awaitable<std::expected<std::optional<Item>, Status>> next() {
    if (failed_) co_return std::unexpected(*failed_);
    auto bytes = co_await raw_.next();
    if (!bytes) co_return std::unexpected(bytes.error());
    if (!*bytes) co_return std::optional<Item>();
    auto item = decode_response<Item>(**bytes);
    if (!item) {
      failed_ = item.error();
      raw_ = detail::RawStream(nullptr);  // cancels the rest of the call
      co_return std::unexpected(item.error());
    }
    co_return std::optional<Item>(std::move(*item));
  }

 private:
  detail::RawStream raw_;
  std::optional<Status> failed_;
};

// What the three clients share: the channel and the token.
class ServiceClient {
 public:
  ServiceClient(std::shared_ptr<grpc::Channel> channel, std::optional<std::string> token)
      : target_{std::move(channel), std::move(token)} {}

  const std::shared_ptr<grpc::Channel>& channel() const { return target_.channel; }

 protected:
  // Static, taking the target by value: a call's coroutine owns what it
  // uses, so it may outlive the client it was started from.
  template <class Response>
  static asio::awaitable<std::expected<Response, Status>> unary(CallTarget target, const char* method,
                                                                std::string request) {
    std::string path = method;
    auto bytes = co_await detail::unary_call(std::move(target), std::move(path), std::move(request));
    if (!bytes) co_return std::unexpected(bytes.error());
    co_return decode_response<Response>(*bytes);
  }

  template <class Item>
  static asio::awaitable<std::expected<ClientStream<Item>, Status>> streaming(CallTarget target, const char* method,
                                                                              std::string request) {
    std::string path = method;
    auto raw = co_await detail::streaming_call(std::move(target), std::move(path), std::move(request));
    if (!raw) co_return std::unexpected(raw.error());
    co_return ClientStream<Item>(std::move(*raw));
  }

  CallTarget target_;
};

class TransactorClient : public ServiceClient {
 public:
  using ServiceClient::ServiceClient;

  asio::awaitable<std::expected<ClientStream<SubscribeItem>, Status>> subscribe(const SubscribeRequest& request) const {
    return streaming<SubscribeItem>(target_, kSubscribePath, encode(request));
  }
  asio::awaitable<std::expected<SyncResponse, Status>> sync(const SyncRequest& request) const {
    return unary<SyncResponse>(target_, kSyncPath, encode(request));
  }
  asio::awaitable<std::expected<TransactResponse, Status>> transact(const TransactRequest& request) const {
    return unary<TransactResponse>(target_, kTransactorTransactPath, encode(request));
  }
};

class CatalogClient : public ServiceClient {
 public:
  using ServiceClient::ServiceClient;

  asio::awaitable<std::expected<GetStorageInfoResponse, Status>> get_storage_info(
      GetStorageInfoRequest request) const {
    return unary<GetStorageInfoResponse>(target_, kGetStorageInfoPath, encode(request));
  }
};

class PeerServerClient : public ServiceClient {
 public:
  using ServiceClient::ServiceClient;

  asio::awaitable<std::expected<TransactResponse, Status>> transact(const TransactRequest& request) const {
    return unary<TransactResponse>(target_, kPeerServerTransactPath, encode(request));
  }
  asio::awaitable<std::expected<ClientStream<QueryResultChunk>, Status>> query(const QueryRequest& request) const {
    return streaming<QueryResultChunk>(target_, kQueryPath, encode(request));
  }
  asio::awaitable<std::expected<PullResponse, Status>> pull(const PullRequest& request) const {
    return unary<PullResponse>(target_, kPullPath, encode(request));
  }
  asio::awaitable<std::expected<ClientStream<DatomChunk>, Status>> datoms(const DatomsRequest& request) const {
    return streaming<DatomChunk>(target_, kDatomsPath, encode(request));
  }
  asio::awaitable<std::expected<DbStatsResponse, Status>> db_stats(const DbStatsRequest& request) const {
    return unary<DbStatsResponse>(target_, kDbStatsPath, encode(request));
  }
};

}  // namespace velmor::protocol
