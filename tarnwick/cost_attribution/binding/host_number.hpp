// A host number with C++ operators that do the host's own arithmetic, so that
// a formula written once for doubles also runs on whatever objects the host
// stored, with the host's results and errors, operation by operation.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "accel/float_paths.hpp"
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

// `left op right` as the host compares, for an ordering `op`.
inline bool host_compare(PyObject* left, int op, PyObject* right) {
    if (const auto answer = accel::compare_as_doubles(left, op, right)) {
        return *answer;
    }
    return require_status(PyObject_RichCompareBool(left, right, op)) == 1;
}

}  // namespace tarnwick
