// Name lookup in the module namespace, with the host's fallback to built-ins.
#include "module_namespace.hpp"

#include "host_error.hpp"

namespace tarnwick {
namespace {
// Owned for the life of the process once set-up has begun.
PyObject* the_module = nullptr;
}  // namespace

PyObject* module_object() noexcept { return the_module; }

void set_module_object(OwnedRef module) noexcept {
    Py_XSETREF(the_module, module.release());
}

OwnedRef lookup_global(PyObject* name) {
    PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(the_module), name);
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
    auto* namespace_dict = reinterpret_cast<PyDictObject*>(PyModule_GetDict(the_module));
    if (version_ != 0 && namespace_dict->ma_version_tag == version_) {
        return OwnedRef::borrow(value_);
    }
    PyObject* value = PyDict_GetItemWithError(reinterpret_cast<PyObject*>(namespace_dict), name_.get());
    if (value == nullptr) {
        version_ = 0;
        if (PyErr_Occurred() != nullptr) {
            throw_host_error();
        }
        return lookup_global(name_.get());  // the built-ins, or the host's NameError
    }
    version_ = namespace_dict->ma_version_tag;
    value_ = value;
    return OwnedRef::borrow(value);
}

void bind_global(const char* name, PyObject* value) {
    require_status(PyModule_AddObjectRef(the_module, name, value));
}

}  // namespace tarnwick
