// The one argument binder: matches a call's arguments to a Signature, fills
// defaults, then converts each parameter by its class, raising the module's
// fixed TypeError texts for bad calls.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <optional>

#include "host_error.hpp"
#include "owned_ref.hpp"
#include "signature.hpp"

namespace tarnwick {

class BoundArgs {
public:
    // The parameter's object after conversion (borrowed from the call, the
    // signature's default or this binding): for a Real parameter an exact
    // float, the caller's own where it passed one.
    PyObject* object(std::size_t index) const noexcept { return objects_[index]; }
    // For Real parameters.
    double real(std::size_t index) const noexcept { return reals_[index]; }
    // For Flag parameters.
    bool flag(std::size_t index) const noexcept { return flags_[index]; }

private:
    friend class Binder;

    // Only the first signature.size() entries are set, by the binder: these
    // are filled on every call of every member, so nothing else is cleared.
    std::array<PyObject*, kMaxParams> objects_;
    // Keeps converted objects alive; made on the first conversion, since most
    // calls convert nothing into a new object.
    std::optional<std::array<OwnedRef, kMaxParams>> converted_;
    std::array<double, kMaxParams> reals_;
    std::array<bool, kMaxParams> flags_;
};

// Binds a call in the fast calling form: `nargs` positional arguments, then one
// value for each name in `kwnames` (a tuple, or null). A bad call is an
// ordinary outcome here, so it is reported without a C++ exception: false,
// with the host's exception set.
[[nodiscard]] bool bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames, BoundArgs& bound) noexcept;

// Binds, then runs `body` for the host: its result, or null with an exception set.
template <typename Body>
PyObject* call_bound(const Signature& signature, Body&& body, PyObject* const* args, Py_ssize_t nargs,
                     PyObject* kwnames) noexcept {
    BoundArgs bound;
    if (!bind_arguments(signature, args, nargs, kwnames, bound)) {
        return nullptr;
    }
    return guard_entry([&] { return body(bound); });
}

// Checks a result that must be an exact str or None, raising the module's
// "Expected str" TypeError otherwise.
void require_text_or_none(PyObject* value);

// Entry point of a module-level function (METH_FASTCALL | METH_KEYWORDS):
// binds by `signature`, then runs `body`.
template <const Signature& signature, OwnedRef (*body)(const BoundArgs&)>
PyObject* fastcall_entry(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) noexcept {
    return call_bound(signature, body, args, nargs, kwnames);
}

}  // namespace tarnwick
