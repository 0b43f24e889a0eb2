// A host number with C++ operators that do the host's own arithmetic, so that
// a formula written once for doubles also runs on whatever objects the host
// stored, with the host's results and errors, operation by operation.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "host_error.hpp"
#include "owned_ref.hpp"

namespace tarnwick {

class HostNumber {
public:
    explicit HostNumber(OwnedRef value) noexcept : value_(std::move(value)) {}

    PyObject* get() const noexcept { return value_.get(); }
    [[nodiscard]] OwnedRef release() noexcept { return std::move(value_); }

    friend HostNumber operator+(int constant, const HostNumber& right) {
        return apply(PyNumber_Add, integer(constant).get(), right.get());
    }
    friend HostNumber operator-(const HostNumber& left, const HostNumber& right) {
        return apply(PyNumber_Subtract, left.get(), right.get());
    }
    friend HostNumber operator*(const HostNumber& left, const HostNumber& right) {
        return apply(PyNumber_Multiply, left.get(), right.get());
    }
    friend HostNumber operator*(const HostNumber& left, double constant) {
        return apply(PyNumber_Multiply, left.get(), real(constant).get());
    }
    friend HostNumber operator*(const HostNumber& left, int constant) {
        return apply(PyNumber_Multiply, left.get(), integer(constant).get());
    }
    friend HostNumber operator/(const HostNumber& left, const HostNumber& right) {
        return apply(PyNumber_TrueDivide, left.get(), right.get());
    }
    friend HostNumber operator/(const HostNumber& left, int constant) {
        return apply(PyNumber_TrueDivide, left.get(), integer(constant).get());
    }
    friend bool operator>(const HostNumber& left, int constant) {
        return require_status(PyObject_RichCompareBool(left.get(), integer(constant).get(), Py_GT)) == 1;
    }

private:
    static OwnedRef integer(int value) { return steal_or_throw(PyLong_FromLong(value)); }
    static OwnedRef real(double value) { return steal_or_throw(PyFloat_FromDouble(value)); }
    static HostNumber apply(PyObject* (*operation)(PyObject*, PyObject*), PyObject* left, PyObject* right) {
        return HostNumber(steal_or_throw(operation(left, right)));
    }

    OwnedRef value_;
};

// The value of an exact float, or of an exact int that a double holds exactly
// (|n| <= 2**53); empty for anything else.
inline std::optional<double> exact_double(PyObject* value) noexcept {
    constexpr long long kExactIntegerLimit = 1LL << 53;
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

// `left op right` as the host compares, done in doubles where that is exact.
inline bool host_compare(PyObject* left, int op, PyObject* right) {
    const auto left_value = exact_double(left);
    const auto right_value = exact_double(right);
    if (left_value && right_value) {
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
                break;
        }
    }
    return require_status(PyObject_RichCompareBool(left, right, op)) == 1;
}

}  // namespace tarnwick
