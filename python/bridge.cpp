#include "python/bridge.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <iterator>
#include <mutex>

#include <asio/post.hpp>

namespace velmor::python {

namespace {

// asyncio's get_running_loop, the method names the bridge calls and the
// keyword arguments of call_soon_threadsafe, made once with the lock held
// and kept for the life of the process.
struct BridgeNames {
  PyObject* get_running_loop;
  PyObject* create_future;
  PyObject* add_done_callback;
  PyObject* remove_done_callback;
  PyObject* call_soon_threadsafe;
  PyObject* cancelled;
  PyObject* set_result;
  PyObject* set_exception;
  PyObject* context;
  PyObject* no_context;  // {"context": None}
  PyObject* complete;    // the completion run on the loop
  PyObject* done;
};

const BridgeNames* names = nullptr;

PyObject* on_loop_complete(PyObject*, PyObject* const* args, Py_ssize_t nargs);
PyMethodDef complete_def = {"_velmor_complete",
                            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(on_loop_complete)),
                            METH_FASTCALL, nullptr};

const BridgeNames* load_names() {
  if (names) return names;
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return nullptr;
  PyRef grl = PyRef::steal(PyObject_GetAttrString(asyncio.get(), "get_running_loop"));
  if (!grl) return nullptr;
  const char* texts[] = {"create_future", "add_done_callback", "remove_done_callback", "call_soon_threadsafe",
                         "cancelled",     "set_result",        "set_exception",        "context",
                         "_velmor_complete", "done"};
  PyRef strings[std::size(texts)];
  for (size_t i = 0; i < std::size(texts); ++i) {
    strings[i] = PyRef::steal(PyUnicode_InternFromString(texts[i]));
    if (!strings[i]) return nullptr;
  }
  PyRef no_context = PyRef::steal(PyDict_New());
  if (!no_context || PyDict_SetItem(no_context.get(), strings[7].get(), Py_None) < 0) return nullptr;
  PyRef complete = PyRef::steal(PyCFunction_NewEx(&complete_def, nullptr, nullptr));
  if (!complete) return nullptr;
  names = new BridgeNames{grl.release(),        strings[0].release(), strings[1].release(),
                          strings[2].release(), strings[3].release(), strings[4].release(), strings[5].release(),
                          strings[6].release(), strings[7].release(), no_context.release(), complete.release(),
                          strings[9].release()};
  return names;
}

// future.cancelled() as a bool; -1 with the exception set.
int is_cancelled(PyObject* future) {
  PyRef cancelled = PyRef::steal(PyObject_CallMethodObjArgs(future, names->cancelled, nullptr));
  if (!cancelled) return -1;
  return cancelled.get() == Py_True ? 1 : 0;
}

void destroy_weak_call(PyObject* capsule) {
  delete static_cast<std::weak_ptr<PendingCall>*>(PyCapsule_GetPointer(capsule, "velmor.call"));
}

// The future's done callback: a cancelled future cancels the task.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  EntryScope scope;
  int cancelled = is_cancelled(future);
  if (cancelled < 0) return nullptr;
  if (!cancelled) Py_RETURN_NONE;
  auto* weak = static_cast<std::weak_ptr<PendingCall>*>(PyCapsule_GetPointer(capsule, "velmor.call"));
  if (!weak) return nullptr;
  if (std::shared_ptr<PendingCall> call = weak->lock()) {
    call->cancelled.store(true);
    // A task that has not made its strand yet finds `cancelled` set once it
    // listens.
    if (call->strand_ready.load()) {
      asio::post(*call->strand, [call] {
        // A task that has ended has nothing left to cancel.
        if (!call->finished) call->cancel.emit(asio::cancellation_type::terminal);
      });
    }
  }
  Py_RETURN_NONE;
}

PyMethodDef done_def = {"_velmor_future_done", on_future_done, METH_O, nullptr};

