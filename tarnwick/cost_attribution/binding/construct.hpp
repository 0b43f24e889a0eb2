// Calling a class with keyword arguments, as type.__call__ does.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "owned_ref.hpp"

namespace tarnwick {

// cls(*args, **dict(zip(kwnames, args[nargs:]))), for the vectorcall layout of
// `args` (nargs positionals, then one value per keyword name). `args[-1]`
// must be writable: it receives the new instance when __init__ is called
// directly. `positional_init`, when given, is an __init__ known to take the
// keywords as its parameters in this order: when the class still has it, the
// values are passed by position, which it binds faster. Returns a new
// reference; throws HostError.
OwnedRef construct(PyObject* cls, PyObject** args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject* positional_init = nullptr);

// The calling entry (tp_vectorcall) of a class the module makes: what
// type.__call__ does, without its argument tuple, while the class stays
// ordinary; type.__call__ itself otherwise. Never inherited by subclasses.
PyObject* ordinary_class_vectorcall(PyObject* cls, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept;

}  // namespace tarnwick
