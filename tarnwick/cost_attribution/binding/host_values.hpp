// Small host operations the callables use everywhere, each failure checked.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "accel/instance_values.h"
#include "host_error.hpp"
#include "interned_name.hpp"
#include "owned_ref.hpp"

namespace tarnwick {

// A new float. Returns a new reference.
inline OwnedRef make_real(double value) { return steal_or_throw(PyFloat_FromDouble(value)); }

// object.name through the host's attribute protocol: the type's own
// __getattribute__ slot, as PyObject_GetAttr would call it. Returns a new reference.
inline OwnedRef get_attribute(PyObject* object, PyObject* name) {
    getattrofunc getter = Py_TYPE(object)->tp_getattro;
    return steal_or_throw(getter != nullptr ? getter(object, name) : PyObject_GetAttr(object, name));
}

// The name of an attribute the module reads and writes on instances again and
// again. It remembers where the name lives in the instances of the last type
// it met, so that repeated accesses skip the protocol's lookups exactly where
// the protocol would end in that place.
class AttributeName : public InternedName {
public:
    consteval AttributeName(const Vocabulary& vocabulary, std::string_view text) : InternedName(vocabulary, text) {}
    tarnwick_value_slot& slot() const noexcept { return slot_; }

private:
    mutable tarnwick_value_slot slot_{0, -1};
};

// As above; from the instance's inline values where the name's slot proves
// that the protocol would end there.
inline OwnedRef get_attribute(PyObject* object, const AttributeName& name) {
    if (PyObject* value = tarnwick_load_from_slot(object, &name.slot())) {
        return OwnedRef::steal(value);
    }
    OwnedRef value = get_attribute(object, name.get());
    tarnwick_learn_slot(object, name.get(), &name.slot());
    return value;
}

// object.name = value through the host's attribute protocol: into the
// instance's inline values where the name's slot proves that the generic
// __setattr__ would store it there; otherwise the type's own __setattr__ slot,
// called directly since the name is an interned str already.
inline void set_attribute(PyObject* object, const AttributeName& name, PyObject* value) {
    if (tarnwick_store_in_slot(object, &name.slot(), value) != 0) {
        return;
    }
    setattrofunc setter = Py_TYPE(object)->tp_setattro;
    require_status(setter != nullptr ? setter(object, name.get(), value) : PyObject_SetAttr(object, name.get(), value));
    tarnwick_learn_slot(object, name.get(), &name.slot());
}

// object.name = value for each pair, in order, into an instance none of
// whose values for these names is set yet, when every name's slot proves that
// the generic __setattr__ would store it in the instance's inline values:
// true. false, having stored nothing, otherwise; the caller then stores them
// one by one through the protocol.
template <std::size_t N>
bool store_in_fresh_instance(PyObject* object, const std::array<const AttributeName*, N>& names,
                             const std::array<PyObject*, N>& values) noexcept {
    std::array<const tarnwick_value_slot*, N> slots;
    for (std::size_t index = 0; index < N; ++index) {
        slots[index] = &names[index]->slot();
    }
    return tarnwick_store_in_empty_slots(object, slots.data(), values.data(), static_cast<int>(N)) != 0;
}

// object.name for each name, borrowed, when every name's slot proves that
// the generic __getattribute__ would return the instance's value: true, and
// the values stay valid while no host code runs. false otherwise.
template <std::size_t N>
bool peek_attributes(PyObject* object, const std::array<const tarnwick_value_slot*, N>& slots,
                     std::array<PyObject*, N>& values) noexcept {
    return tarnwick_peek_slots(object, slots.data(), values.data(), static_cast<int>(N)) != 0;
}
template <std::size_t N>
bool peek_attributes(PyObject* object, const std::array<AttributeName, N>& names,
                     std::array<PyObject*, N>& values) noexcept {
    std::array<const tarnwick_value_slot*, N> slots;
    for (std::size_t index = 0; index < N; ++index) {
        slots[index] = &names[index].slot();
    }
    return peek_attributes(object, slots, values);
}

// The concatenation of exact str objects, made in one allocation.
inline OwnedRef join_texts(std::initializer_list<PyObject*> parts) {
    Py_ssize_t length = 0;
    Py_UCS4 widest = 0;
    for (PyObject* part : parts) {
        length += PyUnicode_GET_LENGTH(part);
        widest = std::max(widest, static_cast<Py_UCS4>(PyUnicode_MAX_CHAR_VALUE(part)));
    }
    OwnedRef joined = steal_or_throw(PyUnicode_New(length, widest));
    const int kind = PyUnicode_KIND(joined.get());
    auto* data = static_cast<char*>(PyUnicode_DATA(joined.get()));
    Py_ssize_t at = 0;
    for (PyObject* part : parts) {
        const Py_ssize_t part_length = PyUnicode_GET_LENGTH(part);
        if (PyUnicode_KIND(part) == kind) {
            // Same storage width: the characters copy as bytes.
            std::memcpy(data + at * kind, PyUnicode_DATA(part), static_cast<std::size_t>(part_length) * kind);
        } else if (PyUnicode_CopyCharacters(joined.get(), at, part, 0, part_length) < 0) {
            throw_host_error();
        }
        at += part_length;
    }
    return joined;
}

// The host's truth value of an object; the constants' as PyObject_IsTrue
// gives them, without the call.
inline bool truth(PyObject* value) {
    if (value == Py_True) {
        return true;
    }
    if (value == Py_False || value == Py_None) {
        return false;
    }
    return require_status(PyObject_IsTrue(value)) == 1;
}

}  // namespace tarnwick
