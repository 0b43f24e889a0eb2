// A signature at run time: its table (signature_table.hpp) with where its host
// objects live: the interned parameter names and the default values, which
// the table's vocabulary holds. The binder and introspection read this view.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>

#include "signature_table.hpp"

namespace tarnwick {

class Signature {
public:
    template <std::size_t N>
    consteval explicit Signature(const SignatureTable<N>& table)
        : message_name_(table.message_name()),
          return_annotation_(table.return_annotation()),
          params_(table.params().data()),
          size_(N),
          required_count_(table.required_count()),
          name_slots_(table.name_slots().data()),
          default_slots_(table.default_slots().data()) {}
    Signature(const Signature&) = delete;
    Signature& operator=(const Signature&) = delete;

    const char* message_name() const noexcept { return message_name_; }
    // The annotation of the result, or null where introspection shows none.
    const char* return_annotation() const noexcept { return return_annotation_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t required_count() const noexcept { return required_count_; }
    const Param& param(std::size_t index) const noexcept { return params_[index]; }

    // Borrowed; valid while the vocabulary's objects live. The default is
    // null for a required parameter.
    PyObject* interned_name(std::size_t index) const noexcept { return *name_slots_[index]; }
    PyObject* default_object(std::size_t index) const noexcept {
        PyObject* const* slot = default_slots_[index];
        return slot == nullptr ? nullptr : *slot;
    }

private:
    const char* message_name_;
    const char* return_annotation_;
    const Param* params_;
    std::size_t size_;
    std::size_t required_count_;
    PyObject* const* const* name_slots_;
    PyObject* const* const* default_slots_;
};

// The run-time signature of a constexpr table, made while the module is compiled.
template <const auto& table>
inline constexpr Signature signature_of{table};

}  // namespace tarnwick
