// The one argument binder: matches a call's arguments to a signature, fills
// defaults, converts each parameter by its class, raising the module's fixed
// TypeError texts for bad calls, then runs the callable's typed body.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <tuple>
#include <utility>

#include "accel/accel.h"
#include "host_error.hpp"
#include "owned_ref.hpp"
#include "signature.hpp"
#include "typed_arguments.hpp"

namespace tarnwick {

// Binds a call in the fast calling form: `nargs` positional arguments, then one
// value for each name in `kwnames` (a tuple, or null). Fills `objects`, one
// entry per parameter, with the caller's object or the default, borrowed. A
// bad call is an ordinary outcome here, so it is reported without a C++
// exception: false, with the host's exception set.
[[nodiscard]] bool bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames, PyObject** objects) noexcept;

// Checks a result that must be an exact str or None, raising the module's
// "Expected str" TypeError otherwise.
void require_text_or_none(PyObject* value);

// The argument types of a body.
template <typename Body>
struct BodyShape {
    static_assert(sizeof(Body) == 0, "a body is a function returning OwnedRef");
};
template <typename... Args>
struct BodyShape<OwnedRef (*)(Args...)> {
    using Arguments = std::tuple<Args...>;
};

// Fails to compile where a body's argument does not fit its parameter's class.
template <const auto& table, typename Argument, std::size_t index>
constexpr bool argument_fits() {
    static_assert(BodyArgument<Argument>, "a body argument must be one of the types in typed_arguments.hpp");
    static_assert(ArgumentSlot<Argument>::param_class == table.param(index).param_class,
                  "a body argument's type must be the one its parameter's class arrives as");
    return true;
}

// The bound `objects`, one per parameter, made into the body's arguments;
// then the body.
// Out of line: every path of call_body ends here, and the usual one by a jump.
template <const auto& table, auto body, std::size_t... index>
[[gnu::noinline]] PyObject* convert_and_run(PyObject* const* objects,
                                            std::index_sequence<index...> /*parameters*/) noexcept {
    using Arguments = typename BodyShape<decltype(body)>::Arguments;
    static_assert((argument_fits<table, std::tuple_element_t<index, Arguments>, index>() && ...));
    std::tuple<ArgumentSlot<std::tuple_element_t<index, Arguments>>...> slots{objects[index]...};
    // 6. Number and flag conversions, then 7. the text tests, each in
    // parameter order and stopping at the first failure.
    if (!(std::get<index>(slots).convert(table.param(index)) && ...) ||
        !(std::get<index>(slots).check_text(table.param(index)) && ...)) {
        return nullptr;
    }
    return guard_entry([&] { return body(std::get<index>(slots).get()...); });
}

// call_body for positional arguments alone, enough and not too many, of a
// table with defaults: the binder's steps 1 to 5 come down to taking them
// and the defaults after them. Out of line, so that the usual call stays
// two tests and a jump.
template <const auto& table, auto body>
[[gnu::noinline]] PyObject* call_with_defaults(PyObject* const* args, Py_ssize_t nargs) noexcept {
    constexpr std::size_t size = table.size();
    const Signature& signature = signature_of<table>;
    std::array<PyObject*, size> objects;
    for (std::size_t index = 0; index < size; ++index) {
        objects[index] = static_cast<Py_ssize_t>(index) < nargs ? args[index] : signature.default_object(index);
    }
    return convert_and_run<table, body>(objects.data(), std::make_index_sequence<size>{});
}

// Binds a call by `table`, then runs `body` for the host: its result, or null
// with an exception set. The body takes one typed argument per parameter.
template <const auto& table, auto body>
PyObject* call_body(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    constexpr std::size_t size = table.size();
    static_assert(std::tuple_size_v<typename BodyShape<decltype(body)>::Arguments> == size,
                  "a body takes one argument per parameter of its table");
    if (kwnames == nullptr) {
        if (nargs == static_cast<Py_ssize_t>(size)) {
            // The usual call, every parameter by position: nothing to match.
            return convert_and_run<table, body>(args, std::make_index_sequence<size>{});
        }
        if constexpr (table.required_count() < size) {
            if (accel::kEnabled && nargs < static_cast<Py_ssize_t>(size) &&
                nargs >= static_cast<Py_ssize_t>(table.required_count())) {
                return call_with_defaults<table, body>(args, nargs);
            }
        }
    }
    std::array<PyObject*, size> objects;
    if (!bind_arguments(signature_of<table>, args, nargs, kwnames, objects.data())) {
        return nullptr;
    }
    return convert_and_run<table, body>(objects.data(), std::make_index_sequence<size>{});
}

}  // namespace tarnwick
