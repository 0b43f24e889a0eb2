// A signature at run time: its table (signature_table.hpp) with the indices
// of its host objects, which the module state holds: the interned parameter
// names and the default values. The binder and introspection read this view.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>

#include "constant_objects.hpp"
#include "module_state.hpp"
#include "signature_table.hpp"

namespace tarnwick {

class Signature {
public:
    template <std::size_t N>
    consteval Signature(const SignatureTable<N>& table, const std::array<std::size_t, N>& name_ids,
                        const std::array<std::size_t, N>& default_ids)
        : message_name_(table.message_name()),
          return_annotation_(table.return_annotation()),
          params_(table.params().data()),
          size_(N),
          required_count_(table.required_count()),
          name_ids_(name_ids.data()),
          default_ids_(default_ids.data()) {}
    Signature(const Signature&) = delete;
    Signature& operator=(const Signature&) = delete;

    const char* message_name() const noexcept { return message_name_; }
    // The annotation of the result, or null where introspection shows none.
    const char* return_annotation() const noexcept { return return_annotation_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t required_count() const noexcept { return required_count_; }
    const Param& param(std::size_t index) const noexcept { return params_[index]; }

    // Borrowed; valid while the module state lives. The default is null for a
    // required parameter.
    PyObject* interned_name(std::size_t index) const noexcept {
        return module_state()->interned_texts[name_ids_[index]].get();
    }
    PyObject* default_object(std::size_t index) const noexcept {
        const std::size_t id = default_ids_[index];
        return id == kNoDefault ? nullptr : module_state()->default_values[id].get();
    }

private:
    const char* message_name_;
    const char* return_annotation_;
    const Param* params_;
    std::size_t size_;
    std::size_t required_count_;
    const std::size_t* name_ids_;
    const std::size_t* default_ids_;
};

namespace signature_detail {
// One index per parameter of `table`, as `id_of` gives it for the parameter.
template <const auto& table, typename IdOf>
constexpr std::array<std::size_t, table.size()> param_ids(IdOf id_of) {
    std::array<std::size_t, table.size()> ids{};
    for (std::size_t index = 0; index < table.size(); ++index) {
        ids[index] = id_of(table.param(index));
    }
    return ids;
}

template <const auto& table>
inline constexpr auto name_ids = param_ids<table>([](const Param& param) { return interned_text_id(param.name); });

template <const auto& table>
inline constexpr auto default_ids = param_ids<table>([](const Param& param) {
    return default_value_id(param.fallback);
});
}  // namespace signature_detail

// The run-time signature of a constexpr table, made while the module is compiled.
template <const auto& table>
inline constexpr Signature signature_of{table, signature_detail::name_ids<table>, signature_detail::default_ids<table>};

}  // namespace tarnwick
