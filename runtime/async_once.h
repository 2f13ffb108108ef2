// AsyncOnce<T>: a cell that an asynchronous initialiser fills once, for
// values whose build awaits (key material asked of a remote source, say).
//
// Callers that find the cell empty queue on a gate of one permit: one of
// them builds while the others wait, without blocking a thread. A build that
// succeeds fills the cell and closes the gate, which wakes every waiter with
// the value. A build that fails leaves the cell empty and passes the permit
// to the next waiter, which builds anew, so each waiter that builds gets its
// own result. A builder cancelled while it holds the permit (its coroutine
// destroyed at a suspension point of the build) passes the permit on too.
// A waiter cancelled through its cancellation slot leaves the queue and
// holds no permit.
//
// Once set, get() and get_or_init() take no lock: one acquire load and a
// copy of T (make T a shared_ptr for shared results).
//
// Every member is safe from any thread. The cell must outlive the calls on
// it; destroying it ends the waits still queued as cancelled.
#pragma once

#include <algorithm>
#include <atomic>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace velmor::runtime {

// The gate: one permit, which close() turns into "open for good".
class OnceGate {
 public:
  enum class Outcome : uint8_t { Granted, Closed, Cancelled };

  OnceGate() = default;
  OnceGate(const OnceGate&) = delete;
  OnceGate& operator=(const OnceGate&) = delete;
  ~OnceGate() {
    std::deque<std::shared_ptr<Waiter>> left;
    {
      std::lock_guard lock(mu_);
      left.swap(waiters_);
    }
    for (auto& w : left) w->complete(w, Outcome::Cancelled);
  }

  // Waits for the permit. Closed: the gate was closed before or meanwhile
  // (no permit held). Can stop at the wait.
  asio::awaitable<Outcome> acquire() {
    {
      std::lock_guard lock(mu_);
      if (closed_) co_return Outcome::Closed;
      if (!held_) {
        held_ = true;
        co_return Outcome::Granted;
      }
    }
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Outcome)>(
        [this](auto handler) { start_wait(std::move(handler)); }, asio::use_awaitable);
  }

  // Hands the permit to the first waiter, or frees it.
  void release() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mu_);
      if (closed_ || waiters_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->complete(next, Outcome::Granted);
  }

  // Wakes every waiter with Closed; later acquires return Closed at once.
  void close() {
    std::deque<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      held_ = false;
      woken.swap(waiters_);
    }
    for (auto& w : woken) w->complete(w, Outcome::Closed);
  }

  size_t waiter_count() const {
    std::lock_guard lock(mu_);
    return waiters_.size();
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(std::shared_ptr<Waiter> self, Outcome outcome) = 0;
  };

  template <class Handler>
  struct WaiterFor final : Waiter {
    explicit WaiterFor(Handler h) : handler(std::move(h)), work(asio::get_associated_executor(handler)) {}

    void complete(std::shared_ptr<Waiter> self, Outcome outcome) override {
      auto ex = work.get_executor();
      asio::post(ex, [self = std::move(self), this, outcome]() mutable {
        if (slot.is_connected()) slot.clear();
        Handler h = std::move(handler);
        work.reset();
        std::move(h)(outcome);
      });
    }

    Handler handler;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
    asio::cancellation_slot slot;
  };

  template <class Handler>
  void start_wait(Handler handler) {
    auto waiter = std::make_shared<WaiterFor<Handler>>(std::move(handler));
    Outcome now;
    {
      std::lock_guard lock(mu_);
      // Looked at again under the lock: a release or close since the first
      // look is seen here, or it sees this waiter.
      if (closed_) {
        now = Outcome::Closed;
      } else if (!held_) {
        held_ = true;
        now = Outcome::Granted;
      } else {
        waiters_.push_back(waiter);
        waiter->slot = asio::get_associated_cancellation_slot(waiter->handler);
        if (waiter->slot.is_connected()) {
          waiter->slot.assign([this, weak = std::weak_ptr<Waiter>(waiter)](asio::cancellation_type) {
            if (auto w = weak.lock()) cancel(w);
          });
        }
        return;
      }
    }
    waiter->complete(waiter, now);
  }

  void cancel(const std::shared_ptr<Waiter>& waiter) {
    {
      std::lock_guard lock(mu_);
      auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
      if (it == waiters_.end()) return;
      waiters_.erase(it);
    }
    waiter->complete(waiter, Outcome::Cancelled);
  }

  mutable std::mutex mu_;
  bool held_ = false;                            // guarded by mu_
  bool closed_ = false;                          // guarded by mu_
  std::deque<std::shared_ptr<Waiter>> waiters_;  // guarded by mu_; in arrival order
};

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
    switch (co_await gate_.acquire()) {
      case OnceGate::Outcome::Closed:
        co_return *value_;
      case OnceGate::Outcome::Cancelled:
        co_return std::unexpected(std::move(cancelled));
      case OnceGate::Outcome::Granted:
        break;
    }
    // Passes the permit on however this frame ends: a failed build, or the
    // frame destroyed at a suspension point of the build.
    struct PermitGuard {
      OnceGate* gate;
      ~PermitGuard() {
        if (gate) gate->release();
      }
    } permit{&gate_};
    // A build that finished while this caller queued.
    if (auto v = get()) co_return std::move(*v);
    std::expected<T, E> built = co_await build();
    if (!built) co_return built;
    value_.emplace(*built);
    set_.store(true, std::memory_order_release);
    permit.gate = nullptr;
    gate_.close();
    co_return built;
  }

  bool is_set() const { return set_.load(std::memory_order_acquire); }
  size_t waiter_count() const { return gate_.waiter_count(); }

 private:
  OnceGate gate_;
  std::atomic<bool> set_{false};
  std::optional<T> value_;  // written once, by the permit holder, before set_ turns true
};

}  // namespace velmor::runtime
