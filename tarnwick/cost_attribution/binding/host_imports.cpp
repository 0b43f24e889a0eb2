// Import statements run at set-up, each binding its result in the module namespace.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "host_imports.hpp"

#include "host_error.hpp"
#include "module_namespace.hpp"
#include "owned_ref.hpp"

namespace tarnwick {
namespace {

OwnedRef import_module(const char* name, PyObject* fromlist) {
    OwnedRef module_name = steal_or_throw(PyUnicode_FromString(name));
    PyObject* globals = PyModule_GetDict(module_object());
    return steal_or_throw(PyImport_ImportModuleLevelObject(module_name.get(), globals, nullptr, fromlist, 0));
}

// `import name`, bound under its own name.
void import_and_bind(const char* name) {
    OwnedRef module = import_module(name, nullptr);
    bind_global(name, module.get());
}

// `from source import name`, bound under `name`.
void import_name_and_bind(const char* source, const char* name) {
    OwnedRef text = steal_or_throw(PyUnicode_FromString(name));
    OwnedRef fromlist = steal_or_throw(PyTuple_Pack(1, text.get()));
    OwnedRef module = import_module(source, fromlist.get());
    OwnedRef value = OwnedRef::steal(PyObject_GetAttr(module.get(), text.get()));
    if (!value) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            raise_format(PyExc_ImportError, "cannot import name '%s' from '%s'", name, source);
        }
        throw_host_error();
    }
    bind_global(name, value.get());
}

// The value bound to `name` in the module namespace, else in the built-ins.
OwnedRef lookup_global_text(const char* name) {
    OwnedRef text = steal_or_throw(PyUnicode_InternFromString(name));
    return lookup_global(text.get());
}

}  // namespace

void bind_imports(std::span<const HostImport> imports) {
    for (const HostImport& entry : imports) {
        if (entry.name[0] == '\0') {
            import_and_bind(entry.module);
        } else {
            import_name_and_bind(entry.module, entry.name);
        }
    }
}

void bind_module_logger() {
    OwnedRef logging = lookup_global_text("logging");
    OwnedRef module_name = lookup_global_text("__name__");
    OwnedRef logger = steal_or_throw(PyObject_CallMethod(logging.get(), "getLogger", "O", module_name.get()));
    bind_global("logger", logger.get());
}

}  // namespace tarnwick
