// The module's namespace as the callables see it: every module-level name is
// looked up when it is used, so the host may rebind it at any time.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string_view>

#include "accel/kept_lookup.hpp"
#include "interned_name.hpp"
#include "owned_ref.hpp"

namespace tarnwick {

// The process-wide module object (borrowed), or null before set-up.
PyObject* module_object() noexcept;

// The value bound to `name` in the module namespace, else in the built-ins;
// raises NameError as the host does when neither has it. Returns a new reference.
OwnedRef lookup_global(PyObject* name);

// A module-level name that the callables read at each use. The last answer is
// kept while the module namespace is unchanged (accel/kept_lookup.hpp), so a
// rebinding by the host is seen at once.
// Declare at namespace scope only.
class ModuleGlobal {
public:
    consteval ModuleGlobal(const Vocabulary& vocabulary, std::string_view name) : name_(vocabulary, name) {}

    // The value bound now, as lookup_global() finds it. Returns a new reference.
    OwnedRef get();
    const char* text() const noexcept { return name_.text(); }

private:
    InternedName name_;
    accel::KeptLookup kept_;
};

// Binds `value` under `name` in the module namespace.
void bind_global(const char* name, PyObject* value);

}  // namespace tarnwick
