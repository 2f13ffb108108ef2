// The asyncio bridge: one task per call on the AsyncRuntime, an asyncio
// future handed back at once.
//
// start_task() takes the running loop (RuntimeError without one, and no
// task starts), creates the future, attaches a done callback that turns a
// cancelled future into a cancellation of the task, and spawns the body on
// its own strand. When the body ends, the task's completion step (see
// run_completion) takes the interpreter lock,
// converts the result (`convert`, run with the lock held, returns the
// Python value or nullptr with the exception set) and schedules the
// completion on the loop with call_soon_threadsafe; the completion checks
// cancelled() again before setting the result or exception. A result whose
// loop has closed is dropped quietly; once the interpreter is exiting, the
// task takes no lock and leaks what it holds.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include "python/errors.h"
#include "python/gil.h"
#include "python/py_ref.h"
#include "runtime/async_runtime.h"

namespace velmor::python {

// What one call shares between its task, the done callback and the
// completion.
struct PendingCall {
  using Strand = asio::strand<asio::io_context::executor_type>;

  // Made by the task's first step on a worker, so the caller's thread does
  // not pay for it, and published through `strand_ready`; never changed
  // after that.
  std::optional<Strand> strand;
  std::atomic<bool> strand_ready{false};
  asio::cancellation_signal cancel;  // used on `strand` only
  bool finished = false;             // the task has ended; used on `strand` only
  // Set by the done callback before it looks at `strand_ready`; the task
  // looks at it after publishing its strand, so a cancellation is seen by
  // one side or both.
  std::atomic<bool> cancelled{false};
  // The Python objects, touched only with the interpreter lock held and
  // dropped (release_python) while it is still held.
  PyRef loop;
  PyRef future;
  PyRef done_callback;
  // Set once the task has handed its outcome over: scheduled the
  // completion, dropped it for a cancelled future, or leaked it at exit.
  std::atomic<bool> handed_over{false};
};

// Marks the end of a call's last step with the interpreter lock (see
// PendingCall::handed_over). Made before that step takes the lock, so it
// marks the call once the step has let go of it; a worker running further
// queued completions may still hold it then (see run_completion).
class HandOver {
 public:
  explicit HandOver(PendingCall& call) noexcept : call_(call) {}
  ~HandOver();
  HandOver(const HandOver&) = delete;
  HandOver& operator=(const HandOver&) = delete;

 private:
  PendingCall& call_;
};

// Counts a call as in flight until its HandOver ends.
void call_started() noexcept;
// How the brief waits of one kind of call went; read and changed with the
// interpreter lock held.
struct QuickOutcomeHistory {
  uint32_t misses = 0;  // waits in a row that ended before the outcome came
  uint32_t skip = 0;    // calls left that do not wait
};
// Called by the entry that started `call`, with the interpreter lock held,
// after the task was spawned: a call started alone waits a few
// microseconds, with the lock let go, for its task to hand its outcome
// over (see bridge.cpp).
void wait_for_quick_outcome(PendingCall& call, QuickOutcomeHistory& history) noexcept;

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

// Runs `finish` with the interpreter lock held (or, once the interpreter is
// exiting, without it: it then finds the lock unavailable and leaks what
// it holds). The completion steps of all calls go through one queue: the
// worker that finds it idle takes the lock and runs queued steps until the
// queue is empty, so many calls finishing together cost one hand-over of
// the lock instead of one per call between sleeping workers (each a thread
// wake-up). No C++ lock is held while the lock is taken. A step queued while
// the queue is idle runs at once on the worker that finished the body.
void run_completion(std::move_only_function<void()> finish) noexcept;

// Keeps the cyclic garbage collector from running while a result is built
// (with the interpreter lock held), and turns it back on after unless it
// was already off. A large result allocates enough containers for a
// collection every few hundred rows, and each of those, with the older
// generations' in turn, walks what was built so far without being able to
// free any of it: all of it is new and reachable from the result. The
// containers stay tracked, so a cycle a program later makes of them is
// still collected.
class CollectorPause {
 public:
  CollectorPause() noexcept : was_enabled_(PyGC_Disable() == 1) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

// The end of a call: with the interpreter lock, convert the body's result
// and hand it to the loop, unless the future was cancelled meanwhile.
template <class R, class Convert>
void finish_call(PendingCall& call, R& result, Convert& convert) noexcept {
  HandOver hand_over(call);
  std::optional<WorkerGil> gil = WorkerGil::acquire();
  if (!gil) {
    // The interpreter is exiting: leak the Python objects rather than
    // touch them.
    release_python(call, true);
    return;
  }
  if (!call_cancelled(call)) {
    PyRef value;
    try {
      CollectorPause pause;
      value = convert(std::move(result));
    } catch (const std::exception& e) {
      set_internal_failure(e.what());
    } catch (...) {
      set_internal_failure({});
    }
    complete_call(call, std::move(value));
  }
  // Released here, with the lock still held, rather than deferred to the
  // next thread that enters the module.
  release_python(call, false);
}

template <class R, class Convert>
asio::awaitable<void> run_call(asio::awaitable<R> body, std::shared_ptr<PendingCall> call, Convert convert) {
  R result = co_await std::move(body);
  run_completion([call = std::move(call), result = std::move(result), convert = std::move(convert)]() mutable {
    finish_call(*call, result, convert);
  });
  // The task's own handler follows on the strand. For a body that never
  // suspended, co_spawn would post it, and a post wakes a sleeping worker
  // for nothing; passing through the strand once makes co_spawn run it
  // here instead.
  co_await asio::dispatch(asio::use_awaitable);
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
  auto slot = call->cancel.slot();
  auto task = run_call(std::move(body), call, std::move(convert));
  call_started();
  runtime::AsyncRuntime::instance().execute([slot, call, task = std::move(task)]() mutable {
    call->strand.emplace(asio::make_strand(runtime::AsyncRuntime::instance().executor()));
    call->strand_ready.store(true);
    auto strand = *call->strand;
    // The cancellation signal is used on the strand only: the done callback
    // emits on it there, so the task's handler is installed there too.
    asio::dispatch(strand, [strand, slot, call, task = std::move(task)]() mutable {
      asio::co_spawn(strand, std::move(task), asio::bind_cancellation_slot(slot, [call](std::exception_ptr failure) {
                       // Runs on the strand: a cancellation posted after this
                       // point finds the task ended and emits nothing.
                       call->finished = true;
                       if (failure) finish_abnormally(call, failure);
                     }));
      // A cancellation that came before the handler was installed (before
      // the strand was published, or emitted into nothing) is emitted now
      // that the task listens.
      if (call->cancelled.load() && !call->finished) call->cancel.emit(asio::cancellation_type::terminal);
    });
  });
  // One history per kind of call: each entry starts its own kind of body.
  static QuickOutcomeHistory history;
  wait_for_quick_outcome(*call, history);
  return future;
}

}  // namespace velmor::python
