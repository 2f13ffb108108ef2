// PyRef owns one strong reference to a Python object (or nothing).
//
// Releasing a reference changes a reference count, which only a thread that
// holds the interpreter lock may do. A PyRef dropped on a thread without the
// lock (a task destroyed on a runtime worker) hands its reference to
// release_later(), which applies it the next time a thread enters the
// module, or leaks it once the interpreter is exiting.
#pragma once

#include <utility>

#include "python/py.h"

namespace velmor::python {

void release_later(PyObject* object) noexcept;

class PyRef {
 public:
  PyRef() noexcept = default;
  // Takes over a new reference (NULL allowed: an error result).
  static PyRef steal(PyObject* p) noexcept { return PyRef(p); }
  // Takes one more reference to a borrowed object.
  static PyRef borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return PyRef(p);
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  PyRef& operator=(PyRef&& o) noexcept {
    PyRef t(std::move(o));
    std::swap(p_, t.p_);
    return *this;
  }
  ~PyRef() { reset(); }

  PyObject* get() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // Hands the reference to the caller.
  PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  PyRef new_ref() const noexcept { return borrow(p_); }
  void reset() noexcept {
    if (PyObject* p = std::exchange(p_, nullptr)) release_later(p);
  }

 private:
  explicit PyRef(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

}  // namespace velmor::python
