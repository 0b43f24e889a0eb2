// Pieces of the report written directly, with the module's own digits (which
// match the host's format() byte for byte), instead of through format(): a
// shortcut of the report's own under the shared contract (binding/accel/accel.h).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "../binding/accel/accel.h"
#include "../binding/host_error.hpp"
#include "host_text.hpp"
#include "number_format.hpp"
#include "report_layout.hpp"

namespace tarnwick::accel {

// Appends format(value, spec) for an exact float or int under a fixed format,
// or, under none, an exact str or an exact int that fits a long long; false,
// declining, for any other object. Throws HostError where format() would
// raise (an int too large for a float).
inline bool append_directly(report::ReportText& out, PyObject* value, std::optional<report::FixedFormat> format) {
    if (!kEnabled) {
        return false;
    }
    if (format && (PyFloat_CheckExact(value) || PyLong_CheckExact(value))) {
        // The host formats an int with a float format through float().
        const double real =
            PyFloat_CheckExact(value) ? PyFloat_AS_DOUBLE(value) : require_double(PyLong_AsDouble(value));
        out.append_fixed(real, *format);
        return true;
    }
    if (format) {
        return false;
    }
    if (PyUnicode_CheckExact(value)) {
        report::append_text(out, value);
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
    out.append_integer(integer);
    return true;
}

}  // namespace tarnwick::accel
