/*
 * Drives the worker executor and the blocking pool through their scheduling promises: where a job
 * runs, how many run at once, and what a coroutine sees when its blocking call throws or is
 * cancelled. Promises, a latch and atomics force the interleavings, and bounded polling waits for
 * effects that have no future. Some tests build a small BlockingPool of their own to reach its
 * limits quickly; the others share the one runtime instance.
 */
#include "runtime/async_runtime.h"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <thread>
#include <vector>

namespace velmor::runtime {
namespace {

using namespace std::chrono_literals;
using asio::awaitable;
using asio::use_awaitable;

TEST(AsyncRuntime, OneWorkerPerProcessorAndOneInstance) {
  AsyncRuntime& rt = AsyncRuntime::instance();
  EXPECT_EQ(&rt, &AsyncRuntime::instance());
  unsigned n = std::thread::hardware_concurrency();
  // hardware_concurrency() may return 0 when the count is unknown; one worker is expected then.
  EXPECT_EQ(rt.worker_count(), n == 0 ? 1u : n);
  EXPECT_EQ(rt.blocking_pool().max_threads(), kMaxBlockingThreads);
}

TEST(AsyncRuntime, ExecutedJobsRunOnceEachOnWorkers) {
  // Back-to-back jobs meet the polling worker; jobs after a pause longer
  // than its polling meet a sleeping runtime and are posted.
  AsyncRuntime& rt = AsyncRuntime::instance();
  constexpr int kThreads = 3;
  constexpr int kJobs = 2000;
  std::atomic<int> ran{0};
  std::atomic<int> off_worker{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kJobs; ++i) {
        std::promise<void> done;
        std::future<void> finished = done.get_future();
        // The job owns the promise because odd iterations do not wait: the loop may have moved on
        // before the job runs.
        rt.execute([&, done = std::move(done)]() mutable {
          if (!AsyncRuntime::instance().executor().running_in_this_thread()) off_worker.fetch_add(1);
          ran.fetch_add(1);
          done.set_value();
        });
        // Even jobs are waited for and odd ones are not, so job 1 and job 2, for example, can be
        // pending together.
        if (i % 2 == 0) finished.wait();  // one at a time, then in bursts
        // Each caller pauses four times, at offsets that differ by thread: thread 0 after jobs 0,
        // 500, 1000 and 1500, thread 1 after 1, 501 and so on.
        if (i % 500 == t) std::this_thread::sleep_for(2ms);
      }
    });
  }
  for (auto& c : callers) c.join();
  // Joining the callers is not enough: the last job of each, number 1999, is odd and was never
  // waited for.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (ran.load() < kThreads * kJobs && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(ran.load(), kThreads * kJobs);
  EXPECT_EQ(off_worker.load(), 0);
}

TEST(AsyncRuntime, AJobThatRunsLongDoesNotHoldUpTheNext) {
  // The first job waits for the second: handed to the same worker behind
  // it, the second would never run.
  AsyncRuntime& rt = AsyncRuntime::instance();
  // Repeated because the worker that picks up each job depends on timing.
  for (int round = 0; round < 50; ++round) {
    std::promise<void> second_ran;
    std::shared_future<void> second = second_ran.get_future().share();
    std::promise<bool> first_saw;
    std::future<bool> first = first_saw.get_future();
    // The time limit turns a stuck second job into a false result instead of a hung test.
    rt.execute([second, &first_saw] { first_saw.set_value(second.wait_for(5s) == std::future_status::ready); });
    rt.execute([&second_ran] { second_ran.set_value(); });
    ASSERT_TRUE(first.get());
  }
}

TEST(AsyncRuntime, BlockingCallRunsOffTheWorkersAndResumesOnOne) {
  auto task = []() -> awaitable<std::pair<bool, bool>> {
    auto ex = co_await asio::this_coro::executor;
    // Despite its name, `on_pool` holds true when the callable ran on a worker, which is why the
    // test expects false.
    auto on_pool = co_await run_blocking([] {
      return AsyncRuntime::instance().executor().running_in_this_thread();
    });
    // Read after the co_await, so it tells which thread the coroutine resumed on.
    bool resumed_on_worker = AsyncRuntime::instance().executor().running_in_this_thread();
    (void)ex;
    co_return std::pair{on_pool.value(), resumed_on_worker};
  };
  auto [pool_thread_was_worker, resumed_on_worker] = block_on(task());
  EXPECT_FALSE(pool_thread_was_worker);
  EXPECT_TRUE(resumed_on_worker);
}

