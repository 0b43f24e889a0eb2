// Arithmetic, comparison and choice done in doubles where the host's own
// operations on the same objects would give exactly the same answer: exact
// floats, and exact ints that a double holds exactly.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <optional>

#include "accel.h"

namespace tarnwick::accel {

// The value of an exact float, or of an exact int that a double holds exactly
// (|n| <= 2**53); empty, declining, for anything else.
inline std::optional<double> exact_double(PyObject* value) noexcept {
    constexpr long long kExactIntegerLimit = 1LL << 53;
    if (!kEnabled) {
        return std::nullopt;
    }
    if (PyFloat_CheckExact(value)) {
        return PyFloat_AS_DOUBLE(value);
    }
    if (PyLong_CheckExact(value)) {
        int overflow = 0;
        const long long integer = PyLong_AsLongLongAndOverflow(value, &overflow);
        if (overflow == 0 && integer >= -kExactIntegerLimit && integer <= kExactIntegerLimit) {
            return static_cast<double>(integer);
        }
    }
    return std::nullopt;
}

// `left op right` for an ordering `op` (Py_LT, Py_LE, Py_GT, Py_GE) where both
// sides are exact_double; empty, declining, otherwise.
inline std::optional<bool> compare_as_doubles(PyObject* left, int op, PyObject* right) noexcept {
    const auto left_value = exact_double(left);
    const auto right_value = left_value ? exact_double(right) : std::nullopt;
    if (!right_value) {
        return std::nullopt;
    }
    switch (op) {
        case Py_LT:
            return *left_value < *right_value;
        case Py_LE:
            return *left_value <= *right_value;
        case Py_GT:
            return *left_value > *right_value;
        case Py_GE:
            return *left_value >= *right_value;
        default:
            return std::nullopt;
    }
}

// The values of objects that are all exact floats; empty, declining, when any
// one is not.
template <std::size_t N>
std::optional<std::array<double, N>> float_values(const std::array<PyObject*, N>& objects) noexcept {
    std::array<double, N> values{};
    for (std::size_t index = 0; index < N; ++index) {
        if (!kEnabled || !PyFloat_CheckExact(objects[index])) {
            return std::nullopt;
        }
        values[index] = PyFloat_AS_DOUBLE(objects[index]);
    }
    return values;
}

// The first item of the lowest rate, as a stable sort by rate puts first, when
// every rate is an exact float and none is NaN (whose comparisons a sort does
// not order); null, declining, otherwise. `rate_of(item)` is a borrowed object.
template <typename Items, typename RateOf>
auto first_lowest_float_rate(const Items& items, RateOf rate_of) noexcept -> decltype(&*std::begin(items)) {
    decltype(&*std::begin(items)) best = nullptr;
    double best_rate = 0.0;
    for (const auto& item : items) {
        PyObject* rate = rate_of(item);
        if (!kEnabled || !PyFloat_CheckExact(rate) || PyFloat_AS_DOUBLE(rate) != PyFloat_AS_DOUBLE(rate)) {
            return nullptr;
        }
        if (best == nullptr || PyFloat_AS_DOUBLE(rate) < best_rate) {
            best = &item;
            best_rate = PyFloat_AS_DOUBLE(rate);
        }
    }
    return best;
}

}  // namespace tarnwick::accel
