/*
 * Turns the arguments of a Python call into C++ values in two steps. match_arguments gives each
 * parameter its slot, then one extract function per parameter converts the object in it. Failure
 * is an empty optional, or false, with a Python exception pending. Where optionals are nested, an
 * empty outer one is failure and an empty inner one means the argument was left out or None.
 * Objects made along the way are owned by PyRef, while the pointers handed out by match_arguments
 * and extract_tuple are borrowed.
 */
#include "python/args.h"

#include "python/py_ref.h"

namespace velmor::python {

namespace {

// The comparison never raises, so callers need no error check.
bool name_is(PyObject* keyword, const char* name) { return PyUnicode_CompareWithASCIIString(keyword, name) == 0; }

// Runs a converter and names the parameter if it fails. The converter must leave an exception
// pending when it returns nullopt, as the note is attached to that one. The test is on the
// optional, so a value of 0 or "" counts as success.
template <class T, class F>
std::optional<T> noted(const char* name, F&& f) {
  std::optional<T> r = f();
  if (!r) add_parameter_note(name);
  return r;
}

}  // namespace

bool match_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     std::vector<PyObject*>& out) {
  const int nparams = static_cast<int>(sig.params.size());
  const Py_ssize_t nkw = kwnames ? PyTuple_Size(kwnames) : 0;
  // Counts the leading required parameters, only to choose the wording below: two positional
  // parameters with the second optional give "at most 2", both required give "exactly 2".
  int min_positional = 0;
  while (min_positional < sig.max_positional && sig.params[min_positional].required) ++min_positional;
  // Comes first because it also bounds nargs by nparams, which keeps the positional copy into out
  // within range.
  if (nargs + nkw > nparams) {
    PyErr_Format(PyExc_TypeError, "%s() takes at most %d %sargument%s (%zd given)", sig.function, nparams,
                 nargs == 0 ? "keyword " : "", nparams == 1 ? "" : "s", nargs + nkw);
    return false;
  }
  if (nargs > sig.max_positional) {
    if (sig.max_positional == 0) {
      PyErr_Format(PyExc_TypeError, "%s() takes no positional arguments", sig.function);
    } else {
      PyErr_Format(PyExc_TypeError, "%s() takes %s %d positional argument%s (%zd given)", sig.function,
                   min_positional < sig.max_positional ? "at most" : "exactly", sig.max_positional,
                   sig.max_positional == 1 ? "" : "s", nargs);
    }
    return false;
  }
  // Clears whatever a reused vector held; nullptr then marks a parameter that was not given. After
  // a later failure out may be partly filled.
  out.assign(static_cast<size_t>(nparams), nullptr);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[static_cast<size_t>(i)] = args[i];
  Py_ssize_t left = nkw;
  // Starts after the positional arguments, so a keyword that repeats one of them finds no slot and
  // stays counted in left.
  for (int i = static_cast<int>(nargs); i < nparams; ++i) {
    PyObject* found = nullptr;
    for (Py_ssize_t k = 0; k < nkw && left > 0; ++k) {
      if (name_is(PyTuple_GetItem(kwnames, k), sig.params[i].name)) {
        // Keyword values follow the positional ones in args, in the order of kwnames. For f(1,
        // b=2), nargs is 1 and "b" is name 0, so its value is args[1].
        found = args[nargs + k];
        break;
      }
    }
    if (found) {
      out[static_cast<size_t>(i)] = found;
      --left;
    } else if (sig.params[i].required) {
      PyErr_Format(PyExc_TypeError, "%s() missing required argument '%s' (pos %d)", sig.function, sig.params[i].name,
                   i + 1);
      return false;
    }
  }
  // A keyword left over is either a repeat of a positional argument or unknown, and repeats are
  // reported first. With parameters a and optional b, f(1, a=2) leaves one and reports 'a' at
  // position 1. Had b been required, its absence would already have been reported above.
  if (left > 0) {
    for (Py_ssize_t i = 0; i < nargs; ++i) {
      for (Py_ssize_t k = 0; k < nkw; ++k) {
        if (name_is(PyTuple_GetItem(kwnames, k), sig.params[i].name)) {
          PyErr_Format(PyExc_TypeError, "argument for %s() given by name ('%s') and position (%zd)", sig.function,
                       sig.params[i].name, i + 1);
          return false;
        }
      }
    }
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* kw = PyTuple_GetItem(kwnames, k);
      bool known = false;
      for (int i = 0; i < nparams && !known; ++i) known = name_is(kw, sig.params[i].name);
      if (!known) {
        PyErr_Format(PyExc_TypeError, "'%S' is an invalid keyword argument for %s()", kw, sig.function);
        return false;
      }
    }
  }
  return true;
}

