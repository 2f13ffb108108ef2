#include "python/gil.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "python/py_ref.h"

namespace velmor::python {

namespace {

// Entry wrappers and WorkerGils active on this thread.
thread_local int gil_depth = 0;
// Whether this worker thread already owns a Python thread state that it
// keeps between acquisitions (see WorkerGil::acquire).
thread_local bool worker_state_ready = false;

std::atomic<bool> exiting{false};
// Workers from announcing that they want the lock until they have released
// it again. A worker holding the lock may let go of it inside Python code
// (a write to the loop's wake-up pipe, say) and need it back before it is
// done, so the exit hook waits for all of them, not only for those queued.
std::atomic<int> gil_users{0};

// How long the exit hook waits for queued workers to step aside.
constexpr auto kExitWaitLimit = std::chrono::seconds(2);

std::mutex deferred_mu;
std::vector<PyObject*> deferred;  // guarded by deferred_mu
// Whether `deferred` may hold something: lets every entry skip the mutex
// when nothing waits (set under deferred_mu, cleared when emptied there).
std::atomic<bool> has_deferred{false};

PyObject* on_interpreter_exit(PyObject*, PyObject*) {
  exiting.store(true);
  // Workers already queued for the lock get it once we let go, see the flag
  // and hand it back at once; workers inside a section finish it. Wait for
  // both with the lock released.
  if (gil_users.load() > 0) {
    Py_BEGIN_ALLOW_THREADS
    auto deadline = std::chrono::steady_clock::now() + kExitWaitLimit;
    while (gil_users.load() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    Py_END_ALLOW_THREADS
  }
  Py_RETURN_NONE;
}

PyMethodDef exit_hook_def = {"_velmor_exit_hook", on_interpreter_exit, METH_NOARGS, nullptr};

}  // namespace

bool thread_holds_gil() noexcept { return gil_depth > 0; }
bool interpreter_exiting() noexcept { return exiting.load(std::memory_order_relaxed); }
bool workers_using_gil() noexcept { return gil_users.load() > 0; }

void release_later(PyObject* object) noexcept {
  if (gil_depth > 0) {
    Py_DECREF(object);
    return;
  }
  if (exiting.load()) return;  // leaked on purpose: the interpreter is going away
  std::lock_guard lock(deferred_mu);
  deferred.push_back(object);
  has_deferred.store(true);
}

void drain_deferred_releases() noexcept {
  if (!has_deferred.load()) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard lock(deferred_mu);
    has_deferred.store(false);
    if (deferred.empty()) return;
    batch.swap(deferred);
  }
  // Released after the mutex: a release may run Python code that defers
  // further releases.
  for (PyObject* p : batch) Py_DECREF(p);
}

EntryScope::EntryScope() noexcept {
  if (gil_depth++ == 0) drain_deferred_releases();
}

EntryScope::~EntryScope() { --gil_depth; }

std::optional<WorkerGil> WorkerGil::acquire() noexcept {
  if (gil_depth > 0) return WorkerGil(PyGILState_LOCKED, true);
  gil_users.fetch_add(1);
  if (exiting.load()) {
    gil_users.fetch_sub(1);
    return std::nullopt;
  }
  PyGILState_STATE state = PyGILState_Ensure();
  if (!worker_state_ready) {
    // Keep this thread's Python thread state for good: one extra Ensure
    // that is never released, so later acquisitions only take the lock.
    worker_state_ready = true;
    PyGILState_Ensure();
  }
  if (exiting.load()) {
    PyGILState_Release(state);
    gil_users.fetch_sub(1);
    return std::nullopt;
  }
  ++gil_depth;
  drain_deferred_releases();
  return WorkerGil(state, false);
}

WorkerGil::WorkerGil(WorkerGil&& o) noexcept : state_(o.state_), nested_(o.nested_), owns_(std::exchange(o.owns_, false)) {}

WorkerGil::~WorkerGil() {
  if (!owns_ || nested_) return;
  --gil_depth;
  PyGILState_Release(state_);
  gil_users.fetch_sub(1);
}

int install_exit_hook() {
  static bool installed = false;  // read and written with the lock held
  if (installed) return 0;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  if (!atexit) return -1;
  PyRef hook = PyRef::steal(PyCFunction_NewEx(&exit_hook_def, nullptr, nullptr));
  if (!hook) return -1;
  PyRef done = PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
  if (!done) return -1;
  installed = true;
  return 0;
}

void fatal_boundary_failure() noexcept {
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  std::fflush(stderr);
  std::abort();
}

}  // namespace velmor::python
