// AsyncOnce<T>: a cell that an asynchronous initialiser fills once, for
// values whose build awaits (key material asked of a remote source, say).
//
// Callers that find the cell empty queue on a semaphore of one permit: one
// of them builds while the others wait, without blocking a thread. A build
// that succeeds fills the cell and releases the permit; each waiter then
// takes it in turn, finds the cell set, passes it on and returns the value.
// A build that fails leaves the cell empty and passes the permit to the next
// waiter, which builds anew, so each waiter that builds gets its own result.
// A builder cancelled while it holds the permit (its coroutine destroyed at
// a suspension point of the build) passes the permit on too.
// A waiter cancelled through its cancellation slot leaves the queue and
// holds no permit.
//
// Once set, get() and get_or_init() take no lock: one acquire load and a
// copy of T (make T a shared_ptr for shared results).
//
// Every member is safe from any thread. The cell must outlive the calls on
// it; destroying it ends the waits still queued as cancelled.
#pragma once

#include <atomic>
#include <expected>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>

#include "runtime/async_semaphore.h"

namespace velmor::runtime {

template <class T>
class AsyncOnce {
 public:
  AsyncOnce() = default;
  AsyncOnce(const AsyncOnce&) = delete;
  AsyncOnce& operator=(const AsyncOnce&) = delete;

  // A copy of the value once it is set.
  std::optional<T> get() const {
    if (!set_.load(std::memory_order_acquire)) return std::nullopt;
    return *value_;
  }

  // The value, building it with `build()` (an awaitable of
  // std::expected<T, E>) when the cell is empty and this caller holds the
  // permit. A failed build is returned to this caller only. A wait that is
  // cancelled gives `cancelled`. Can stop at the wait for the permit and
  // wherever the build can stop.
  template <class E, class Build>
  asio::awaitable<std::expected<T, E>> get_or_init(Build build, E cancelled) {
    if (auto v = get()) co_return std::move(*v);
    if (!co_await gate_.acquire()) co_return std::unexpected(std::move(cancelled));
    // Passes the permit on however this frame ends: a value found or built,
    // a failed build, or the frame destroyed at a suspension point of the
    // build.
    struct PermitGuard {
      AsyncSemaphore* gate;
      ~PermitGuard() { gate->release(); }
    } permit{&gate_};
    // A build that finished while this caller queued.
    if (auto v = get()) co_return std::move(*v);
    std::expected<T, E> built = co_await build();
    if (!built) co_return built;
    value_.emplace(*built);
    set_.store(true, std::memory_order_release);
    co_return built;
  }

  bool is_set() const { return set_.load(std::memory_order_acquire); }
  size_t waiter_count() const { return gate_.waiter_count(); }

 private:
  AsyncSemaphore gate_{1};
  std::atomic<bool> set_{false};
  std::optional<T> value_;  // written once, by the permit holder, before set_ turns true
};

}  // namespace velmor::runtime
