// The two kinds of callable the module exposes: the interpreter's built-in
// function objects for module-level functions, and a function type of the
// module's own for class members, which binds to instances like a Python function.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "accel/own_function.hpp"
#include "binder.hpp"
#include "owned_ref.hpp"
#include "signature.hpp"

namespace tarnwick {

// A class member as its function object runs it: the signature it is bound
// by and the entry that binds a call and runs its body.
struct MemberCallable {
    const Signature& signature;
    vectorcallfunc entry;
};

// The vectorcall entry of a member function made from `table` and `body`.
template <const auto& table, auto body>
PyObject* member_entry(PyObject* /*function*/, PyObject* const* args, size_t nargsf, PyObject* kwnames) noexcept {
    return call_body<table, body>(args, PyVectorcall_NARGS(nargsf), kwnames);
}

// A member bound by `table` whose body is `body` (typed_arguments.hpp).
template <const auto& table, auto body>
constexpr MemberCallable member_callable() noexcept {
    return {signature_of<table>, &member_entry<table, body>};
}

// Makes the member function type into the module state; called at set-up.
void make_member_function_type();

// A new member function: its name is the signature's message name; its
// defaults and annotations come from the signature. Returns a new reference.
OwnedRef make_member_function(const MemberCallable& callable, const char* qualname);

// Whether `object` is a member function made by make_member_function.
bool is_member_function(PyObject* object) noexcept;

// A built-in function object owned by the module, from a definition with
// static storage (the function object keeps pointing at it). New reference.
OwnedRef make_builtin_function(PyMethodDef& definition);

// Whether `function` is a built-in function made from `definition`, so that
// a caller that finds it may run the definition's body without the call
// protocol; false, declining, where that is not known.
inline bool is_builtin_of(PyObject* function, const PyMethodDef& definition) noexcept {
    return accel::is_own_builtin(function, definition);
}

// Entry point of a module-level function (METH_FASTCALL | METH_KEYWORDS).
template <const auto& table, auto body>
PyObject* fastcall_entry(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return call_body<table, body>(args, nargs, kwnames);
}

// The definition of a module-level function bound by `table` whose body is
// `body` (typed_arguments.hpp).
template <const auto& table, auto body>
PyMethodDef builtin_definition() noexcept {
    return {table.message_name(),
            reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&fastcall_entry<table, body>)),
            METH_FASTCALL | METH_KEYWORDS, nullptr};
}

}  // namespace tarnwick
