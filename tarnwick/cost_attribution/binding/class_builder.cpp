// Building a class namespace and calling type.
#include "class_builder.hpp"

#include "host_error.hpp"
#include "module_state.hpp"

namespace tarnwick {

ClassBuilder::ClassBuilder(const char* name)
    : name_(steal_or_throw(PyUnicode_FromString(name))), namespace_(steal_or_throw(PyDict_New())) {
    OwnedRef module_name = steal_or_throw(PyUnicode_FromString(module_state()->qualified_name));
    add("__module__", module_name.get());
    add("__qualname__", name_.get());
}

void ClassBuilder::add(const char* attribute, PyObject* value) {
    require_status(PyDict_SetItemString(namespace_.get(), attribute, value));
}

void ClassBuilder::add(PyObject* attribute, PyObject* value) {
    require_status(PyDict_SetItem(namespace_.get(), attribute, value));
}

OwnedRef ClassBuilder::build() {
    OwnedRef no_bases = steal_or_throw(PyTuple_New(0));
    PyObject* type_arguments[] = {name_.get(), no_bases.get(), namespace_.get()};
    return steal_or_throw(PyObject_Vectorcall(reinterpret_cast<PyObject*>(&PyType_Type), type_arguments, 3, nullptr));
}

}  // namespace tarnwick
