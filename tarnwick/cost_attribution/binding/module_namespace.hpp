// The module's namespace as the callables see it: every module-level name is
// looked up when it is used, so the host may rebind it at any time.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "owned_ref.hpp"

namespace tarnwick {

// The module's name as the host imports it; also the logger's name.
inline constexpr const char* kQualifiedModuleName = "tarnwick.cost_attribution";

// The process-wide module object (borrowed), or null before set-up.
PyObject* module_object() noexcept;
void set_module_object(OwnedRef module) noexcept;

// The value bound to `name` in the module namespace, else in the built-ins;
// raises NameError as the host does when neither has it. Returns a new reference.
OwnedRef lookup_global(PyObject* name);

// Binds `value` under `name` in the module namespace.
void bind_global(const char* name, PyObject* value);

}  // namespace tarnwick
