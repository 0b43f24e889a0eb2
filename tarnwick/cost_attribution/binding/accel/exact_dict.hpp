// The steps of `key in table`, `table[key]`, `table.get(key, fallback)` and
// iteration over `table.items()` taken straight on the dictionary while the
// table is an exact dict, whose methods nothing can have replaced.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cmath>
#include <optional>

#include "../host_error.hpp"
#include "../owned_ref.hpp"
#include "accel.h"
#include "float_paths.hpp"
#include "instance_values.h"

namespace tarnwick::accel {

// `table[key] if key in table else <nothing>` where the lookup cannot run
// host code: an exact str key meets an exact dict of exact str keys, which
// it compares as text. One lookup: the read would find what the membership
// test found. The value, or an empty handle when the key is not listed;
// empty, declining, in any other case. Throws HostError.
inline std::optional<OwnedRef> listed_silently(PyObject* table, PyObject* key) {
    if (!kEnabled || !PyUnicode_CheckExact(key) || !PyDict_CheckExact(table) ||
        tarnwick_dict_has_str_keys_only(table) == 0) {
        return std::nullopt;
    }
    PyObject* value = PyDict_GetItemWithError(table, key);
    if (value == nullptr && PyErr_Occurred() != nullptr) {
        throw_host_error();
    }
    return value != nullptr ? OwnedRef::borrow(value) : OwnedRef{};
}

// `table[key] if key in table else <nothing>`: the value, or an empty handle
// when the key is not listed; empty, declining, when `table` is not an exact
// dict. Two lookups, as the generic steps make, unless the lookup runs no
// host code (listed_silently): otherwise the keys already in the table may
// run code of their own when compared with the key, and the second lookup
// could find another answer. Throws HostError.
inline std::optional<OwnedRef> listed_in_dict(PyObject* table, PyObject* key) {
    if (std::optional<OwnedRef> value = listed_silently(table, key)) {
        return value;
    }
    if (!kEnabled || !PyDict_CheckExact(table)) {
        return std::nullopt;
    }
    if (require_status(PyDict_Contains(table, key)) == 0) {
        return OwnedRef{};
    }
    PyObject* value = PyDict_GetItemWithError(table, key);
    if (value == nullptr && PyErr_Occurred() == nullptr) {
        PyErr_SetObject(PyExc_KeyError, key);  // removed by a key's own comparison
    }
    return OwnedRef::borrow(require(value));
}

// `table.get(key, fallback)`; empty, declining, when `table` is not an exact
// dict. Throws HostError.
inline std::optional<OwnedRef> get_from_dict(PyObject* table, PyObject* key, PyObject* fallback) {
    if (!kEnabled || !PyDict_CheckExact(table)) {
        return std::nullopt;
    }
    PyObject* value = PyDict_GetItemWithError(table, key);
    if (value == nullptr && PyErr_Occurred() != nullptr) {
        throw_host_error();
    }
    return OwnedRef::borrow(value != nullptr ? value : fallback);
}

// `for key, value in table.items(): visit(key, value)` with the checks of the
// host's own iteration; false, declining (nothing visited), when `table` is
// not an exact dict. Throws HostError, and lets what `visit` throws through.
template <typename Visit>
bool walk_dict_items(PyObject* table, Visit visit) {
    if (!kEnabled || !PyDict_CheckExact(table)) {
        return false;
    }
    const Py_ssize_t size = PyDict_GET_SIZE(table);
    Py_ssize_t unvisited = size;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(table, &position, &key, &value)) {
        if (unvisited == 0) {
            // The visits replaced entries: more than the walk began with.
            raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
        }
        --unvisited;
        // The visit runs host code that may drop the table's references.
        OwnedRef held_key = OwnedRef::borrow(key);
        OwnedRef held_value = OwnedRef::borrow(value);
        visit(held_key.get(), held_value.get());
        if (PyDict_GET_SIZE(table) != size) {
            raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        }
    }
    return true;
}

// The first key, in `capacities` order, of the lowest price among the keys
// whose capacity is at least `required` and that `prices` lists, as a walk
// over capacities.items() testing `capacity >= required` and `key in prices`,
// then a stable sort of the (key, price) pairs by price, finds it: a new
// reference, or None when no key qualifies. `prices_of()` gives the price
// table (borrowed), asked when the first key fits, as the walk asks.
// Declines, having run no host code, unless both tables are exact dicts of
// exact str keys, every capacity an exact float or an exact int a double
// holds, and every price read an exact float other than NaN: then nothing
// the walk does can run host code or tell the two apart. Throws HostError
// (from prices_of()).
template <typename PricesOf>
std::optional<OwnedRef> cheapest_fitting_key(PyObject* capacities, double required, PricesOf prices_of) {
    if (!kEnabled || !PyDict_CheckExact(capacities) || tarnwick_dict_has_str_keys_only(capacities) == 0) {
        return std::nullopt;
    }
    PyObject* prices = nullptr;
    PyObject* best_key = nullptr;
    double best_price = 0.0;
    Py_ssize_t position = 0;
    PyObject* key = nullptr;
    PyObject* capacity = nullptr;
    while (PyDict_Next(capacities, &position, &key, &capacity)) {
        const std::optional<double> capacity_value = exact_double(capacity);
        if (!capacity_value) {
            return std::nullopt;
        }
        if (!(*capacity_value >= required)) {
            continue;
        }
        if (prices == nullptr) {
            prices = prices_of();
            if (!PyDict_CheckExact(prices) || tarnwick_dict_has_str_keys_only(prices) == 0) {
                return std::nullopt;
            }
        }
        PyObject* price = PyDict_GetItemWithError(prices, key);
        if (price == nullptr) {
            if (PyErr_Occurred() != nullptr) {
                throw_host_error();
            }
            continue;
        }
        if (!PyFloat_CheckExact(price) || std::isnan(PyFloat_AS_DOUBLE(price))) {
            return std::nullopt;
        }
        if (best_key == nullptr || PyFloat_AS_DOUBLE(price) < best_price) {
            best_key = key;
            best_price = PyFloat_AS_DOUBLE(price);
        }
    }
    return OwnedRef::borrow(best_key != nullptr ? best_key : Py_None);
}

}  // namespace tarnwick::accel
