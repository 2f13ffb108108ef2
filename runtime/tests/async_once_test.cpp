/*
 * Races coroutines on AsyncOnce cells and checks how many builders run, what each caller gets back
 * and what remains after a success, a failure or a cancellation. Groups of callers are spawned on
 * the runtime's executor and collected through futures, while block_on drives a single coroutine
 * from the test thread. Builders sleep on a timer so that calls overlap.
 */
#include "runtime/async_once.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/async_runtime.h"

namespace velmor::runtime {
namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::awaitable;
using asio::use_awaitable;
using Result = std::expected<int, std::string>;

// Suspends the coroutine instead of blocking its worker, so other callers can run during a build.
// A cancelled wait throws here and unwinds the builder that awaits it.
awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(use_awaitable);
}

TEST(AsyncOnce, ConcurrentFirstCallsBuildOnce) {
  AsyncOnce<int> cell;
  std::atomic<int> builds{0};
  // The coroutine reaches its captures through this lambda object, so `call` must live until every
  // spawned call has finished; collecting all the futures ensures that.
  auto call = [&]() -> awaitable<Result> {
    co_return co_await cell.get_or_init(
        [&]() -> awaitable<Result> {
          // Counted before the suspension, so a second builder started during the 20 ms would show
          // up.
          ++builds;
          co_await sleep_for(20ms);
          co_return 42;
        },
        std::string("cancelled"));
  };
  std::vector<std::future<Result>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(asio::co_spawn(AsyncRuntime::instance().executor(), call(), asio::use_future));
  for (auto& f : calls) EXPECT_EQ(f.get(), Result(42));
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(cell.get(), std::optional<int>(42));
  EXPECT_EQ(block_on(call()), Result(42));
  EXPECT_EQ(builds.load(), 1);
}

// Builds run one after another: the first two callers to build get errors, the third stores 7 and
// the remaining two read it. That makes 2 failures, 3 sevens and 3 builds.
TEST(AsyncOnce, FailedBuildPassesThePermitAndLeavesTheCellEmpty) {
  AsyncOnce<int> cell;
  std::atomic<int> builds{0};
  // The first two builds fail; each caller that builds gets its own result.
  auto call = [&]() -> awaitable<Result> {
    co_return co_await cell.get_or_init(
        [&]() -> awaitable<Result> {
          int n = ++builds;
          co_await sleep_for(5ms);
          if (n <= 2) co_return std::unexpected("build " + std::to_string(n) + " failed");
          co_return 7;
        },
        std::string("cancelled"));
  };
  std::vector<std::future<Result>> calls;
  for (int i = 0; i < 5; ++i) calls.push_back(asio::co_spawn(AsyncRuntime::instance().executor(), call(), asio::use_future));
  // Which caller fails depends on scheduling, so outcomes are counted rather than matched to
  // positions.
  int failures = 0, sevens = 0;
  for (auto& f : calls) {
    Result r = f.get();
    if (r) {
      EXPECT_EQ(*r, 7);
      ++sevens;
    } else {
      ++failures;
    }
  }
  EXPECT_EQ(failures, 2);
  EXPECT_EQ(sevens, 3);
  EXPECT_EQ(builds.load(), 3);
  EXPECT_TRUE(cell.is_set());
}

TEST(AsyncOnce, CancelledBuilderAndWaiterReleaseWhatTheyHeld) {
  AsyncOnce<int> cell;
  // A builder abandoned mid-build (the timer wins) passes the permit on.
  auto abandoned = [&]() -> awaitable<size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
    // `||` cancels the loser and waits for it to end before giving the winner's index: 0 for the
    // cell, 1 for the timer.
    auto r = co_await (cell.get_or_init(
                           [&]() -> awaitable<Result> {
                             co_await sleep_for(10s);
                             co_return 1;
                           },
                           std::string("cancelled")) ||
                       timer.async_wait(use_awaitable));
    co_return r.index();
  };
  EXPECT_EQ(block_on(abandoned()), 1u);
  EXPECT_FALSE(cell.is_set());
  auto quick = [&]() -> awaitable<Result> {
    co_return co_await cell.get_or_init([]() -> awaitable<Result> { co_return 3; }, std::string("cancelled"));
  };
  // Had the abandoned builder kept its permit, this call would never finish.
  EXPECT_EQ(block_on(quick()), Result(3));

  // A waiter abandoned in the queue leaves it.
  AsyncOnce<int> slow;
  auto builder = asio::co_spawn(AsyncRuntime::instance().executor(),
                                slow.get_or_init(
                                    []() -> awaitable<Result> {
                                      co_await sleep_for(100ms);
                                      co_return 9;
                                    },
                                    std::string("cancelled")),
                                asio::use_future);
  // Lets the builder start first, so the next call has to queue behind its 100 ms build.
  std::this_thread::sleep_for(10ms);
  auto waiter = [&]() -> awaitable<size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 10ms);
    auto r = co_await (slow.get_or_init([]() -> awaitable<Result> { co_return 0; }, std::string("cancelled")) ||
                       timer.async_wait(use_awaitable));
    co_return r.index();
  };
  EXPECT_EQ(block_on(waiter()), 1u);
  // Both sides of the race have ended by now, so the count needs no polling.
  EXPECT_EQ(slow.waiter_count(), 0u);
  EXPECT_EQ(builder.get(), Result(9));
}

}  // namespace
}  // namespace velmor::runtime
