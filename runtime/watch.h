// Watch: one unsigned 64-bit value that only its owner changes, and waits
// for the value to reach a target. It carries the basis of a peer: the
// owner sends each new basis, tasks wait until a basis they need is there.
//
// A wait checks the value and registers itself under the watch's one mutex,
// so a send between the check and the registration cannot be missed. A send
// replaces the value (it never fails for lack of waiters), bumps the version
// and wakes exactly the waiters whose target the new value reaches; the
// others stay queued. Waiters are completed after the mutex is released,
// each on its own executor, so a woken waiter never runs under the lock.
//
// close() marks the sending side gone: every queued wait and every later
// wait that the value does not already satisfy ends with Closed.
//
// A wait may be cancelled through the awaiting coroutine's cancellation
// slot; it then ends with Cancelled and leaves the watch as it was.
//
// Every member is safe from any thread. Waiters hold the Watch through a
// The Watch is made in shared ownership (its waits' cancellation handlers
// hold it weakly); the waits themselves do not keep it alive, and the last
// owner letting go is the sending side going away.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace velmor::runtime {

class Watch : public std::enable_shared_from_this<Watch> {
 public:
  enum class WaitStatus : uint8_t { Reached, Closed, Cancelled };
  struct WaitResult {
    WaitStatus status = WaitStatus::Reached;
    uint64_t value = 0;  // the value seen when the wait ended
  };

  static std::shared_ptr<Watch> make(uint64_t initial) { return std::shared_ptr<Watch>(new Watch(initial)); }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  // The sending side is gone with it: queued waits end with Closed.
  ~Watch() { close(); }

  uint64_t value() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Counts the sends; starts at 0.
  uint64_t version() const {
    std::lock_guard lock(mu_);
    return version_;
  }
  size_t waiter_count() const {
    std::lock_guard lock(mu_);
    return waiters_.size();
  }

  // Replaces the value and wakes the waiters whose target it reaches.
  void send(uint64_t value) {
    std::vector<std::shared_ptr<Waiter>> woken;
    {
      std::lock_guard lock(mu_);
      value_ = value;
      ++version_;
      auto reached = std::stable_partition(waiters_.begin(), waiters_.end(),
                                           [value](const auto& w) { return w->target > value; });
      woken.assign(std::make_move_iterator(reached), std::make_move_iterator(waiters_.end()));
      waiters_.erase(reached, waiters_.end());
    }
    for (auto& w : woken) w->complete(w, WaitResult{WaitStatus::Reached, value});
  }

  // The sending side is gone: wakes every waiter with Closed.
  void close() {
    std::vector<std::shared_ptr<Waiter>> woken;
    uint64_t value = 0;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      value = value_;
      woken.swap(waiters_);
    }
    for (auto& w : woken) w->complete(w, WaitResult{WaitStatus::Closed, value});
  }
  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Waits until the value is at least `target`. A value already there ends
  // the wait without suspending; a closed watch whose value is short ends
  // it with Closed. Can stop at the one wait.
  asio::awaitable<WaitResult> wait_at_least(uint64_t target) {
    {
      std::lock_guard lock(mu_);
      if (value_ >= target) co_return WaitResult{WaitStatus::Reached, value_};
      if (closed_) co_return WaitResult{WaitStatus::Closed, value_};
    }
    // The frame holds no reference to the watch while it waits: destroying
    // the watch ends the wait with Closed.
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(WaitResult)>(
        [this, target](auto handler) { start_wait(std::move(handler), target); }, asio::use_awaitable);
  }

 private:
  explicit Watch(uint64_t initial) : value_(initial) {}

  // A queued wait. Whoever takes it out of the queue (a send, close, its
  // cancellation) completes it, exactly once.
  struct Waiter {
    explicit Waiter(uint64_t t) : target(t) {}
    virtual ~Waiter() = default;
    virtual void complete(std::shared_ptr<Waiter> self, WaitResult result) = 0;
    const uint64_t target;
  };

  template <class Handler>
  struct WaiterFor final : Waiter {
    WaiterFor(Handler h, uint64_t t)
        : Waiter(t), handler(std::move(h)), work(asio::get_associated_executor(handler)) {}

    void complete(std::shared_ptr<Waiter> self, WaitResult result) override {
      auto ex = work.get_executor();
      asio::post(ex, [self = std::move(self), this, result]() mutable {
        // The slot is cleared on the waiter's executor, where it is used;
        // that drops the cancellation handler and its reference to us.
        if (slot.is_connected()) slot.clear();
        Handler h = std::move(handler);
        work.reset();
        std::move(h)(result);
      });
    }

    Handler handler;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
    asio::cancellation_slot slot;
  };

  template <class Handler>
  void start_wait(Handler handler, uint64_t target) {
    auto waiter = std::make_shared<WaiterFor<Handler>>(std::move(handler), target);
    WaitResult now;
    {
      std::lock_guard lock(mu_);
      // Checked again under the lock that a send takes: a send since the
      // first look is seen here, or it sees this waiter.
      if (value_ >= target) {
        now = WaitResult{WaitStatus::Reached, value_};
      } else if (closed_) {
        now = WaitResult{WaitStatus::Closed, value_};
      } else {
        waiters_.push_back(waiter);
        waiter->slot = asio::get_associated_cancellation_slot(waiter->handler);
        if (waiter->slot.is_connected()) {
          std::weak_ptr<Watch> weak = weak_from_this();
          std::weak_ptr<Waiter> weak_waiter = waiter;
          waiter->slot.assign([weak, weak_waiter](asio::cancellation_type) {
            auto self = weak.lock();
            auto w = weak_waiter.lock();
            if (self && w) self->cancel(w);
          });
        }
        return;
      }
    }
    waiter->complete(waiter, now);
  }

  void cancel(const std::shared_ptr<Waiter>& waiter) {
    uint64_t value = 0;
    {
      std::lock_guard lock(mu_);
      auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
      if (it == waiters_.end()) return;  // already woken
      waiters_.erase(it);
      value = value_;
    }
    waiter->complete(waiter, WaitResult{WaitStatus::Cancelled, value});
  }

  mutable std::mutex mu_;
  uint64_t value_;                                 // guarded by mu_
  uint64_t version_ = 0;                           // guarded by mu_
  bool closed_ = false;                            // guarded by mu_
  std::vector<std::shared_ptr<Waiter>> waiters_;  // guarded by mu_; in arrival order
};

}  // namespace velmor::runtime
