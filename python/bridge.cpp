#include "python/bridge.h"

#include <asio/post.hpp>

namespace velmor::python {

namespace {

// Functions of asyncio and contextvars, looked up once and kept.
PyObject* get_running_loop = nullptr;
PyObject* copy_context = nullptr;

bool load_asyncio() {
  if (get_running_loop) return true;
  PyRef asyncio = PyRef::steal(PyImport_ImportModule("asyncio"));
  if (!asyncio) return false;
  PyRef contextvars = PyRef::steal(PyImport_ImportModule("contextvars"));
  if (!contextvars) return false;
  PyRef grl = PyRef::steal(PyObject_GetAttrString(asyncio.get(), "get_running_loop"));
  PyRef cc = PyRef::steal(PyObject_GetAttrString(contextvars.get(), "copy_context"));
  if (!grl || !cc) return false;
  get_running_loop = grl.release();
  copy_context = cc.release();
  return true;
}

void destroy_weak_call(PyObject* capsule) {
  delete static_cast<std::weak_ptr<PendingCall>*>(PyCapsule_GetPointer(capsule, "velmor.call"));
}

// The future's done callback: a cancelled future cancels the task.
PyObject* on_future_done(PyObject* capsule, PyObject* future) {
  EntryScope scope;
  PyRef cancelled = PyRef::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (cancelled.get() != Py_True) Py_RETURN_NONE;
  auto* weak = static_cast<std::weak_ptr<PendingCall>*>(PyCapsule_GetPointer(capsule, "velmor.call"));
  if (!weak) return nullptr;
  if (std::shared_ptr<PendingCall> call = weak->lock()) {
    call->cancelled.store(true);
    asio::post(call->strand, [call] { call->cancel.emit(asio::cancellation_type::terminal); });
  }
  Py_RETURN_NONE;
}

PyMethodDef done_def = {"_velmor_future_done", on_future_done, METH_O, nullptr};

// Runs on the loop: the future may have been cancelled since the task
// looked.
PyObject* on_loop_complete(PyObject*, PyObject* args) {
  EntryScope scope;
  PyObject *future = nullptr, *value = nullptr, *is_error = nullptr;
  if (!PyArg_UnpackTuple(args, "complete", 3, 3, &future, &value, &is_error)) return nullptr;
  PyRef cancelled = PyRef::steal(PyObject_CallMethod(future, "cancelled", nullptr));
  if (!cancelled) return nullptr;
  if (cancelled.get() == Py_True) Py_RETURN_NONE;
  PyRef done = PyRef::steal(PyObject_CallMethod(future, is_error == Py_True ? "set_exception" : "set_result", "O", value));
  if (!done) return nullptr;
  Py_RETURN_NONE;
}

PyMethodDef complete_def = {"_velmor_complete", on_loop_complete, METH_VARARGS, nullptr};
PyObject* complete_fn = nullptr;

}  // namespace

std::shared_ptr<PendingCall> prepare_call() {
  if (!load_asyncio()) return nullptr;
  PyRef loop = PyRef::steal(PyObject_CallNoArgs(get_running_loop));
  if (!loop) return nullptr;
  PyRef context = PyRef::steal(PyObject_CallNoArgs(copy_context));
  if (!context) return nullptr;
  PyRef future = PyRef::steal(PyObject_CallMethod(loop.get(), "create_future", nullptr));
  if (!future) return nullptr;
  auto call = std::make_shared<PendingCall>(asio::make_strand(runtime::AsyncRuntime::instance().executor()));
  call->loop = std::move(loop);
  call->future = std::move(future);
  // The callback holds the call weakly: the future must not keep the task's
  // state alive, and a finished task has nothing left to cancel.
  PyRef capsule = PyRef::steal(
      PyCapsule_New(new std::weak_ptr<PendingCall>(call), "velmor.call", destroy_weak_call));
  if (!capsule) return nullptr;
  PyRef callback = PyRef::steal(PyCFunction_NewEx(&done_def, capsule.get(), nullptr));
  if (!callback) return nullptr;
  PyRef add = PyRef::steal(PyObject_GetAttrString(call->future.get(), "add_done_callback"));
  if (!add) return nullptr;
  PyRef args = PyRef::steal(PyTuple_Pack(1, callback.get()));
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!args || !kwargs || PyDict_SetItemString(kwargs.get(), "context", context.get()) < 0) return nullptr;
  PyRef added = PyRef::steal(PyObject_Call(add.get(), args.get(), kwargs.get()));
  if (!added) return nullptr;
  return call;
}

bool call_cancelled(PendingCall& call) {
  if (call.cancelled.load()) return true;
  PyRef cancelled = PyRef::steal(PyObject_CallMethod(call.future.get(), "cancelled", nullptr));
  if (!cancelled) {
    PyErr_Clear();
    return false;
  }
  return cancelled.get() == Py_True;
}

void complete_call(PendingCall& call, PyRef value) {
  bool is_error = !value;
  if (is_error) value = fetch_exception();
  if (!complete_fn) complete_fn = PyCFunction_NewEx(&complete_def, nullptr, nullptr);
  if (!complete_fn) {
    PyErr_Clear();
    return;
  }
  PyRef method = PyRef::steal(PyObject_GetAttrString(call.loop.get(), "call_soon_threadsafe"));
  PyRef args = PyRef::steal(PyTuple_Pack(4, complete_fn, call.future.get(), value.get(), is_error ? Py_True : Py_False));
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!method || !args || !kwargs || PyDict_SetItemString(kwargs.get(), "context", Py_None) < 0) {
    PyErr_Clear();
    return;
  }
  PyRef handle = PyRef::steal(PyObject_Call(method.get(), args.get(), kwargs.get()));
  // A loop that has closed since the call started refuses the completion;
  // nobody can await the result any more, so it is dropped quietly.
  if (!handle) PyErr_Clear();
}

void finish_abnormally(const std::shared_ptr<PendingCall>& call, std::exception_ptr failure) {
  std::string text;
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  std::optional<WorkerGil> gil = WorkerGil::acquire();
  if (!gil) {
    call->loop.release();
    call->future.release();
    return;
  }
  if (call_cancelled(*call)) return;
  set_internal_failure(text);
  complete_call(*call, PyRef());
}

}  // namespace velmor::python
