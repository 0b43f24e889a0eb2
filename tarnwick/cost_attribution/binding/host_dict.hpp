// Reading host mappings the way the host's own statements do: each helper
// takes the shortcut for an exact dict where it gives the host's answer, and
// the host's protocol otherwise, so its callers never know which ran.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>
#include <utility>

#include "accel/exact_dict.hpp"
#include "host_error.hpp"
#include "interned_name.hpp"
#include "module_state.hpp"
#include "owned_ref.hpp"

namespace tarnwick {

namespace host_dict_detail {
// The methods the host's own steps call.
inline constexpr InternedName get_name(shared_vocabulary, "get");
inline constexpr InternedName items_name(shared_vocabulary, "items");
}  // namespace host_dict_detail

// `table[key] if key in table else <nothing>`: the value, or an empty handle
// when the key is not listed. Throws HostError.
inline OwnedRef listed_value(PyObject* table, PyObject* key) {
    if (std::optional<OwnedRef> value = accel::listed_in_dict(table, key)) {
        return std::move(*value);
    }
    if (require_status(PySequence_Contains(table, key)) == 0) {
        return {};
    }
    return steal_or_throw(PyObject_GetItem(table, key));
}

// listed_value(table, key) where the lookup is known to run no host code:
// the value, or an empty handle when the key is not listed. Empty, having
// run nothing, when that is not known; a caller that needs the lookup done
// silently then takes its steps one by one. Throws HostError.
inline std::optional<OwnedRef> listed_silently(PyObject* table, PyObject* key) {
    return accel::listed_silently(table, key);
}

// `table.get(key, fallback)`. Returns a new reference; throws HostError.
inline OwnedRef dict_get(PyObject* table, PyObject* key, PyObject* fallback) {
    if (std::optional<OwnedRef> value = accel::get_from_dict(table, key, fallback)) {
        return std::move(*value);
    }
    PyObject* arguments[] = {table, key, fallback};
    return steal_or_throw(PyObject_VectorcallMethod(host_dict_detail::get_name.get(), arguments, 3, nullptr));
}

// `key, value = entry`, for an entry that must hold exactly two values, with
// the host's errors. Throws HostError.
std::pair<OwnedRef, OwnedRef> unpack_pair(PyObject* entry);

// `for key, value in table.items(): visit(key, value)`. Throws HostError, and
// lets what `visit` throws through.
template <typename Visit>
void walk_dict_items(PyObject* table, Visit visit) {
    if (accel::walk_dict_items(table, visit)) {
        return;
    }
    OwnedRef items = steal_or_throw(PyObject_CallMethodNoArgs(table, host_dict_detail::items_name.get()));
    OwnedRef iterator = steal_or_throw(PyObject_GetIter(items.get()));
    while (OwnedRef entry = OwnedRef::steal(PyIter_Next(iterator.get()))) {
        auto [key, value] = unpack_pair(entry.get());
        visit(key.get(), value.get());
    }
    if (PyErr_Occurred() != nullptr) {
        throw_host_error();
    }
}

// The first key, in `capacities` order, of the lowest price among the keys
// whose capacity is at least `required` and that the price table lists, as a
// walk over capacities.items() then a stable sort by price finds it, where
// nothing that walk does can run host code: a new reference, or None when no
// key qualifies. `prices_of()` gives the price table (borrowed) when the first
// key fits. Empty, having run no host code, when that is not known; the
// caller then takes the walk's steps itself. Throws HostError (from prices_of()).
template <typename PricesOf>
std::optional<OwnedRef> cheapest_fitting_key(PyObject* capacities, double required, PricesOf prices_of) {
    return accel::cheapest_fitting_key(capacities, required, prices_of);
}

}  // namespace tarnwick
