// Calling a class as type.__call__ does, and the hook by which a class the
// module makes takes calls of its own.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "accel/class_call.hpp"
#include "owned_ref.hpp"

namespace tarnwick {

// cls(*args, **dict(zip(kwnames, args[nargs:]))), for the vectorcall layout of
// `args` (nargs positionals, then one value per keyword name). `args[-1]`
// must be writable: an ordinary class's instance may be lent it while its
// __init__ is called directly. `positional_init`, when given, is an __init__
// known to take the keywords as its parameters in this order. Returns a new
// reference; throws HostError.
OwnedRef construct(PyObject* cls, PyObject** args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject* positional_init = nullptr);

// A class as it stood when recorded, so that a caller may run what the class
// resolved to then while it is unchanged; unchanged() is false, declining,
// where that is not known.
using accel::ClassSnapshot;

// Gives `cls`, a class the module made, the calling entry `entry`, which runs
// the calls it knows and hands every other to call_class_as_host_does. Does
// nothing where the host must keep calling the class its own way.
inline void set_class_call_entry(PyObject* cls, vectorcallfunc entry) noexcept { accel::speed_up_calls(cls, entry); }

// cls(*args, **kwargs) for the vectorcall layout of `args`, as type.__call__
// gives it: where a class's own calling entry sends the calls it declines.
// A new reference, or null with an exception set.
inline PyObject* call_class_as_host_does(PyObject* cls, PyObject* const* args, size_t nargsf,
                                         PyObject* kwnames) noexcept {
    return accel::ordinary_class_vectorcall(cls, args, nargsf, kwnames);
}

}  // namespace tarnwick
