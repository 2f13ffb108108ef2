// Argument matching and extraction for the fast-call entry points.
//
// match_arguments() matches CPython's fast-call arguments (an array of
// positional values and a tuple of keyword names) to a parameter list with
// the interpreter's own wording for too many, missing, duplicate and
// unknown arguments. The extract_* helpers read one parameter each and, on
// failure, add the note "while processing '<name>'" to the exception.
//
// Everything here runs with the interpreter lock held.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "python/py.h"

namespace velmor::python {

struct Param {
  const char* name;
  bool required;
};

struct Signature {
  const char* function;  // the name shown in messages, without "()"
  std::span<const Param> params;
  int max_positional;  // parameters before the `*`
};

// Fills out[i] with a borrowed reference or nullptr for each parameter;
// false with TypeError set on a mismatch.
bool match_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::vector<PyObject*>& out);

// Adds the "while processing '<name>'" note to the pending exception.
void add_parameter_note(const char* name);

// TypeError "expected <what>, got <type>".
void raise_type_mismatch(const char* what, PyObject* got);

std::optional<std::string> extract_str(PyObject* o, const char* name);
std::optional<std::optional<std::string>> extract_optional_str(PyObject* o, const char* name);
std::optional<bool> extract_bool(PyObject* o, const char* name);
// A sequence of str; a str itself is refused.
std::optional<std::vector<std::string>> extract_str_list(PyObject* o, const char* name);
// None, bytes, bytearray or a sequence of ints 0 to 255; str refused.
std::optional<std::optional<std::string>> extract_optional_bytes(PyObject* o, const char* name);
// Through __index__: OverflowError for negative or 2^64 and more.
std::optional<uint64_t> extract_u64(PyObject* o, const char* name);
std::optional<std::optional<uint64_t>> extract_optional_u64(PyObject* o, const char* name);
std::optional<int64_t> extract_i64(PyObject* o, const char* name);
// The elements of a tuple (or subclass), borrowed; TypeError naming the
// given type and "tuple".
std::optional<std::vector<PyObject*>> extract_tuple(PyObject* o, const char* name);

}  // namespace velmor::python
