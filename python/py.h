// The one include of the CPython C API for the extension: the stable ABI of
// Python 3.10 and newer, nothing else.
#pragma once

#ifndef Py_LIMITED_API
#define Py_LIMITED_API 0x030A0000
#endif
#define PY_SSIZE_T_CLEAN
#include <Python.h>
