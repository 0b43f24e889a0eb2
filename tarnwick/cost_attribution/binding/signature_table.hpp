// A callable's parameters as constant data: its message name and, per
// parameter, the name, the conversion class and the default. A table is
// checked while the module is compiled, so a malformed one never builds, and
// every name and default must be listed in the vocabulary the table names.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <string_view>

#include "vocabulary.hpp"

namespace tarnwick {

enum class ParamClass {
    Real,          // float: held as a double
    OptionalReal,  // Optional[float]: None or an exact float object
    Integer,       // int: an exact int object
    Text,          // str: an exact str object
    OptionalText,  // Optional[str]: None or an exact str object
    Flag,          // bool: a truth value
    Any,           // no annotation: the object itself
};

// The annotation text a parameter of this class shows to introspection, or
// null where it shows none.
constexpr const char* annotation_text(ParamClass param_class) noexcept {
    switch (param_class) {
        case ParamClass::Real:
            return "float";
        case ParamClass::OptionalReal:
            return "Optional[float]";
        case ParamClass::Integer:
            return "int";
        case ParamClass::Text:
            return "str";
        case ParamClass::OptionalText:
            return "Optional[str]";
        case ParamClass::Flag:
            return "bool";
        case ParamClass::Any:
            return nullptr;
    }
    return nullptr;
}

constexpr bool is_text_class(ParamClass param_class) noexcept {
    return param_class == ParamClass::Text || param_class == ParamClass::OptionalText;
}

struct Param {
    const char* name;
    ParamClass param_class;
    DefaultValue fallback = kRequired;

    constexpr bool required() const noexcept { return fallback.kind == DefaultValue::Kind::Required; }
};

// The faults a table can have. None of these is constexpr and none is
// defined: a check that reaches one stops the compilation, and the compiler's
// message names the fault.
namespace signature_fault {
void callable_without_a_name();
void parameter_without_a_name();
void duplicate_parameter_name();
// The binder's arity texts count the required parameters from the left.
void required_parameter_after_a_defaulted_one();
void default_of_the_wrong_kind_for_its_class();
}  // namespace signature_fault

// Whether a default of `kind` can stand for a parameter of `param_class`, as
// the value the caller could have passed.
constexpr bool default_fits(ParamClass param_class, const DefaultValue& fallback) {
    using Kind = DefaultValue::Kind;
    switch (param_class) {
        case ParamClass::Real:
            return fallback.kind == Kind::Real;
        case ParamClass::OptionalReal:
            return fallback.kind == Kind::None || fallback.kind == Kind::Real;
        case ParamClass::Integer:
            return fallback.kind == Kind::Integer;
        case ParamClass::Text:
            return fallback.kind == Kind::Text && fallback.text != nullptr;
        case ParamClass::OptionalText:
            return fallback.kind == Kind::None || (fallback.kind == Kind::Text && fallback.text != nullptr);
        case ParamClass::Flag:
            return fallback.kind == Kind::False;
        case ParamClass::Any:
            return fallback.kind != Kind::Text || fallback.text != nullptr;
    }
    return false;
}

// One callable's table. Declare it constexpr; its size is the number of
// parameters written, and everything sized by a signature takes it from here.
template <std::size_t N>
class SignatureTable {
public:
    consteval SignatureTable(const Vocabulary& vocabulary, const char* message_name, const Param (&params)[N],
                             const char* return_annotation = nullptr)
        : message_name_(message_name), return_annotation_(return_annotation) {
        if (message_name == nullptr || *message_name == '\0') {
            signature_fault::callable_without_a_name();
        }
        for (std::size_t index = 0; index < N; ++index) {
            const Param& param = params[index];
            if (param.name == nullptr || *param.name == '\0') {
                signature_fault::parameter_without_a_name();
            }
            for (std::size_t earlier = 0; earlier < index; ++earlier) {
                if (std::string_view(params[earlier].name) == param.name) {
                    signature_fault::duplicate_parameter_name();
                }
            }
            if (param.required()) {
                if (required_count_ != index) {
                    signature_fault::required_parameter_after_a_defaulted_one();
                }
                ++required_count_;
            } else if (!default_fits(param.param_class, param.fallback)) {
                signature_fault::default_of_the_wrong_kind_for_its_class();
            }
            params_[index] = param;
            name_slots_[index] = vocabulary.text_slot(param.name);
            default_slots_[index] = vocabulary.default_slot(param.fallback);
        }
    }

    constexpr const char* message_name() const noexcept { return message_name_; }
    // The annotation of the result, or null where introspection shows none.
    constexpr const char* return_annotation() const noexcept { return return_annotation_; }
    static constexpr std::size_t size() noexcept { return N; }
    // The required parameters lead; the rest have defaults.
    constexpr std::size_t required_count() const noexcept { return required_count_; }
    constexpr const Param& param(std::size_t index) const noexcept { return params_[index]; }
    constexpr const std::array<Param, N>& params() const noexcept { return params_; }
    // Where each parameter's interned name and default object live once
    // set-up has made them; the default's slot is null for a required parameter.
    constexpr const std::array<PyObject* const*, N>& name_slots() const noexcept { return name_slots_; }
    constexpr const std::array<PyObject* const*, N>& default_slots() const noexcept { return default_slots_; }

private:
    const char* message_name_;
    const char* return_annotation_;
    std::array<Param, N> params_{};
    std::array<PyObject* const*, N> name_slots_{};
    std::array<PyObject* const*, N> default_slots_{};
    std::size_t required_count_ = 0;
};

}  // namespace tarnwick