// Runs on the loop: the future may have been cancelled since the task
// looked. Arguments: (future, done callback, value, is_error).
PyObject* on_loop_complete(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  EntryScope scope;
  if (nargs != 4) {
    PyErr_SetString(PyExc_TypeError, "_velmor_complete takes 4 arguments");
    return nullptr;
  }
  PyObject *future = args[0], *callback = args[1], *value = args[2], *is_error = args[3];
  int cancelled = is_cancelled(future);
  if (cancelled < 0) return nullptr;
  if (cancelled) Py_RETURN_NONE;
  // Once the result is set the future can no longer be cancelled, so its
  // done callback has nothing left to do: taking it off saves the loop a
  // callback per call.
  PyRef removed = PyRef::steal(PyObject_CallMethodObjArgs(future, names->remove_done_callback, callback, nullptr));
  if (!removed) return nullptr;
  PyObject* method = is_error == Py_True ? names->set_exception : names->set_result;
  PyRef done = PyRef::steal(PyObject_CallMethodObjArgs(future, method, value, nullptr));
  if (!done) return nullptr;
  Py_RETURN_NONE;
}

}  // namespace

namespace {

// The completion steps waiting for a worker that holds the interpreter
// lock, and whether a worker is running them.
struct CompletionQueue {
  std::mutex mu;
  std::deque<std::move_only_function<void()>> steps;  // guarded by mu
  bool draining = false;                              // guarded by mu
};

CompletionQueue& completion_queue() {
  static auto* const queue = new CompletionQueue();  // never destroyed: workers may use it at exit
  return *queue;
}

// Calls started and not yet handed over.
std::atomic<int> calls_in_flight{0};

// How long an entry waits for a quick call's outcome: several times what
// a read of the local value mostly takes from spawn to hand-over (10-20
// us), so that few such reads miss it, and about what the two thread
// wake-ups it saves cost.
constexpr auto kQuickOutcomeWait = std::chrono::microseconds(100);
// A kind of call that missed the wait n times in a row skips it for its
// next 2^n - 1 calls, n at most this: calls slower than the wait (most
// queries) try it once in 255 calls, while a quick kind that missed once
// by chance waits again from its next call but one.
constexpr uint32_t kMaxQuickMisses = 8;

// A weak reference to the future of the call started last; read and
// replaced with the interpreter lock held.
PyObject* last_future = nullptr;

// Whether the call started last still has its future pending, so that
// `call` is one of several started together (a gather, say) rather than
// one awaited after the other; `call` becomes the call started last.
bool started_in_batch(PendingCall& call) noexcept {
  bool pending = false;
  if (last_future) {
    // Held while asked: done() is Python code that could drop it.
    PyRef previous = PyRef::borrow(PyWeakref_GetObject(last_future));  // None once gone
    if (previous && previous.get() != Py_None) {
      PyRef done = PyRef::steal(PyObject_CallMethodObjArgs(previous.get(), names->done, nullptr));
      pending = done && done.get() == Py_False;
    }
    if (PyErr_Occurred()) PyErr_Clear();
  }
  Py_XDECREF(last_future);
  last_future = PyWeakref_NewRef(call.future.get(), nullptr);
  if (!last_future) PyErr_Clear();
  return pending;
}

}  // namespace

HandOver::~HandOver() {
  // A task cancelled just after it handed its result over also ends
  // abnormally: the call leaves the count once.
  if (!call_.handed_over.exchange(true, std::memory_order_acq_rel))
    calls_in_flight.fetch_sub(1, std::memory_order_relaxed);
}

void call_started() noexcept { calls_in_flight.fetch_add(1, std::memory_order_relaxed); }

// A task that finishes while its entry still holds the interpreter lock
// queues for the lock, gets it only once the loop goes to sleep, and then
// wakes the loop again with the completion: two thread wake-ups, each
// costing far more than a read of the local value. Letting go of the lock
// for a few microseconds instead lets the task take it at once and
// schedule the completion before the future is returned, and the loop
// then runs the completion without sleeping. Only a call started while no
// other is in flight, and not right after another whose future is still
// pending, waits: calls started together are handed over together by
// run_completion. A kind of call that keeps missing the wait
// mostly skips it (see kMaxQuickMisses), so slow calls do not hold up the
// loop.
void wait_for_quick_outcome(PendingCall& call, QuickOutcomeHistory& history) noexcept {
  if (started_in_batch(call) || calls_in_flight.load(std::memory_order_relaxed) != 1 || interpreter_exiting()) return;
  if (history.skip > 0) {
    --history.skip;
    return;
  }
  const auto deadline = std::chrono::steady_clock::now() + kQuickOutcomeWait;
  // No Python object is touched until the lock is back.
  PyThreadState* state = PyEval_SaveThread();
  // The worker that ran the call may still hold the lock for completions
  // queued behind it; taking it back then would mean sleeping until it is
  // let go.
  auto done = [&] { return call.handed_over.load(std::memory_order_acquire) && !workers_using_gil(); };
  bool quick = done();
  while (!quick && std::chrono::steady_clock::now() < deadline) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
    quick = done();
  }
  PyEval_RestoreThread(state);
  if (quick) {
    history.misses = 0;
  } else {
    history.misses = std::min(history.misses + 1, kMaxQuickMisses);
    history.skip = (1u << history.misses) - 1;
  }
}

