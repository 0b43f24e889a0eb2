// Numbers written into text with the module's own digits, which match the
// host's format() byte for byte, instead of through format() itself.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <string>

#include "../../report/number_format.hpp"
#include "../host_error.hpp"
#include "accel.h"

namespace tarnwick::accel {

// Appends format(value, spec) for an exact float or int under a fixed format,
// or an exact int that fits a long long under none; false, declining, for any
// other object. Throws HostError where format() would raise (an int too large
// for a float).
inline bool append_number(std::u32string& out, PyObject* value, std::optional<report::FixedFormat> format) {
    if (!kEnabled || !(PyFloat_CheckExact(value) || PyLong_CheckExact(value))) {
        return false;
    }
    if (format) {
        // The host formats an int with a float format through float().
        const double real = PyFloat_CheckExact(value) ? PyFloat_AS_DOUBLE(value) : require_double(PyLong_AsDouble(value));
        report::append_fixed(out, real, *format);
        return true;
    }
    if (!PyLong_CheckExact(value)) {
        return false;
    }
    int overflow = 0;
    const long long integer = PyLong_AsLongLongAndOverflow(value, &overflow);
    if (overflow != 0) {
        return false;
    }
    report::append_integer(out, integer);
    return true;
}

}  // namespace tarnwick::accel
