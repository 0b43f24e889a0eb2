// Texts the binding passes to the host again and again (attribute and keyword
// names, fixed pieces of messages), each made into an interned str once at set-up.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <string_view>

#include "host_error.hpp"
#include "owned_ref.hpp"

namespace tarnwick {

// A tuple of interned str, one for each item's text as `text_of` gives it.
// Returns a new reference.
template <typename Items, typename TextOf>
OwnedRef make_interned_tuple(const Items& items, TextOf text_of) {
    OwnedRef tuple = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(std::size(items))));
    Py_ssize_t index = 0;
    for (const auto& item : items) {
        const std::string_view text = text_of(item);
        PyObject* name = require(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
        PyUnicode_InternInPlace(&name);
        PyTuple_SET_ITEM(tuple.get(), index++, name);
    }
    return tuple;
}

class InternedName {
public:
    // Declare at namespace scope only (or as a member of such an object): the
    // name registers itself for set-up.
    explicit InternedName(const char* text) noexcept;
    InternedName(const InternedName&) = delete;
    InternedName& operator=(const InternedName&) = delete;

    // Borrowed; valid from set-up until the process ends.
    PyObject* get() const noexcept { return object_; }
    const char* text() const noexcept { return text_; }

    // Interns every declared name; false with an exception set on failure.
    static bool intern_all() noexcept;

private:
    const char* text_;
    PyObject* object_ = nullptr;
    InternedName* next_;
};

}  // namespace tarnwick