void run_completion(std::move_only_function<void()> finish) noexcept {
  CompletionQueue& queue = completion_queue();
  {
    std::lock_guard lock(queue.mu);
    queue.steps.push_back(std::move(finish));
    if (queue.draining) return;  // the draining worker runs it
    queue.draining = true;
  }
  // Taken with no C++ lock held; each step takes it again (nested, so
  // free) or, once the interpreter is exiting, finds it unavailable.
  std::optional<WorkerGil> gil = WorkerGil::acquire();
  for (;;) {
    std::move_only_function<void()> step;
    {
      std::lock_guard lock(queue.mu);
      if (queue.steps.empty()) {
        queue.draining = false;
        break;
      }
      step = std::move(queue.steps.front());
      queue.steps.pop_front();
    }
    step();
    // `step` is destroyed here, after the queue's mutex was released.
  }
}

std::shared_ptr<PendingCall> prepare_call() {
  if (!load_names()) return nullptr;
  PyRef loop = PyRef::steal(PyObject_CallNoArgs(names->get_running_loop));
  if (!loop) return nullptr;
  PyRef future = PyRef::steal(PyObject_CallMethodObjArgs(loop.get(), names->create_future, nullptr));
  if (!future) return nullptr;
  auto call = std::make_shared<PendingCall>();
  // The callback holds the call weakly: the future must not keep the task's
  // state alive, and a finished task has nothing left to cancel.
  PyRef capsule = PyRef::steal(
      PyCapsule_New(new std::weak_ptr<PendingCall>(call), "velmor.call", destroy_weak_call));
  if (!capsule) return nullptr;
  PyRef callback = PyRef::steal(PyCFunction_NewEx(&done_def, capsule.get(), nullptr));
  if (!callback) return nullptr;
  // Without a context argument the callback runs in a copy of the current
  // one, taken here.
  PyRef added = PyRef::steal(PyObject_CallMethodObjArgs(future.get(), names->add_done_callback, callback.get(), nullptr));
  if (!added) return nullptr;
  call->loop = std::move(loop);
  call->future = std::move(future);
  call->done_callback = std::move(callback);
  return call;
}

bool call_cancelled(PendingCall& call) {
  if (call.cancelled.load()) return true;
  int cancelled = is_cancelled(call.future.get());
  if (cancelled < 0) {
    PyErr_Clear();
    return false;
  }
  return cancelled == 1;
}

void complete_call(PendingCall& call, PyRef value) {
  bool is_error = !value;
  if (is_error) value = fetch_exception();
  if (!value) value = PyRef::borrow(Py_None);  // no exception was set: nothing better to hand over
  PyRef method = PyRef::steal(PyObject_GetAttr(call.loop.get(), names->call_soon_threadsafe));
  PyRef args = PyRef::steal(PyTuple_Pack(5, names->complete, call.future.get(), call.done_callback.get(), value.get(),
                                         is_error ? Py_True : Py_False));
  if (!method || !args) {
    PyErr_Clear();
    return;
  }
  PyRef handle = PyRef::steal(PyObject_Call(method.get(), args.get(), names->no_context));
  // A loop that has closed since the call started refuses the completion;
  // nobody can await the result any more, so it is dropped quietly.
  if (!handle) PyErr_Clear();
}

void release_python(PendingCall& call, bool leak) noexcept {
  if (leak) {
    call.loop.release();
    call.future.release();
    call.done_callback.release();
    return;
  }
  call.done_callback.reset();
  call.future.reset();
  call.loop.reset();
}

void finish_abnormally(const std::shared_ptr<PendingCall>& call, std::exception_ptr failure) {
  HandOver hand_over(*call);
  std::string text;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  std::optional<WorkerGil> gil = WorkerGil::acquire();
  if (!gil) {
    release_python(*call, true);
    return;
  }
  if (!call_cancelled(*call)) {
    set_internal_failure(text);
    complete_call(*call, PyRef());
  }
  release_python(*call, false);
}

}  // namespace velmor::python
