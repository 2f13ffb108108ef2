#include "protocol/call.h"

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/client_callback.h>

#include "protocol/grpc_setup.h"
#include "runtime/async_runtime.h"

namespace velmor::protocol::detail {
namespace {

Status make_status(StatusCode code, std::string message) {
  return Status{static_cast<int32_t>(code), std::move(message), std::nullopt};
}

Status from_grpc(const grpc::Status& s) {
  return Status{static_cast<int32_t>(s.error_code()), s.error_message(), std::nullopt};
}

std::string to_string(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const grpc::Slice& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

}  // namespace

// One call as a gRPC client reactor. Holds itself (self_) from the start
// until gRPC's OnDone, so the context, the stub and the channel outlive
// every gRPC callback.
class RawCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer>,
                      public std::enable_shared_from_this<RawCall> {
 public:
  explicit RawCall(std::shared_ptr<grpc::Channel> channel) : channel_(std::move(channel)), stub_(channel_) {
    // A channel gRPC could not build at all sits in transient failure from
    // the start and fails each call with UNKNOWN and its reason, without
    // reaching any server.
    failing_channel_ = channel_->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE;
  }

  // The call's outcome as a Status. A channel that could not take the call
  // (UNKNOWN from a failing channel, no server reached) is "Service was
  // not ready"; a channel in transient failure after losing its connection
  // fails calls with UNAVAILABLE instead, which stays as it is.
  Status outcome(const grpc::Status& s) {
    bool reached_server;
    {
      std::lock_guard lock(mu_);
      reached_server = metadata_ok_;
    }
    if (failing_channel_ && !reached_server && s.error_code() == grpc::StatusCode::UNKNOWN) {
      return make_status(StatusCode::Unknown, "Service was not ready: " + s.error_message());
    }
    return from_grpc(s);
  }

  // Starts the call: the request is sent as the one message, then the
  // sending side is closed.
  void start(const std::string& method, std::string request, std::optional<std::string> authorization) {
    if (authorization) context_.AddMetadata("authorization", *authorization);
    grpc::Slice slice(std::move(request));
    request_ = grpc::ByteBuffer(&slice, 1);
    self_ = shared_from_this();
    stub_.PrepareBidiStreamingCall(&context_, method, grpc::StubOptions(), this);
    // gRPC may end a call (OnDone) whenever no operation is pending, after
    // which no read may be started. The hold keeps the call open for reads
    // until the reader has seen the end of the stream or gives up.
    AddHold();
    StartWriteLast(&request_, grpc::WriteOptions());
    StartCall();
  }

  void cancel() { context_.TryCancel(); }

  // Ends the reading side: no read is started afterwards. Idempotent.
  void release_hold() {
    {
      std::lock_guard lock(mu_);
      if (hold_released_) return;
      hold_released_ = true;
      ended_ = true;
    }
    RemoveHold();
  }

  // The caller lets go of an unfinished call: cancel it, so that gRPC ends
  // it, and let it end.
  void abandon() {
    {
      std::lock_guard lock(mu_);
      if (hold_released_ && status_) return;
    }
    cancel();
    release_hold();
  }

  // Waits for the initial metadata. False when the server ended the call
  // without any.
  asio::awaitable<bool> wait_metadata() {
    co_await wait([this] { return metadata_done_; });
    std::lock_guard lock(mu_);
    co_return metadata_ok_;
  }

  // Reads the next message; nullopt once the stream has ended (wait_done()
  // then gives the status). `check_size` off only for replies that are
  // dropped.
  asio::awaitable<std::expected<std::optional<std::string>, Status>> read(bool check_size) {
    {
      std::lock_guard lock(mu_);
      if (ended_) co_return std::optional<std::string>();
      read_done_ = false;
    }
    StartRead(&response_);
    co_await wait([this] { return read_done_; });
    bool ok;
    {
      std::lock_guard lock(mu_);
      ok = read_ok_;
    }
    if (!ok) {
      release_hold();
      co_return std::optional<std::string>();
    }
    grpc::ByteBuffer message = std::move(response_);
    response_.Clear();
    size_t length = message.Length();
    if (check_size && length > kMaxResponseMessageBytes) {
      abandon();
      co_return std::unexpected(make_status(StatusCode::OutOfRange,
                                            message_too_large_text(length, kMaxResponseMessageBytes)));
    }
    if (!check_size) co_return std::optional<std::string>(std::string());
    co_return std::optional<std::string>(to_string(message));
  }

  asio::awaitable<grpc::Status> wait_done() {
    co_await wait([this] { return status_.has_value(); });
    std::lock_guard lock(mu_);
    co_return *status_;
  }

  // ---- gRPC reactions: record, then post the waiter. ----

  void OnReadInitialMetadataDone(bool ok) override {
    std::unique_lock lock(mu_);
    metadata_done_ = true;
    metadata_ok_ = ok;
    wake(lock);
  }

  void OnReadDone(bool ok) override {
    std::unique_lock lock(mu_);
    read_done_ = true;
    read_ok_ = ok;
    wake(lock);
  }

  void OnDone(const grpc::Status& status) override {
    std::shared_ptr<RawCall> self;
    {
      std::unique_lock lock(mu_);
      status_ = status;
      self = std::move(self_);
      wake(lock);
    }
    // The last reference may be this one: release it on the runtime, not on
    // gRPC's thread inside its own reaction.
    asio::post(runtime::AsyncRuntime::instance().executor(), [self = std::move(self)] {});
  }

 private:
  // Completes when ready() holds, checked under mu_. One waiter at a time:
  // a call is driven by one task.
  template <class Ready>
  asio::awaitable<void> wait(Ready ready) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(
        [this, &ready](auto handler) {
          auto executor = asio::get_associated_executor(handler);
          auto slot = asio::get_associated_cancellation_slot(handler);
          std::unique_lock lock(mu_);
          if (ready()) {
            lock.unlock();
            asio::post(executor, std::move(handler));
            return;
          }
          if (slot.is_connected()) {
            std::weak_ptr<RawCall> weak = weak_from_this();
            slot.assign([weak](asio::cancellation_type) {
              if (auto call = weak.lock()) call->cancel();
            });
          }
          ready_ = ready;
          waiter_ = [executor, slot, handler = std::move(handler)]() mutable {
            asio::post(executor, [slot, handler = std::move(handler)]() mutable {
              // The slot is cleared on the waiter's executor, where it is used.
              if (slot.is_connected()) slot.clear();
              std::move(handler)();
            });
          };
        },
        asio::use_awaitable);
  }

