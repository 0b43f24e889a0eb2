// Pieces of the report written directly, with the module's own digits (which
// match the host's format() byte for byte), instead of through format(), for
// the values whose text the module knows without asking the host.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "../binding/direct_values.hpp"
#include "host_text.hpp"
#include "number_format.hpp"
#include "report_layout.hpp"

namespace tarnwick::report {

// Appends format(value, spec) for an exact float or int under a fixed format,
// or, under none, an exact str or an exact int that fits a long long; false,
// having appended nothing, for any other value and wherever the value is
// not read directly (direct_values.hpp). Throws HostError where format()
// would raise (an int too large for a float).
inline bool append_directly(ReportText& out, PyObject* value, std::optional<FixedFormat> format) {
    if (format) {
        if (!is_plain_number(value)) {
            return false;
        }
        // The host formats an int with a float format through float().
        out.append_fixed(float_of_plain_number(value), *format);
        return true;
    }
    if (is_plain_text(value)) {
        append_text(out, value);
        return true;
    }
    long long integer = 0;
    if (!read_plain_integer(value, integer)) {
        return false;
    }
    out.append_integer(integer);
    return true;
}

}  // namespace tarnwick::report
