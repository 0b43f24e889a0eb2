// Texts the binding passes to the host again and again (attribute and keyword
// names, fixed pieces of messages), each an interned str made once at set-up.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <string_view>

#include "host_error.hpp"
#include "owned_ref.hpp"
#include "vocabulary.hpp"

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

// One of the texts of a vocabulary (vocabulary.hpp), named by its text; its
// object is made by set-up. Declare it constexpr, so that where its object
// lives is a constant where it is read.
class InternedName {
public:
    consteval InternedName(const Vocabulary& vocabulary, std::string_view text)
        : object_(vocabulary.text_slot(text)), text_(vocabulary.listed_text(text)) {}

    // Borrowed; valid while the vocabulary's objects live.
    PyObject* get() const noexcept { return *object_; }
    const char* text() const noexcept { return text_; }

private:
    PyObject* const* object_;
    const char* text_;
};

}  // namespace tarnwick
