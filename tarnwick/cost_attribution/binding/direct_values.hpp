// Host values read straight from their objects, for callers that then work in
// C++ instead of asking the host. Each helper answers only where doing so
// gives exactly what the host's own operations on the same objects would, and
// otherwise declines (an empty result, false) having run no host code; the
// caller then takes the host's way. With the shortcuts built off, every one
// declines, always.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <iterator>
#include <optional>

#include "accel/float_paths.hpp"
#include "host_error.hpp"

namespace tarnwick {

// The value of an exact float, or of an exact int that a double holds exactly.
inline std::optional<double> exact_double(PyObject* value) noexcept { return accel::exact_double(value); }

// The values of objects that are all exact floats.
template <std::size_t N>
std::optional<std::array<double, N>> float_values(const std::array<PyObject*, N>& objects) noexcept {
    return accel::float_values<N>(objects);
}

// The first item of the lowest rate, as a stable sort by rate puts first,
// when every rate is an exact float other than NaN; null, declining,
// otherwise. `rate_of(item)` is a borrowed object.
template <typename Items, typename RateOf>
auto first_lowest_float(const Items& items, RateOf rate_of) noexcept -> decltype(&*std::begin(items)) {
    return accel::first_lowest_float_rate(items, rate_of);
}

// Whether `value` is an exact float or int, which format() formats under a
// float format by float(value) (float_of_plain_number).
inline bool is_plain_number(PyObject* value) noexcept {
    return accel::kEnabled && (PyFloat_CheckExact(value) || PyLong_CheckExact(value));
}

// float(value) for a value is_plain_number() accepted: an int converted as
// the host converts it, with its OverflowError past the range of a double.
// Throws HostError.
inline double float_of_plain_number(PyObject* value) {
    return PyFloat_CheckExact(value) ? PyFloat_AS_DOUBLE(value) : require_double(PyLong_AsDouble(value));
}

// Whether `value` is an exact str, whose text is its own characters (str()
// and format() with no spec give them back unchanged).
inline bool is_plain_text(PyObject* value) noexcept { return accel::kEnabled && PyUnicode_CheckExact(value); }

// Puts the value of an exact int that a long long holds in `integer`: true;
// false, `integer` unset, for any other value.
inline bool read_plain_integer(PyObject* value, long long& integer) noexcept {
    if (!accel::kEnabled || !PyLong_CheckExact(value)) {
        return false;
    }
    int overflow = 0;
    integer = PyLong_AsLongLongAndOverflow(value, &overflow);
    return overflow == 0;
}

}  // namespace tarnwick
