// AsyncSemaphore: a count of permits that coroutines wait for without
// blocking a thread. Waiters are served in arrival order. A wait may be
// cancelled through the awaiting coroutine's cancellation slot; a cancelled
// wait holds no permit and leaves the count as it was, so a later release()
// always reaches the next waiter or is kept for the next acquire().
//
// Asio's channels are not used for this: in the Asio we build with, cancelling
// the last waiting receiver of a buffered channel leaves the channel refusing
// try_send until another receiver arrives, so a permit released in between
// would be dropped and every later waiter would wait forever.
//
// acquire(), try_acquire() and release() are safe from any thread. The
// semaphore must outlive the waits on it; destroying it fails the waits
// still queued.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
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

class AsyncSemaphore {
 public:
  explicit AsyncSemaphore(size_t permits) : available_(permits) {}
  AsyncSemaphore(const AsyncSemaphore&) = delete;
  AsyncSemaphore& operator=(const AsyncSemaphore&) = delete;
  ~AsyncSemaphore() {
    std::deque<std::shared_ptr<Waiter>> left;
    {
      std::lock_guard lock(mu_);
      left.swap(waiters_);
    }
    for (auto& w : left) w->complete(w, false);
  }

  // Takes a permit when one is free, without waiting.
  bool try_acquire() {
    std::lock_guard lock(mu_);
    if (available_ == 0) return false;
    --available_;
    return true;
  }

  // Waits for a permit; false when the wait was cancelled (then no permit is
  // held). Can stop at the wait.
  asio::awaitable<bool> acquire() {
    if (try_acquire()) co_return true;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(bool)>(
        [this](auto handler) { start_wait(std::move(handler)); }, asio::use_awaitable);
  }

  // Hands a permit to the first waiter, or keeps it for the next acquire.
  void release() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mu_);
      if (waiters_.empty()) {
        ++available_;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next->complete(next, true);
  }

  size_t available() const {
    std::lock_guard lock(mu_);
    return available_;
  }
  size_t waiter_count() const {
    std::lock_guard lock(mu_);
    return waiters_.size();
  }

 private:
  // A queued wait. Whoever takes it out of the queue (release, its
  // cancellation, the destructor) completes it, exactly once.
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(std::shared_ptr<Waiter> self, bool granted) = 0;
  };

  template <class Handler>
  struct WaiterFor final : Waiter {
    explicit WaiterFor(Handler h) : handler(std::move(h)), work(asio::get_associated_executor(handler)) {}

    void complete(std::shared_ptr<Waiter> self, bool granted) override {
      auto ex = work.get_executor();
      asio::post(ex, [self = std::move(self), this, granted]() mutable {
        // Clearing the slot drops the cancellation handler (and its
        // reference to this waiter); it runs on the waiter's executor,
        // where the slot is used.
        if (slot.is_connected()) slot.clear();
        Handler h = std::move(handler);
        work.reset();
        std::move(h)(granted);
      });
    }

    Handler handler;
    asio::executor_work_guard<asio::associated_executor_t<Handler>> work;
    asio::cancellation_slot slot;
  };

  template <class Handler>
  void start_wait(Handler handler) {
    auto waiter = std::make_shared<WaiterFor<Handler>>(std::move(handler));
    {
      std::lock_guard lock(mu_);
      // A permit released since try_acquire() looked.
      if (available_ > 0) {
        --available_;
      } else {
        waiters_.push_back(waiter);
        waiter->slot = asio::get_associated_cancellation_slot(waiter->handler);
        if (waiter->slot.is_connected()) {
          waiter->slot.assign([this, waiter](asio::cancellation_type) { cancel(waiter); });
        }
        return;
      }
    }
    waiter->complete(waiter, true);
  }

  // Fails the wait of `waiter` unless a permit already reached it.
  void cancel(const std::shared_ptr<Waiter>& waiter) {
    {
      std::lock_guard lock(mu_);
      auto it = std::find(waiters_.begin(), waiters_.end(), waiter);
      if (it == waiters_.end()) return;
      waiters_.erase(it);
    }
    waiter->complete(waiter, false);
  }

  mutable std::mutex mu_;
  size_t available_;                             // guarded by mu_
  std::deque<std::shared_ptr<Waiter>> waiters_;  // guarded by mu_; in arrival order
};

}  // namespace velmor::runtime
