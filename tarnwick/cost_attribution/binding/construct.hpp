// Calling a class with keyword arguments, as type.__call__ does.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "owned_ref.hpp"

namespace tarnwick {

// cls(*args, **dict(zip(kwnames, args[nargs:]))), for the vectorcall layout of
// `args` (nargs positionals, then one value per keyword name). `args[-1]`
// must be writable (see accel::construct_ordinary, which `positional_init`
// is passed to). Returns a new reference; throws HostError.
OwnedRef construct(PyObject* cls, PyObject** args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject* positional_init = nullptr);

}  // namespace tarnwick
