/*
 * Queues coroutines on a semaphore and checks that a cancelled wait costs no permit and that
 * releases follow arrival order. The test thread watches waiter_count() to learn that a wait is
 * really queued before it cancels, releases or adds another.
 */
#include "runtime/async_semaphore.h"

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/async_runtime.h"

namespace velmor::runtime {
namespace {


// Polls about every millisecond for at least a minute. The final call counts a condition that came
// true during the last sleep.
bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 60'000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

TEST(AsyncSemaphore, cancelled_waiter_leaves_the_released_permit_for_the_next) {
  AsyncSemaphore gate(1);
  ASSERT_TRUE(gate.try_acquire());

  // The only waiter is cancelled while the permit is held; the release that
  // follows must still reach the next acquire.
  auto strand = asio::make_strand(AsyncRuntime::instance().executor());
  asio::cancellation_signal cancel;
  auto cancelled =
      asio::co_spawn(strand, gate.acquire(), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ASSERT_TRUE(eventually([&] { return gate.waiter_count() == 1; }));
  // A cancellation signal is not thread-safe, so it is emitted on the strand where the coroutine
  // runs and where the semaphore clears the slot.
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_FALSE(cancelled.get());
  EXPECT_EQ(gate.waiter_count(), 0u);
  EXPECT_EQ(gate.available(), 0u) << "a cancelled wait takes no permit";

  // With the queue empty the permit goes back to the count, 0 to 1, and the next acquire takes it
  // without queueing.
  gate.release();
  EXPECT_EQ(gate.available(), 1u);
  auto next = asio::co_spawn(AsyncRuntime::instance().executor(), gate.acquire(), asio::use_future);
  ASSERT_EQ(next.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(next.get());
  EXPECT_EQ(gate.available(), 0u);
}

// A coroutine of its own rather than a lambda: a lambda's captures die with
// the lambda object, before the coroutine is done with them.
asio::awaitable<void> note_when_served(AsyncSemaphore& gate, std::mutex& mu, std::vector<int>& served, int i) {
  bool granted = co_await gate.acquire();
  std::lock_guard lock(mu);
  // The mutex is locked only after the await, so it is never held across a suspension. -1 marks a
  // wait that got no permit.
  served.push_back(granted ? i : -1);
}

TEST(AsyncSemaphore, waiters_are_served_in_arrival_order_one_permit_each) {
  AsyncSemaphore gate(0);
  std::mutex mu;
  std::vector<int> served;  // guarded by mu
  std::vector<std::future<void>> waits;
  // More waiters than workers: with 4 workers n is 11, a count that could not be reached if each
  // wait blocked a thread.
  const int n = static_cast<int>(AsyncRuntime::instance().worker_count()) * 2 + 3;
  for (int i = 0; i < n; ++i) {
    waits.push_back(asio::co_spawn(AsyncRuntime::instance().executor(), note_when_served(gate, mu, served, i),
                                   asio::use_future));
    // Spawned coroutines may start on different workers, so each must be queued before the next is
    // spawned or the arrival order would be unknown.
    ASSERT_TRUE(eventually([&] { return gate.waiter_count() == static_cast<size_t>(i + 1); }));
  }
  for (int i = 0; i < n; ++i) {
    gate.release();
    // Releasing again before this waiter has recorded itself could let two of them resume on
    // different workers and swap places.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return served.size() == static_cast<size_t>(i + 1);
    }));
    std::lock_guard lock(mu);
    EXPECT_EQ(served.back(), i);
  }
  for (auto& w : waits) w.get();
  EXPECT_EQ(gate.available(), 0u);
}

}  // namespace
}  // namespace velmor::runtime
