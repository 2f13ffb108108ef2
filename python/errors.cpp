/*
 * Turns native failures into Python exceptions in two stages: build an exception object, then make
 * it the pending one. The builders return an object and leave nothing pending, because each
 * failing step goes through fetch_exception, which takes that step's own error out and returns it
 * in place of the intended one. The setters pass whatever came back to set_exception_object, so a
 * failure while building still reaches Python as an exception.
 */
#include "python/errors.h"

#include <utility>

namespace velmor::python {

namespace {

constexpr const char* kInternalFailureName = "velmor._velmor.InternalFailure";
constexpr std::string_view kGenericInternalText = "internal failure in the native module";
constexpr const char* kNoExceptionText = "attempted to fetch exception but none was set";

}  // namespace

PyRef fetch_exception() {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  PyErr_Fetch(&type, &value, &tb);
  if (!type) {
    PyErr_SetString(PyExc_SystemError, kNoExceptionText);
    PyErr_Fetch(&type, &value, &tb);
  }
  // The fetched value may be null or bare constructor arguments; normalizing makes it an instance,
  // which can then stand alone once type and traceback are dropped.
  PyErr_NormalizeException(&type, &value, &tb);
  // The traceback is stored on the instance because only the instance is returned.
  if (tb && value) PyException_SetTraceback(value, tb);
  Py_XDECREF(type);
  Py_XDECREF(tb);
  return PyRef::steal(value);
}

void set_exception_object(PyRef exc) {
  PyObject* e = exc.get();
  if (!e) {
    PyErr_SetString(PyExc_SystemError, kNoExceptionText);
    return;
  }
  // Reached when the class looked up in velmor.errors builds something else; the TypeError names
  // the type of that object.
  if (!PyExceptionInstance_Check(e)) {
    PyErr_Format(PyExc_TypeError, "velmor.errors returned a non-exception object: %R",
                 reinterpret_cast<PyObject*>(Py_TYPE(e)));
    return;
  }
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(e)), e);
}

PyRef raise_api_error(ffi::ApiError error) {
  std::string message = std::move(error.message);
  std::optional<int32_t> code = error.grpc_code;
  ffi::ErrorKind kind = error.kind;

  PyRef module = PyRef::steal(PyImport_ImportModule("velmor.errors"));
  if (!module) return fetch_exception();
  std::string name(ffi::error_class_name(kind));
  PyRef cls = PyRef::steal(PyObject_GetAttrString(module.get(), name.c_str()));
  if (!cls) return fetch_exception();
  PyRef kwargs = PyRef::steal(PyDict_New());
  if (!kwargs) return fetch_exception();
  // A missing code is passed as None, so the constructor gets the grpc_code keyword either way.
  PyRef code_obj = code ? PyRef::steal(PyLong_FromLong(*code)) : PyRef::borrow(Py_None);
  if (!code_obj || PyDict_SetItemString(kwargs.get(), "grpc_code", code_obj.get()) < 0) return fetch_exception();
  // Text that is not valid UTF-8 fails here, and the decoding error is returned instead.
  PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!text) return fetch_exception();
  PyRef args = PyRef::steal(PyTuple_Pack(1, text.get()));
  if (!args) return fetch_exception();
  PyRef exc = PyRef::steal(PyObject_Call(cls.get(), args.get(), kwargs.get()));
  if (!exc) return fetch_exception();
  return exc;
}

PyObject* set_api_error(ffi::ApiError error) {
  set_exception_object(raise_api_error(std::move(error)));
  return nullptr;
}

PyObject* internal_failure_type() {
  static PyObject* type = nullptr;  // created once with the lock held; never freed
  if (!type) {
    // If creation fails, the pointer stays null with the error pending, and the next call tries
    // again.
    type = PyErr_NewException(kInternalFailureName, PyExc_BaseException, nullptr);
  }
  return type;
}

PyRef make_internal_failure(std::string_view message) {
  PyObject* type = internal_failure_type();
  if (!type) return fetch_exception();
  // finish_call passes an empty message when it catches something not derived from std::exception.
  if (message.empty()) message = kGenericInternalText;
  PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size())));
  if (!text) return fetch_exception();
  PyRef exc = PyRef::steal(PyObject_CallFunctionObjArgs(type, text.get(), nullptr));
  if (!exc) return fetch_exception();
  return exc;
}

void set_internal_failure(std::string_view message) { set_exception_object(make_internal_failure(message)); }

}  // namespace velmor::python
