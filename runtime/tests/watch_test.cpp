/*
 * Sends values into a Watch while coroutines on the runtime wait for targets, and checks which
 * waits end, with what status and value, and that none stays queued. Because a spawned wait
 * registers at some later moment on a worker, tests that need it queued poll waiter_count() first.
 */
#include "runtime/watch.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "runtime/async_runtime.h"

namespace velmor::runtime {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using asio::use_awaitable;
using Status = Watch::WaitStatus;

std::future<Watch::WaitResult> spawn_wait(const std::shared_ptr<Watch>& w, uint64_t target) {
  return asio::co_spawn(AsyncRuntime::instance().executor(), w->wait_at_least(target), asio::use_future);
}

// Polls until `pred` holds or a second has passed.
template <class P>
bool eventually(P pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

// Targets 0 and 5 are both met by the value 5, since the comparison includes equality; neither
// wait gets as far as the queue.
TEST(Watch, ValueAlreadyThereEndsTheWaitAtOnce) {
  auto w = Watch::make(5);
  auto r = block_on(w->wait_at_least(0));
  EXPECT_EQ(r.status, Status::Reached);
  EXPECT_EQ(r.value, 5u);
  EXPECT_EQ(block_on(w->wait_at_least(5)).status, Status::Reached);
  EXPECT_EQ(w->waiter_count(), 0u);
}

TEST(Watch, WaitersWakeExactlyAtTheirTarget) {
  auto w = Watch::make(0);
  auto a = spawn_wait(w, 5);
  auto b = spawn_wait(w, 10);
  auto c = spawn_wait(w, 15);
  ASSERT_TRUE(eventually([&] { return w->waiter_count() == 3; }));

  // 4 reaches none of the targets 5, 10 and 15, so all three stay queued; 7 then wakes only the
  // first, which sees 7 and not 5.
  w->send(4);
  w->send(7);
  ASSERT_EQ(a.wait_for(2s), std::future_status::ready);
  auto ra = a.get();
  EXPECT_EQ(ra.status, Status::Reached);
  EXPECT_GE(ra.value, 5u);
  // send() removes the woken waiters before completing them, so the count is already right once
  // the future is ready.
  EXPECT_EQ(w->waiter_count(), 2u);
  EXPECT_EQ(b.wait_for(20ms), std::future_status::timeout);

  w->send(10);
  ASSERT_EQ(b.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(b.get().value, 10u);
  EXPECT_EQ(c.wait_for(20ms), std::future_status::timeout);

  w->send(20);
  ASSERT_EQ(c.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(c.get().value, 20u);
  // Each of the four sends counts, including the 4 that woke nobody.
  EXPECT_EQ(w->version(), 4u);
}

TEST(Watch, CloseAndDestructionEndWaitsWithClosed) {
  auto w = Watch::make(1);
  auto a = spawn_wait(w, 2);
  ASSERT_TRUE(eventually([&] { return w->waiter_count() == 1; }));
  w->close();
  ASSERT_EQ(a.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(a.get().status, Status::Closed);
  // A closed watch still answers a target it already holds.
  EXPECT_EQ(block_on(w->wait_at_least(1)).status, Status::Reached);
  EXPECT_EQ(block_on(w->wait_at_least(2)).status, Status::Closed);

  auto v = Watch::make(0);
  auto b = spawn_wait(v, 1);
  ASSERT_TRUE(eventually([&] { return v->waiter_count() == 1; }));
  // Drops the last owner, since the waiting coroutine holds only a plain pointer to the watch. The
  // wait must be queued by now, because a coroutine starting later would use a destroyed watch.
  v.reset();
  ASSERT_EQ(b.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(b.get().status, Status::Closed);
}

TEST(Watch, CancelledWaitLeavesTheQueue) {
  auto w = Watch::make(0);
  auto task = [w]() -> awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
    auto r = co_await (w->wait_at_least(1) || timer.async_wait(use_awaitable));
    co_return static_cast<int>(r.index());
  };
  EXPECT_EQ(block_on(task()), 1);  // the timer won
  // The cancelled waiter must be gone, or the count of 1 expected below could be the old wait
  // instead of the new one.
  ASSERT_TRUE(eventually([&] { return w->waiter_count() == 0; }));
  // The watch works on.
  auto a = spawn_wait(w, 1);
  ASSERT_TRUE(eventually([&] { return w->waiter_count() == 1; }));
  w->send(1);
  ASSERT_EQ(a.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(a.get().status, Status::Reached);
}

TEST(Watch, NoWakeUpIsLostUnderConcurrentSends) {
  // Waiters register while another thread sends every value: each waiter
  // must end, whichever side of a send its check falls on.
  constexpr uint64_t kTop = 2000;
  auto w = Watch::make(0);
  std::vector<std::future<Watch::WaitResult>> waits;
  std::thread sender([w] {
    for (uint64_t v = 1; v <= kTop; ++v) w->send(v);
  });
  // Targets 1, 4, 7 up to 1999 give 667 waits, all within reach of the final value 2000. A send
  // that lands between a wait's first check and its registration is caught by the second check
  // under the lock.
  for (uint64_t t = 1; t <= kTop; t += 3) waits.push_back(spawn_wait(w, t));
  sender.join();
  uint64_t t = 1;
  for (auto& f : waits) {
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready) << "target " << t;
    auto r = f.get();
    EXPECT_EQ(r.status, Status::Reached);
    // A waiter already queued is woken with exactly its target, as the values rise by one; a wait
    // that starts late sees a larger value, up to 2000.
    EXPECT_GE(r.value, t);
    t += 3;
  }
  EXPECT_EQ(w->waiter_count(), 0u);
}

}  // namespace
}  // namespace velmor::runtime
