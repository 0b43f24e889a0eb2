// Name lookup in the module namespace, with the host's fallback to built-ins.
#include "module_namespace.hpp"

#include "host_error.hpp"

namespace tarnwick {
namespace {
// Owned for the life of the process once set-up has begun.
PyObject* the_module = nullptr;

#if PY_VERSION_HEX >= 0x030C0000
// From 3.12 the dictionary's version tag is deprecated: a watcher on the
// namespace counts its changes instead.
int namespace_watcher = -1;
bool namespace_watched = false;
std::uint64_t namespace_changes = 0;

int count_namespace_change(PyDict_WatchEvent /*event*/, PyObject* /*dict*/, PyObject* /*key*/,
                           PyObject* /*new_value*/) noexcept {
    ++namespace_changes;
    return 0;
}

// Watches the namespace of a newly recorded module. Without a watcher (the
// host has a few per interpreter) lookups are simply not kept.
void watch_namespace() noexcept {
    ++namespace_changes;  // another dictionary: nothing kept for the last one holds
    namespace_watched = false;
    if (the_module == nullptr) {
        return;
    }
    if (namespace_watcher < 0) {
        namespace_watcher = PyDict_AddWatcher(count_namespace_change);
    }
    namespace_watched = namespace_watcher >= 0 && PyDict_Watch(namespace_watcher, PyModule_GetDict(the_module)) == 0;
    if (!namespace_watched) {
        PyErr_Clear();
    }
}

// Moves on at every change of the namespace; 0 while changes go uncounted.
std::uint64_t namespace_version() noexcept { return namespace_watched ? namespace_changes : 0; }
#else
void watch_namespace() noexcept {}

std::uint64_t namespace_version() noexcept {
    return reinterpret_cast<PyDictObject*>(PyModule_GetDict(the_module))->ma_version_tag;
}
#endif
}  // namespace

PyObject* module_object() noexcept { return the_module; }

void set_module_object(OwnedRef module) noexcept {
    Py_XSETREF(the_module, module.release());
    watch_namespace();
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
    if (version_ != 0 && namespace_version() == version_) {
        return OwnedRef::borrow(value_);
    }
    PyObject* value = PyDict_GetItemWithError(PyModule_GetDict(the_module), name_.get());
    if (value == nullptr) {
        version_ = 0;
        if (PyErr_Occurred() != nullptr) {
            throw_host_error();
        }
        return lookup_global(name_.get());  // the built-ins, or the host's NameError
    }
    version_ = namespace_version();
    value_ = value;
    return OwnedRef::borrow(value);
}

void bind_global(const char* name, PyObject* value) {
    require_status(PyModule_AddObjectRef(the_module, name, value));
}

}  // namespace tarnwick