  // Called with mu_ held by a reaction: posts the waiter when its condition
  // now holds.
  void wake(std::unique_lock<std::mutex>& lock) {
    if (!waiter_ || !ready_()) return;
    auto waiter = std::move(waiter_);
    waiter_ = nullptr;
    ready_ = nullptr;
    lock.unlock();
    waiter();
  }

  std::shared_ptr<grpc::Channel> channel_;
  bool failing_channel_ = false;
  grpc::GenericStub stub_;
  grpc::ClientContext context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer response_;  // written by gRPC between StartRead and OnReadDone

  std::mutex mu_;
  bool metadata_done_ = false;           // guarded by mu_
  bool metadata_ok_ = false;             // guarded by mu_
  bool read_done_ = false;               // guarded by mu_
  bool read_ok_ = false;                 // guarded by mu_
  bool ended_ = false;                   // guarded by mu_: no read may start
  bool hold_released_ = false;           // guarded by mu_
  std::optional<grpc::Status> status_;   // guarded by mu_
  std::move_only_function<void()> waiter_;  // guarded by mu_
  std::function<bool()> ready_;          // guarded by mu_
  std::shared_ptr<RawCall> self_;        // guarded by mu_: set from start to OnDone
};

namespace {

// Steps 1 and 2 of every call: the channel must be able to take a call, and
// the token must be sendable; then the call starts.
std::expected<std::shared_ptr<RawCall>, Status> start(CallTarget& target, const std::string& method,
                                                      std::string request) {
  init_grpc_quiet();
  // A channel that is shut down can never take a call. A channel in
  // transient failure is left to gRPC, which tries to connect again and
  // fails the call with UNAVAILABLE and the connect failure's text.
  if (target.channel->GetState(false) == GRPC_CHANNEL_SHUTDOWN) {
    return std::unexpected(make_status(StatusCode::Unknown, "Service was not ready: the channel is shut down"));
  }
  std::optional<std::string> authorization;
  if (target.token) {
    auto value = authorization_value(*target.token);
    if (!value) return std::unexpected(value.error());
    authorization = std::move(*value);
  }
  auto call = std::make_shared<RawCall>(target.channel);
  call->start(method, std::move(request), std::move(authorization));
  return call;
}

// Cancels the call unless it has ended, when the step that owns it returns
// early or is abandoned.
struct CancelUnlessDone {
  RawCall* call;
  ~CancelUnlessDone() {
    if (call) call->abandon();
  }
};

}  // namespace

std::string message_too_large_text(size_t found, size_t limit) {
  return "Error, decoded message length too large: found " + std::to_string(found) +
         " bytes, the limit is: " + std::to_string(limit) + " bytes";
}

std::expected<std::string, Status> authorization_value(std::string_view token) {
  std::string value = "Bearer ";
  value.append(token);
  for (unsigned char c : value) {
    // Beyond the bytes no header may carry (controls other than tab, DEL),
    // gRPC C++ aborts the process on any metadata value byte outside
    // 0x20-0x7E, tab and non-ASCII bytes included; such a token fails the
    // call the same way instead of ever reaching it.
    if (c < 0x20 || c > 0x7E) {
      return std::unexpected(make_status(StatusCode::Internal, "token is not valid metadata"));
    }
  }
  return value;
}

asio::awaitable<std::expected<std::string, Status>> unary_call(CallTarget target, std::string method,
                                                               std::string request) {
  auto started = start(target, method, std::move(request));
  if (!started) co_return std::unexpected(started.error());
  std::shared_ptr<RawCall> call = std::move(*started);
  CancelUnlessDone guard{call.get()};

  auto first = co_await call->read(true);
  if (!first) co_return std::unexpected(first.error());
  if (*first) {
    // Later messages, if any, are dropped unread.
    for (;;) {
      auto more = co_await call->read(false);
      if (!more || !*more) break;
    }
  }
  grpc::Status status = co_await call->wait_done();
  if (!status.ok()) co_return std::unexpected(call->outcome(status));
  if (!*first) co_return std::unexpected(make_status(StatusCode::Internal, "Missing response message."));
  co_return std::move(**first);
}

asio::awaitable<std::expected<RawStream, Status>> streaming_call(CallTarget target, std::string method,
                                                                 std::string request) {
  auto started = start(target, method, std::move(request));
  if (!started) co_return std::unexpected(started.error());
  std::shared_ptr<RawCall> call = std::move(*started);
  CancelUnlessDone guard{call.get()};
  bool has_metadata = co_await call->wait_metadata();
  if (!has_metadata) {
    // Ended without any metadata: the status is all there is.
    call->release_hold();
    grpc::Status status = co_await call->wait_done();
    if (!status.ok()) co_return std::unexpected(call->outcome(status));
  }
  guard.call = nullptr;
  co_return RawStream(std::move(call));
}

RawStream::RawStream(std::shared_ptr<RawCall> call) : call_(std::move(call)) {}

RawStream& RawStream::operator=(RawStream&& other) noexcept {
  if (this != &other) {
    if (call_) call_->abandon();
    call_ = std::move(other.call_);
    latched_ = std::move(other.latched_);
  }
  return *this;
}

RawStream::~RawStream() {
  if (call_) call_->abandon();
}

asio::awaitable<std::expected<std::optional<std::string>, Status>> RawStream::next() {
  std::shared_ptr<RawCall> call = call_;
  if (!call) co_return std::optional<std::string>();
  if (latched_) co_return *latched_;
  auto item = co_await call->read(true);
  if (item && *item) co_return item;
  if (item) {
    grpc::Status status = co_await call->wait_done();
    if (!status.ok()) item = std::unexpected(call->outcome(status));
  }
  latched_ = item;
  co_return item;
}

}  // namespace velmor::protocol::detail