void add_parameter_note(const char* name) {
  PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
  // Takes the exception out of the interpreter so that the calls below run with none pending.
  // Normalizing then makes value a real instance, on which add_note can be looked up.
  PyErr_Fetch(&type, &value, &tb);
  if (!type) return;
  PyErr_NormalizeException(&type, &value, &tb);
  if (value) {
    PyRef add_note = PyRef::steal(PyObject_GetAttrString(value, "add_note"));
    if (add_note) {
      PyRef note = PyRef::steal(PyUnicode_FromFormat("while processing '%s'", name));
      PyRef done = note ? PyRef::steal(PyObject_CallFunctionObjArgs(add_note.get(), note.get(), nullptr)) : PyRef();
    }
    PyErr_Clear();  // a failure to add the note keeps the original exception
  }
  // Hands the three fetched references back to the interpreter, so they must not be released here.
  PyErr_Restore(type, value, tb);
}

void raise_type_mismatch(const char* what, PyObject* got) {
  PyRef name = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(got)), "__qualname__"));
  // The failed lookup has set its own exception, so callers can rely on one being pending either
  // way.
  if (!name) return;
  PyErr_Format(PyExc_TypeError, "expected %s, got %U", what, name.get());
}

namespace {

std::optional<std::string> str_value(PyObject* o) {
  if (!PyUnicode_Check(o)) {
    raise_type_mismatch("str", o);
    return std::nullopt;
  }
  Py_ssize_t n = 0;
  const char* p = PyUnicode_AsUTF8AndSize(o, &n);
  if (!p) return std::nullopt;
  // Copied with its explicit length: the buffer belongs to the str object, and the text may
  // contain zero characters.
  return std::string(p, static_cast<size_t>(n));
}

std::optional<uint64_t> u64_value(PyObject* o) {
  // Accepts ints and objects with __index__, and so refuses floats and numeric strings.
  PyRef index = PyRef::steal(PyNumber_Index(o));
  if (!index) return std::nullopt;
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  // All bits set is both the error return and the valid value 2^64 - 1, so only the pending
  // exception tells them apart. An exception left over from before the call would be misread here.
  if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<uint64_t>(v);
}

}  // namespace

std::optional<std::string> extract_str(PyObject* o, const char* name) {
  return noted<std::string>(name, [&] { return str_value(o); });
}

std::optional<std::optional<std::string>> extract_optional_str(PyObject* o, const char* name) {
  if (!o || o == Py_None) return std::optional<std::string>();
  auto s = extract_str(o, name);
  if (!s) return std::nullopt;
  return std::optional<std::string>(std::move(*s));
}

std::optional<bool> extract_bool(PyObject* o, const char* name) {
  if (!o) return false;
  // Compares identity with the two singletons, so 1, 0 and other truthy or falsy objects are
  // refused and not converted.
  if (o == Py_True) return true;
  if (o == Py_False) return false;
  raise_type_mismatch("bool", o);
  add_parameter_note(name);
  return std::nullopt;
}

