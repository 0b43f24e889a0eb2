// The two kinds of callable the module exposes: the interpreter's built-in
// function objects for module-level functions, and a function type of the
// module's own for class members, which binds to instances like a Python function.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "binder.hpp"
#include "owned_ref.hpp"
#include "signature.hpp"

namespace tarnwick {

using CallableBody = OwnedRef (*)(const BoundArgs&);

// Makes the member function type; called once at set-up. False with an
// exception set on failure.
bool ready_member_function_type() noexcept;

// A new member function: its name is the signature's message name; its
// defaults and annotations come from the signature. Returns a new reference.
OwnedRef make_member_function(const Signature& signature, CallableBody body, const char* qualname);

// Whether `object` is a member function made by make_member_function.
bool is_member_function(PyObject* object) noexcept;

// A built-in function object owned by the module, from a definition with
// static storage (the function object keeps pointing at it). New reference.
OwnedRef make_builtin_function(PyMethodDef& definition);

// The definition of a module-level function bound by `signature`.
template <const Signature& signature, CallableBody body>
PyMethodDef builtin_definition() noexcept {
    return {signature.message_name(),
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_entry<signature, body>)),
            METH_FASTCALL | METH_KEYWORDS, nullptr};
}

}  // namespace tarnwick
