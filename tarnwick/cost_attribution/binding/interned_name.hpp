// Texts the binding passes to the host again and again (attribute and keyword
// names, fixed pieces of messages), each an interned str made once at set-up.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <string_view>

#include "constant_objects.hpp"
#include "host_error.hpp"
#include "module_state.hpp"
#include "owned_ref.hpp"

namespace tarnwick {

// An interned str of `text`. Returns a new reference.
inline OwnedRef make_interned_text(std::string_view text) {
    PyObject* object = require(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    PyUnicode_InternInPlace(&object);
    return OwnedRef::steal(object);
}

// A tuple of interned str, one for each item's text as `text_of` gives it.
// Returns a new reference.
template <typename Items, typename TextOf>
OwnedRef make_interned_tuple(const Items& items, TextOf text_of) {
    OwnedRef tuple = steal_or_throw(PyTuple_New(static_cast<Py_ssize_t>(std::size(items))));
    Py_ssize_t index = 0;
    for (const auto& item : items) {
        PyTuple_SET_ITEM(tuple.get(), index++, make_interned_text(text_of(item)).release());
    }
    return tuple;
}

// One of the interned texts (constant_objects.hpp), named by its text; its
// object lives in the module state, made by set-up. Declare it constexpr, so
// that its index is a constant where it is read.
class InternedName {
public:
    consteval explicit InternedName(std::string_view text) : id_(interned_text_id(text)) {}

    // Borrowed; valid while the module state lives.
    PyObject* get() const noexcept { return module_state()->interned_texts[id_].get(); }
    const char* text() const noexcept { return kInternedTexts[id_].data(); }

private:
    std::size_t id_;
};

}  // namespace tarnwick
