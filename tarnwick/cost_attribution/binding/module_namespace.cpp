// Name lookup in the module namespace, with the host's fallback to built-ins.
#include "module_namespace.hpp"

#include "host_error.hpp"
#include "module_state.hpp"

namespace tarnwick {

PyObject* module_object() noexcept {
    const ModuleState* state = module_state();
    return state != nullptr ? state->module.get() : nullptr;
}

OwnedRef lookup_global(PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(module_state()->namespace_dict, name);
    if (value == nullptr && PyErr_Occurred() == nullptr) {
        PyObject* builtins = require(PyEval_GetBuiltins());
        value = PyDict_GetItemWithError(builtins, name);
        if (value == nullptr && PyErr_Occurred() == nullptr) {
            raise_format(PyExc_NameError, "name '%U' is not defined", name);
        }
    }
    // The dictionary may drop its reference as soon as host code runs.
    return OwnedRef::borrow(require(value));
}

OwnedRef ModuleGlobal::get() {
    PyObject* namespace_dict = module_state()->namespace_dict;
    if (PyObject* kept = kept_.recall(namespace_dict)) {
        return OwnedRef::borrow(kept);
    }
    PyObject* value = PyDict_GetItemWithError(namespace_dict, name_.get());
    kept_.keep(namespace_dict, value);
    if (value == nullptr) {
        if (PyErr_Occurred() != nullptr) {
            throw_host_error();
        }
        return lookup_global(name_.get());  // the built-ins, or the host's NameError
    }
    return OwnedRef::borrow(value);
}

void bind_global(const char* name, PyObject* value) {
    require_status(PyModule_AddObjectRef(module_object(), name, value));
}

}  // namespace tarnwick