std::optional<std::vector<std::string>> extract_str_list(PyObject* o, const char* name) {
  return noted<std::vector<std::string>>(name, [&]() -> std::optional<std::vector<std::string>> {
    // A str is itself a sequence of one-character strs, so without this test "ab" would pass as
    // the list "a", "b".
    if (PyUnicode_Check(o) || !PySequence_Check(o)) {
      raise_type_mismatch("a sequence of str", o);
      return std::nullopt;
    }
    Py_ssize_t n = PySequence_Size(o);
    if (n < 0) return std::nullopt;
    std::vector<std::string> out;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyRef item = PyRef::steal(PySequence_GetItem(o, i));
      if (!item) return std::nullopt;
      // Uses str_value and not extract_str, since the enclosing noted already adds the note and it
      // would otherwise appear twice.
      auto s = str_value(item.get());
      if (!s) return std::nullopt;
      out.push_back(std::move(*s));
    }
    return out;
  });
}

std::optional<std::optional<std::string>> extract_optional_bytes(PyObject* o, const char* name) {
  if (!o || o == Py_None) return std::optional<std::string>();
  auto r = noted<std::string>(name, [&]() -> std::optional<std::string> {
    if (PyBytes_Check(o)) {
      char* data = nullptr;
      Py_ssize_t n = 0;
      if (PyBytes_AsStringAndSize(o, &data, &n) < 0) return std::nullopt;
      return std::string(data, static_cast<size_t>(n));
    }
    if (PyByteArray_Check(o)) {
      return std::string(PyByteArray_AsString(o), static_cast<size_t>(PyByteArray_Size(o)));
    }
    if (PyUnicode_Check(o) || !PySequence_Check(o)) {
      raise_type_mismatch("bytes, bytearray or a sequence of ints 0 to 255", o);
      return std::nullopt;
    }
    Py_ssize_t n = PySequence_Size(o);
    if (n < 0) return std::nullopt;
    std::string out;
    for (Py_ssize_t i = 0; i < n; ++i) {
      PyRef item = PyRef::steal(PySequence_GetItem(o, i));
      if (!item) return std::nullopt;
      auto v = u64_value(item.get());
      if (!v) return std::nullopt;
      // Negative items have already failed in u64_value, so only the upper bound is left to test:
      // 255 is stored as one byte, 256 raises.
      if (*v > 255) {
        PyErr_SetString(PyExc_OverflowError, "byte value out of range 0 to 255");
        return std::nullopt;
      }
      out.push_back(static_cast<char>(*v));
    }
    return out;
  });
  if (!r) return std::nullopt;
  return std::optional<std::string>(std::move(*r));
}

std::optional<uint64_t> extract_u64(PyObject* o, const char* name) {
  return noted<uint64_t>(name, [&] { return u64_value(o); });
}

std::optional<std::optional<uint64_t>> extract_optional_u64(PyObject* o, const char* name) {
  if (!o || o == Py_None) return std::optional<uint64_t>();
  // extract_u64 has already added the note on failure, so the error is passed on as it is.
  auto v = extract_u64(o, name);
  if (!v) return std::nullopt;
  return std::optional<uint64_t>(*v);
}

std::optional<int64_t> extract_i64(PyObject* o, const char* name) {
  return noted<int64_t>(name, [&]() -> std::optional<int64_t> {
    PyRef index = PyRef::steal(PyNumber_Index(o));
    if (!index) return std::nullopt;
    long long v = PyLong_AsLongLong(index.get());
    // -1 is also a legitimate value here, hence the second test.
    if (v == -1 && PyErr_Occurred()) return std::nullopt;
    return static_cast<int64_t>(v);
  });
}

std::optional<std::vector<PyObject*>> extract_tuple(PyObject* o, const char* name) {
  if (!PyTuple_Check(o)) {
    raise_type_mismatch("tuple", o);
    add_parameter_note(name);
    return std::nullopt;
  }
  std::vector<PyObject*> out;
  Py_ssize_t n = PyTuple_Size(o);
  out.reserve(static_cast<size_t>(n));
  // No references are taken, so the pointers are valid only while the caller keeps the tuple
  // alive.
  for (Py_ssize_t i = 0; i < n; ++i) out.push_back(PyTuple_GetItem(o, i));
  return out;
}

}  // namespace velmor::python