TEST(AsyncRuntime, ThrowingBlockingCallBecomesAFailureWithItsDescription) {
  auto task = []() -> awaitable<BlockingResult<int>> {
    // The explicit `-> int` matters: a lambda that only throws would deduce void, and the result
    // type would no longer match.
    co_return co_await run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  };
  BlockingResult<int> r = block_on(task());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().description, "task threw an exception: disk on fire");

  auto void_task = []() -> awaitable<BlockingResult<void>> { co_return co_await run_blocking([] {}); };
  EXPECT_TRUE(block_on(void_task()).has_value());
}

TEST(AsyncRuntime, BlockingCallsRunInParallel) {
  // 32 calls that each wait for all the others: they finish only when the
  // pool runs them at the same time.
  constexpr int kCalls = 32;
  // No call returns until all 32 have arrived, so the shared pool must allow at least 32 threads;
  // with 31 each of them would block for good.
  std::latch all_started(kCalls);
  auto one = [&]() -> awaitable<BlockingResult<int>> {
    co_return co_await run_blocking([&] {
      all_started.arrive_and_wait();
      return 1;
    });
  };
  std::vector<std::future<BlockingResult<int>>> futures;
  for (int i = 0; i < kCalls; ++i) {
    futures.push_back(asio::co_spawn(AsyncRuntime::instance().executor(), one(), asio::use_future));
  }
  for (auto& f : futures) {
    ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(f.get().value(), 1);
  }
}

// Eight 20 ms jobs on two threads run in about four pairs. A peak of exactly 2 shows both that the
// limit holds and that the pool grows up to it.
TEST(BlockingPool, NeverRunsMoreThreadsThanItsMaximum) {
  BlockingPool pool(2, 1000ms);
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> done{0};
  for (int i = 0; i < 8; ++i) {
    pool.submit([&] {
      int now = ++running;
      int p = peak.load();
      // Raises the peak to `now` unless another thread has recorded as much. A failed exchange
      // reloads `p`, so the comparison uses the latest peak.
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(20ms);
      --running;
      ++done;
    });
  }
  // Waits up to about five seconds. The pool's destructor does not join its threads, so the jobs
  // must be done before the atomics they refer to go away.
  for (int i = 0; i < 500 && done.load() < 8; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(peak.load(), 2);
  EXPECT_LE(pool.thread_count(), 2u);
}

TEST(BlockingPool, IdleThreadsLeaveAfterTheKeepAlive) {
  BlockingPool pool(4, 20ms);
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) pool.submit([&] { ++done; });
  // Both conditions are needed: the last job finishes at least one keep-alive before its thread
  // leaves the count.
  for (int i = 0; i < 500 && (done.load() < 4 || pool.thread_count() > 0); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(done.load(), 4);
  EXPECT_EQ(pool.thread_count(), 0u);
}

TEST(AsyncRuntime, CancelledWaitCompletesAtOnceAndDropsTheLateResult) {
  using namespace asio::experimental::awaitable_operators;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> job_finished{false};
  auto task = [&]() -> awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    auto slow = run_blocking([&] {
      released.wait();
      job_finished = true;
      return 7;
    });
    // An awaitable can only be moved, hence the std::move. Index 1 means the timer won.
    auto winner = co_await (std::move(slow) || timer.async_wait(use_awaitable));
    co_return static_cast<int>(winner.index());
  };
  // The blocking call never ends while the test waits, so only a prompt
  // completion of the cancelled wait lets the race finish.
  EXPECT_EQ(block_on(task()), 1);
  // The job is still blocked on `released`, so the race cannot have ended by waiting for it.
  EXPECT_FALSE(job_finished.load());
  release.set_value();
  // The pool thread still writes to `job_finished` by reference, so the test stays until that has
  // happened.
  for (int i = 0; i < 500 && !job_finished.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(job_finished.load());
}

TEST(AsyncRuntime, CallCancelledBeforeItStartsNeverRuns) {
  using namespace asio::experimental::awaitable_operators;
  // A single thread makes the order certain: the blocker, then the cancelled call, then the marker
  // job.
  BlockingPool pool(1, 1000ms);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  pool.submit([released] { released.wait(); });  // occupies the only thread
  std::atomic<bool> ran{false};
  auto task = [&]() -> awaitable<size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    auto queued = run_blocking(pool, [&] { ran = true; });
    auto winner = co_await (std::move(queued) || timer.async_wait(use_awaitable));
    co_return winner.index();
  };
  EXPECT_EQ(block_on(task()), 1u);
  release.set_value();
  std::atomic<bool> after{false};
  // The queue is FIFO, so once this job has run the cancelled entry has already been taken out,
  // and `ran` can no longer change.
  pool.submit([&] { after = true; });  // queued behind the cancelled call
  for (int i = 0; i < 500 && !after.load(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(after.load());
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace velmor::runtime
