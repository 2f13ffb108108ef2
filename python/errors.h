// Raising at the Python boundary: ApiError records become instances of the
// classes of the velmor.errors module, and unexpected internal failures
// become the binding's internal-failure exception.
//
// Every function here runs on a thread that holds the interpreter lock.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include "ffi/api_error.h"
#include "python/py_ref.h"

namespace velmor::python {

// Thrown inside the binding for a broken invariant; caught by the entry
// wrapper or the task bridge and raised as the internal-failure exception.
class InternalFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The exception object for `error`: velmor.errors imported anew, the class
// the kind names called with the message and grpc_code=. When a step fails
// (the import, the attribute, the call), the exception of that step is
// returned instead.
PyRef raise_api_error(ffi::ApiError error);

// Sets `error` as the current Python exception; returns NULL for the
// caller to return.
PyObject* set_api_error(ffi::ApiError error);

// Sets the exception object `exc` as the current exception.
void set_exception_object(PyRef exc);
// Takes the current exception out as an object; a SystemError "attempted
// to fetch exception but none was set" when there is none.
PyRef fetch_exception();

// The internal-failure exception class (derived from BaseException),
// created on first use.
PyObject* internal_failure_type();
// An instance carrying `message` (or the generic text when it is empty).
PyRef make_internal_failure(std::string_view message);
// Sets it as the current exception.
void set_internal_failure(std::string_view message);

}  // namespace velmor::python
