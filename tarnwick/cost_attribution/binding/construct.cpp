// Calling a class: the host's call protocol, after the shortcut for an
// ordinary class has had its chance.
#include "construct.hpp"

#include "host_error.hpp"

namespace tarnwick {

OwnedRef construct(PyObject* cls, PyObject** args, Py_ssize_t nargs, PyObject* kwnames, PyObject* positional_init) {
    if (OwnedRef instance = accel::construct_ordinary(cls, args, nargs, kwnames, positional_init)) {
        return instance;
    }
    return steal_or_throw(PyObject_Vectorcall(cls, args, static_cast<size_t>(nargs), kwnames));
}

}  // namespace tarnwick
