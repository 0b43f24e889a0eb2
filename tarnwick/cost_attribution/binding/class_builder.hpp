// Classes are made as the host makes them: a namespace dictionary in
// definition order, then a call of the built-in type.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "owned_ref.hpp"

namespace tarnwick {

class ClassBuilder {
public:
    // Starts the namespace with __module__ and __qualname__.
    explicit ClassBuilder(const char* name);

    void add(const char* attribute, PyObject* value);
    void add(PyObject* attribute, PyObject* value);

    // type(name, (), namespace). Returns a new reference.
    OwnedRef build();

private:
    OwnedRef name_;
    OwnedRef namespace_;
};

}  // namespace tarnwick
