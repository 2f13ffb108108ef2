// AsyncRuntime is the process-wide task runtime: an asio::io_context run by
// one worker thread per processor, Asio's timers on that context, and a
// BlockingPool of at most 512 threads for calls that block (files,
// PostgreSQL). Tasks are C++20 coroutines (asio::awaitable) started with
// asio::co_spawn on executor().
//
// A worker that has just run a handler stays awake for kSpinAfterWork,
// polling for a job handed over by execute(), before it sleeps again: a
// caller outside the runtime that starts one job after another then wakes
// no thread each time, and an idle runtime still uses no processor time.
// After a job of execute() the worker polls from inside that handler and
// runs the jobs it is handed there, so they post nothing to the context
// (each post wakes a sleeping worker) for what they dispatch.
//
// The runtime is created by the first call to instance() and never
// destroyed: it is leaked on purpose, so the end of the process (an
// interpreter exit included) never joins its threads or tears it down under
// running tasks. instance() and every member are safe from any thread.
//
// run_blocking() hands a blocking call to the pool and resumes the awaiting
// coroutine on its own executor with the call's result. Cancellation through
// the awaiting coroutine's cancellation slot (for instance the loser of an
// awaitable `||`) completes the wait at once with a failure; a call already
// running finishes on its thread and its result is dropped.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <exception>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>

#include "runtime/blocking_pool.h"

namespace velmor::runtime {

inline constexpr size_t kMaxBlockingThreads = 512;
// How long an idle blocking thread waits for work before it exits.
inline constexpr std::chrono::milliseconds kBlockingKeepAlive{10'000};
// How long a worker that has just run a handler keeps polling for more work
// before it goes back to sleep.
inline constexpr std::chrono::microseconds kSpinAfterWork{50};

class AsyncRuntime {
 public:
  static AsyncRuntime& instance();

  asio::io_context& context() noexcept { return io_; }
  asio::io_context::executor_type executor() noexcept { return io_.get_executor(); }
  BlockingPool& blocking_pool() noexcept { return blocking_; }
  size_t worker_count() const noexcept { return workers_; }

  // Runs `job` on a worker thread soon. While a worker is polling for work
  // (for kSpinAfterWork after it ran a handler; one worker at a time), the
  // job is handed to it directly and the caller wakes no thread; otherwise
  // it is posted to the context like any handler. For a caller outside the
  // runtime that starts work and then waits for its answer, as the Python
  // event loop does: the wake-up of a sleeping worker is a system call on
  // the caller's thread and a delay before the job runs.
  void execute(std::move_only_function<void()> job);

 private:
  AsyncRuntime();
  ~AsyncRuntime() = delete;  // never destroyed
  // A worker thread's loop.
  void work();
  // Posts `job` to the context, wrapped in run_job.
  void post_job(std::move_only_function<void()> job);
  // Runs a job as a handler, then polls, as the one polling worker, for
  // jobs handed over by execute() and runs them in the same handler.
  void run_job(std::move_only_function<void()>& job);
  // Polls for up to kSpinAfterWork, as the one polling worker, for a job
  // handed over by execute(); empty when none came or another worker polls.
  std::move_only_function<void()> take_handoff();

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> keep_running_;
  BlockingPool blocking_;
  size_t workers_ = 0;
  // Jobs handed to the polling worker.
  std::mutex handoff_mu_;
  bool spinning_ = false;                                 // guarded by handoff_mu_
  std::deque<std::move_only_function<void()>> handoff_;  // guarded by handoff_mu_
  std::atomic<bool> handoff_pending_{false};             // handoff_ may be non-empty
};

// Why a blocking call gave no result: it threw, or its wait was cancelled.
struct BlockingFailure {
  std::string description;
};

template <class T>
using BlockingResult = std::expected<T, BlockingFailure>;

namespace detail {

template <class T, class F>
BlockingResult<T> invoke_guarded(F& f) noexcept {
  try {
    if constexpr (std::is_void_v<T>) {
      f();
      return {};
    } else {
      return f();
    }
  } catch (const std::exception& e) {
    return std::unexpected(BlockingFailure{std::string("task threw an exception: ") + e.what()});
  } catch (...) {
    return std::unexpected(BlockingFailure{"task threw an unknown exception"});
  }
}

// One wait on the pool. Exactly one of the job and the cancellation handler
// claims the operation and posts its outcome to the waiter's executor.
template <class T, class Handler>
struct BlockingOp {
  using Executor = asio::associated_executor_t<Handler>;

  explicit BlockingOp(Handler h)
      : handler(std::move(h)), work(asio::get_associated_executor(handler)) {}

  Handler handler;
  asio::executor_work_guard<Executor> work;
  asio::cancellation_slot slot;
  std::atomic<bool> claimed{false};
};

template <class T, class Handler>
void deliver(std::shared_ptr<BlockingOp<T, Handler>> op, BlockingResult<T> result) {
  auto ex = op->work.get_executor();
  asio::post(ex, [op = std::move(op), result = std::move(result)]() mutable {
    // Clearing the slot releases the cancellation handler, which holds a
    // reference to the operation; it runs on the waiter's executor, where
    // the slot is used.
    if (op->slot.is_connected()) op->slot.clear();
    Handler h = std::move(op->handler);
    op->work.reset();
    std::move(h)(std::move(result));
  });
}

template <class T, class Handler, class F>
void start_blocking(BlockingPool& pool, Handler handler, F f) {
  auto op = std::make_shared<BlockingOp<T, Handler>>(std::move(handler));
  op->slot = asio::get_associated_cancellation_slot(op->handler);
  if (op->slot.is_connected()) {
    op->slot.assign([op](asio::cancellation_type) {
      if (!op->claimed.exchange(true)) {
        deliver<T>(op, std::unexpected(BlockingFailure{"task was cancelled"}));
      }
    });
  }
  pool.submit([op, f = std::move(f)]() mutable {
    if (op->claimed.load()) return;  // cancelled before it started
    BlockingResult<T> result = invoke_guarded<T>(f);
    if (!op->claimed.exchange(true)) deliver<T>(op, std::move(result));
  });
}

}  // namespace detail

// Runs f() on `pool` and gives its result, or a failure when f threw or the
// wait was cancelled. Can stop at its one suspension point, the wait.
//
// Build the callable in a statement of its own and pass it with std::move:
// g++ 12 miscompiles a class object built from a temporary inside a
// co_await expression (a lambda init-capture such as `s = std::string(v)`,
// or a brace-initialised aggregate), copying it bitwise, so a short string
// it holds ends up pointing into a dead coroutine frame.
template <class F>
asio::awaitable<BlockingResult<std::invoke_result_t<F&>>> run_blocking(BlockingPool& pool, F f) {
  using T = std::invoke_result_t<F&>;
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(BlockingResult<T>)>(
      [&pool](auto handler, F fn) { detail::start_blocking<T>(pool, std::move(handler), std::move(fn)); },
      asio::use_awaitable, std::move(f));
}

// The same on the runtime's blocking pool.
template <class F>
asio::awaitable<BlockingResult<std::invoke_result_t<F&>>> run_blocking(F f) {
  return run_blocking(AsyncRuntime::instance().blocking_pool(), std::move(f));
}

// Runs a coroutine on the runtime and waits for its result on the calling
// thread: for code outside the runtime (program start, tests). Calling it
// from a worker thread would wait on itself, so that aborts.
template <class T>
T block_on(asio::awaitable<T> task) {
  AsyncRuntime& rt = AsyncRuntime::instance();
  if (rt.executor().running_in_this_thread()) std::terminate();
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

}  // namespace velmor::runtime
