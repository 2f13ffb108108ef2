// Who holds the interpreter lock, and what happens when the interpreter
// exits while tasks are still running.
//
// Every native function CPython calls runs inside an EntryScope (the entry
// wrapper), which records on the thread that it holds the lock and first
// applies the reference releases other threads deferred. Runtime workers
// take the lock only through WorkerGil::acquire(), never while holding a
// C++ lock.
//
// Interpreter exit: the module registers an atexit hook. From the moment
// it runs, workers no longer take the lock (acquire() gives nothing) and
// leak whatever Python objects they hold instead of touching a dying
// interpreter; the hook waits briefly, with the lock released, for workers
// already queued for the lock to see the flag and let go of it. The task
// runtime itself is never torn down.
#pragma once

#include <optional>

#include "python/py.h"

namespace velmor::python {

// True when the calling thread holds the interpreter lock through an entry
// or a WorkerGil.
bool thread_holds_gil() noexcept;
// True once the interpreter has begun to exit.
bool interpreter_exiting() noexcept;
// True while some worker wants or holds the interpreter lock.
bool workers_using_gil() noexcept;

class EntryScope {
 public:
  EntryScope() noexcept;
  ~EntryScope();
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;
};

class WorkerGil {
 public:
  // Takes the interpreter lock on a thread that may not hold it; nothing
  // when the interpreter is exiting (the caller must then leak its Python
  // objects rather than release them).
  static std::optional<WorkerGil> acquire() noexcept;
  WorkerGil(WorkerGil&& o) noexcept;
  WorkerGil(const WorkerGil&) = delete;
  WorkerGil& operator=(const WorkerGil&) = delete;
  WorkerGil& operator=(WorkerGil&&) = delete;
  ~WorkerGil();

 private:
  WorkerGil(PyGILState_STATE s, bool nested) noexcept : state_(s), nested_(nested), owns_(true) {}
  PyGILState_STATE state_;
  bool nested_;
  bool owns_;
};

// Registers the exit hook with the atexit module (once per process).
// Returns -1 with the Python error set on failure.
int install_exit_hook();

// Applies the releases deferred by threads that did not hold the lock.
void drain_deferred_releases() noexcept;

// Writes the message and aborts: a failure escaped the handling of the
// boundary.
[[noreturn]] void fatal_boundary_failure() noexcept;

}  // namespace velmor::python
