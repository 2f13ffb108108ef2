#include "peer/subscription.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <utility>
#include <variant>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "peer/channel.h"
#include "runtime/async_runtime.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace velmor::peer {
namespace {

using namespace asio::experimental::awaitable_operators;
using Strand = asio::strand<asio::io_context::executor_type>;
using Clock = std::chrono::steady_clock;
using ItemResult = std::expected<std::optional<protocol::SubscribeItem>, protocol::Status>;

// 2 x backoff, capped at the maximum.
std::chrono::nanoseconds doubled(std::chrono::nanoseconds backoff, std::chrono::nanoseconds max) {
  return backoff > max / 2 ? max : std::min(backoff * 2, max);
}

// The task body. `stopped` is set by the abort before the cancellation is
// posted, so a wait that completes normally in between is not acted on.
asio::awaitable<void> run(std::optional<SubscribeStream> stream, std::shared_ptr<PeerShared> shared,
                          std::shared_ptr<std::atomic<bool>> stopped) {
  const PeerConfig& config = shared->config();
  const size_t n = config.endpoints.size();
  std::chrono::nanoseconds backoff = config.reconnect_initial_backoff;
  size_t index = shared->endpoint_index();
  asio::steady_timer timer(co_await asio::this_coro::executor);

  while (!stopped->load()) {
    if (stream) {
      // Connected step. Can stop at the wait for the item.
      std::optional<Clock::time_point> deadline;
      if (std::optional<WaitLimit> limit = shared->idle_timeout()) deadline = limit->deadline_after(Clock::now());
      ItemResult got;
      bool timed_out = false;
      if (deadline) {
        timer.expires_at(*deadline);
        std::variant<ItemResult, std::monostate> raced =
            co_await (stream->next() || timer.async_wait(asio::use_awaitable));
        if (raced.index() == 0) {
          got = std::move(std::get<0>(raced));
        } else {
          timed_out = true;
        }
      } else {
        got = co_await stream->next();
      }
      if (stopped->load()) break;

      bool handled = false;
      if (!timed_out && got && *got) {
        const protocol::SubscribeItem::Item& item = (*got)->item;
        handled = std::holds_alternative<std::monostate>(item) || apply_item(*shared, item).has_value();
      }
      if (handled) {
        backoff = config.reconnect_initial_backoff;
      } else {
        // The first reconnect goes to the same endpoint: `index` stays.
        stream.reset();
      }
      continue;
    }

    // Reconnect attempt. Can stop at the sleep, the connect, the Subscribe
    // call and the wait for the handshake.
    timer.expires_after(backoff);
    co_await timer.async_wait(asio::use_awaitable);
    backoff = doubled(backoff, config.reconnect_max_backoff);
    if (stopped->load()) break;

    const std::string endpoint = config.endpoints[index % n];
    auto channel = co_await connect_endpoint(config, endpoint);
    if (!channel) {
      index = (index + 1) % n;
      continue;
    }
    protocol::TransactorClient client(std::move(*channel), config.token);
    protocol::SubscribeRequest request;
    request.database = config.database;
    request.protocol_version = protocol::kProtocolVersion;
    request.basis_t = shared->basis_watch()->value();
    auto subscribed = co_await client.subscribe(std::move(request));
    if (!subscribed) {
      index = (index + 1) % n;
      continue;
    }
    ItemResult first = co_await subscribed->next();
    if (stopped->load()) break;
    if (!accept_handshake(*shared, std::move(first))) {
      index = (index + 1) % n;
      continue;
    }
    shared->install_client(std::move(client));
    shared->set_endpoint_index(index % n);
    stream.emplace(std::move(*subscribed));
  }
}

class StrandHandle final : public SubscriptionHandle {
 public:
  StrandHandle(Strand strand, std::shared_ptr<asio::cancellation_signal> signal,
               std::shared_ptr<std::atomic<bool>> stopped)
      : strand_(std::move(strand)), signal_(std::move(signal)), stopped_(std::move(stopped)) {}

  void abort() override {
    if (stopped_->exchange(true)) return;
    // Emitted on the task's strand, where its cancellation slots are used;
    // the posting thread does not wait.
    asio::post(strand_, [signal = signal_] { signal->emit(asio::cancellation_type::all); });
  }

 private:
  Strand strand_;
  std::shared_ptr<asio::cancellation_signal> signal_;
  std::shared_ptr<std::atomic<bool>> stopped_;
};

}  // namespace

SubscriptionGuard SubscriptionTask::spawn(std::shared_ptr<PeerShared> shared, SubscribeStream stream) {
  Strand strand = asio::make_strand(runtime::AsyncRuntime::instance().executor());
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  // The completion handler keeps the signal alive as long as the task runs;
  // the task's failure (its abort) is dropped.
  asio::co_spawn(strand, run(std::optional<SubscribeStream>(std::move(stream)), std::move(shared), stopped),
                 asio::bind_cancellation_slot(signal->slot(), [signal](std::exception_ptr) {}));
  return SubscriptionGuard(std::make_unique<StrandHandle>(strand, signal, stopped));
}

}  // namespace velmor::peer
