// A signature at run time: its table (signature_table.hpp) with the host
// objects set-up makes for it. The binder and introspection read this view.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>

#include "signature_table.hpp"

namespace tarnwick {

class Signature {
public:
    Signature(const Signature&) = delete;
    Signature& operator=(const Signature&) = delete;

    const char* message_name() const noexcept { return message_name_; }
    // The annotation of the result, or null where introspection shows none.
    const char* return_annotation() const noexcept { return return_annotation_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t required_count() const noexcept { return required_count_; }
    const Param& param(std::size_t index) const noexcept { return params_[index]; }

    // Borrowed; valid after set-up. The default is null for a required parameter.
    PyObject* interned_name(std::size_t index) const noexcept { return names_[index]; }
    PyObject* default_object(std::size_t index) const noexcept { return defaults_[index]; }

    // Makes the host objects of every signature in use; false with an
    // exception set on failure.
    static bool prepare_all() noexcept;

protected:
    // Registers the signature so that set-up makes its host objects once.
    // `names` and `defaults` have room for one object per parameter.
    template <std::size_t N>
    Signature(const SignatureTable<N>& table, PyObject** names, PyObject** defaults) noexcept
        : message_name_(table.message_name()),
          return_annotation_(table.return_annotation()),
          params_(table.params().data()),
          size_(N),
          required_count_(table.required_count()),
          names_(names),
          defaults_(defaults) {
        register_for_set_up();
    }

private:
    void register_for_set_up() noexcept;
    bool prepare() noexcept;

    const char* message_name_;
    const char* return_annotation_;
    const Param* params_;
    std::size_t size_;
    std::size_t required_count_;
    PyObject** names_;
    PyObject** defaults_;
    Signature* next_ = nullptr;
};

// Room for a signature's host objects, one of each per parameter; a base of
// SignatureWithObjects so that it exists before the Signature that points into it.
template <std::size_t N>
struct SignatureObjectRoom {
    std::array<PyObject*, N> names{};
    std::array<PyObject*, N> defaults{};
};

template <std::size_t N>
class SignatureWithObjects final : private SignatureObjectRoom<N>, public Signature {
public:
    explicit SignatureWithObjects(const SignatureTable<N>& table) noexcept
        : SignatureObjectRoom<N>(), Signature(table, this->names.data(), this->defaults.data()) {}
};

// The run-time signature of a constexpr table: one for each table a callable
// is made from, registered while the library loads.
template <const auto& table>
inline SignatureWithObjects<table.size()> signature_of{table};

}  // namespace tarnwick
