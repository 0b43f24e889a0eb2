// Recognising the module's own built-in functions, so that a caller that finds
// one where it expects a callable can run its body without the call protocol.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "accel.h"

namespace tarnwick::accel {

// Whether `function` is a built-in function object made from `definition`
// (which only the module holds), so that calling it runs that definition's
// body; false, declining, for any other object.
inline bool is_own_builtin(PyObject* function, const PyMethodDef& definition) noexcept {
    return kEnabled && Py_IS_TYPE(function, &PyCFunction_Type) &&
           reinterpret_cast<PyCFunctionObject*>(function)->m_ml == &definition;
}

}  // namespace tarnwick::accel
