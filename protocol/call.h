// The byte level of one gRPC call, under the typed clients of
// protocol/clients.h: a call over the generic stub with raw byte buffers,
// sending its one request message and reading replies only when asked.
//
// Every gRPC reaction only records what happened and posts the waiting
// coroutine's continuation to its executor; no work runs on gRPC's threads.
// A call keeps its channel and its ClientContext alive until gRPC reports it
// done, however early its caller lets go; a caller that lets go of an
// unfinished call cancels it. Cancelling the coroutine that awaits a step
// cancels the call (ClientContext::TryCancel); the step then completes once
// gRPC has ended the call.
//
// Client-side statuses, made exactly as if the server had sent them:
//   UNKNOWN  "Service was not ready: {}"  the channel can take no call
//   INTERNAL "token is not valid metadata" (nothing is sent)
//   INTERNAL "Missing response message."  a unary reply without a message
//   OUT_OF_RANGE "Error, decoded message length too large: found {} bytes,
//            the limit is: {} bytes"  a reply message over 4 MiB
//
// A RawStream is used by one task at a time.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>

#include "protocol/status.h"

namespace grpc {
class Channel;
}

namespace velmor::protocol {

// What a call is made on: the channel and the bearer token of the client.
struct CallTarget {
  std::shared_ptr<grpc::Channel> channel;
  std::optional<std::string> token;
};

namespace detail {

class RawCall;

// The reply stream of a started call. Letting go of it before the end of the
// stream cancels the call.
class RawStream {
 public:
  RawStream() = default;  // a stream that has ended
  explicit RawStream(std::shared_ptr<RawCall> call);
  RawStream(RawStream&&) noexcept = default;
  RawStream& operator=(RawStream&&) noexcept;
  ~RawStream();

  // The next reply message, nullopt at the end of the stream, or a status.
  // Asks gRPC for the message only now. After a failure or the end, every
  // further read gives the same outcome.
  asio::awaitable<std::expected<std::optional<std::string>, Status>> next();

 private:
  std::shared_ptr<RawCall> call_;
  // The failure or end already reported, given again by every later read.
  std::optional<std::expected<std::optional<std::string>, Status>> latched_;
};

// A unary call: the bytes of the first reply message.
asio::awaitable<std::expected<std::string, Status>> unary_call(CallTarget target, std::string method,
                                                               std::string request);

// A server-streaming call. Fails with the status when the server ends the
// call with a non-OK status before sending anything; otherwise the stream.
asio::awaitable<std::expected<RawStream, Status>> streaming_call(CallTarget target, std::string method,
                                                                 std::string request);

// The text of the OUT_OF_RANGE status for a message of `found` bytes.
std::string message_too_large_text(size_t found, size_t limit);

// "Bearer " and the token, or the INTERNAL status when a byte of it cannot
// be sent as metadata (outside 0x20-0x7E: gRPC would abort the process).
std::expected<std::string, Status> authorization_value(std::string_view token);

}  // namespace detail
}  // namespace velmor::protocol
