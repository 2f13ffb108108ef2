// The asyncio bridge: one task per call on the AsyncRuntime, an asyncio
// future handed back at once.
//
// start_task() takes the running loop (RuntimeError without one, and no
// task starts), creates the future, attaches a done callback that turns a
// cancelled future into a cancellation of the task, and spawns the body on
// its own strand. When the body ends, the task takes the interpreter lock,
// converts the result (`convert`, run with the lock held, returns the
// Python value or nullptr with the exception set) and schedules the
// completion on the loop with call_soon_threadsafe; the completion checks
// cancelled() again before setting the result or exception. A result whose
// loop has closed is dropped quietly; once the interpreter is exiting, the
// task takes no lock and leaks what it holds.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>

#include "python/errors.h"
#include "python/gil.h"
#include "python/py_ref.h"
#include "runtime/async_runtime.h"

namespace velmor::python {

// What one call shares between its task, the done callback and the
// completion.
struct PendingCall {
  using Strand = asio::strand<asio::io_context::executor_type>;

  explicit PendingCall(Strand s) : strand(std::move(s)) {}

  Strand strand;
  asio::cancellation_signal cancel;  // used on `strand` only
  bool finished = false;             // the task has ended; used on `strand` only
  std::atomic<bool> cancelled{false};
  // The Python objects, touched only with the interpreter lock held and
  // dropped (release_python) while it is still held.
  PyRef loop;
  PyRef future;
  PyRef done_callback;
};

// Sets up the loop, future and done callback; nullptr with the exception
// set (no running loop, ...).
std::shared_ptr<PendingCall> prepare_call();
// Hands the converted value (or the pending exception when `value` is
// empty) to the loop. Runs with the interpreter lock held.
void complete_call(PendingCall& call, PyRef value);
// Whether the caller cancelled the future; run with the lock held.
bool call_cancelled(PendingCall& call);
// Drops the call's Python objects; with the lock held they are released at
// once, once the interpreter is exiting they are leaked.
void release_python(PendingCall& call, bool leak) noexcept;

template <class R, class Convert>
asio::awaitable<void> run_call(asio::awaitable<R> body, std::shared_ptr<PendingCall> call, Convert convert) {
  R result = co_await std::move(body);
  std::optional<WorkerGil> gil = WorkerGil::acquire();
  if (!gil) {
    // The interpreter is exiting: leak the Python objects rather than
    // touch them.
    release_python(*call, true);
    co_return;
  }
  if (!call_cancelled(*call)) {
    PyRef value;
    try {
      value = convert(std::move(result));
    } catch (const std::exception& e) {
      set_internal_failure(e.what());
    }
    complete_call(*call, std::move(value));
  }
  // Released here, with the lock still held, rather than deferred to the
  // next thread that enters the module.
  release_python(*call, false);
}

// Called when the task ends by an exception (an internal failure, or the
// cancellation unwinding it).
void finish_abnormally(const std::shared_ptr<PendingCall>& call, std::exception_ptr failure);

// Starts `body` and returns the new future (or nullptr with the exception
// set; then nothing started).
template <class R, class Convert>
PyObject* start_task(asio::awaitable<R> body, Convert convert) {
  std::shared_ptr<PendingCall> call = prepare_call();
  if (!call) return nullptr;
  PyObject* future = call->future.new_ref().release();
  auto strand = call->strand;
  auto slot = call->cancel.slot();
  asio::co_spawn(strand, run_call(std::move(body), call, std::move(convert)),
                 asio::bind_cancellation_slot(slot, [call](std::exception_ptr failure) {
                   // Runs on the strand: a cancellation posted after this
                   // point finds the task ended and emits nothing.
                   call->finished = true;
                   if (failure) finish_abnormally(call, failure);
                 }));
  return future;
}

}  // namespace velmor::python
