// Callables are described as data: one Signature per callable, naming each
// parameter, its conversion class and its default. One binder (binder.hpp)
// reads these tables for every callable the module exposes.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>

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

// The annotation text a parameter of this class shows to introspection.
const char* annotation_text(ParamClass param_class) noexcept;

struct DefaultValue {
    enum class Kind { Required, None, False, Integer, Real, Text };
    Kind kind = Kind::Required;
    long long integer = 0;
    double real = 0.0;
    const char* text = nullptr;
};

inline constexpr DefaultValue kRequired{};
inline constexpr DefaultValue kDefaultNone{DefaultValue::Kind::None};
inline constexpr DefaultValue kDefaultFalse{DefaultValue::Kind::False};
constexpr DefaultValue default_integer(long long value) { return {DefaultValue::Kind::Integer, value}; }
constexpr DefaultValue default_real(double value) { return {DefaultValue::Kind::Real, 0, value}; }
constexpr DefaultValue default_text(const char* value) { return {DefaultValue::Kind::Text, 0, 0.0, value}; }

struct Param {
    const char* name;
    ParamClass param_class;
    DefaultValue fallback = kRequired;
};

inline constexpr std::size_t kMaxParams = 7;

// Parameter indices, in parameter order.
class ParamIndices {
public:
    void push_back(std::size_t index) noexcept { indices_[count_++] = static_cast<std::uint8_t>(index); }
    const std::uint8_t* begin() const noexcept { return indices_.data(); }
    const std::uint8_t* end() const noexcept { return indices_.data() + count_; }

private:
    std::array<std::uint8_t, kMaxParams> indices_{};
    std::size_t count_ = 0;
};

// The classes the binder converts (numbers and flags) and those it tests for text.
constexpr bool is_converted_class(ParamClass param_class) {
    return param_class == ParamClass::Real || param_class == ParamClass::OptionalReal ||
           param_class == ParamClass::Integer || param_class == ParamClass::Flag;
}
constexpr bool is_text_class(ParamClass param_class) {
    return param_class == ParamClass::Text || param_class == ParamClass::OptionalText;
}

class Signature {
public:
    // Declare at namespace scope only: the signature registers itself so that
    // set-up can make its host objects (interned names, default values) once.
    Signature(const char* message_name, std::initializer_list<Param> params,
              const char* return_annotation = nullptr);
    Signature(const Signature&) = delete;
    Signature& operator=(const Signature&) = delete;

    const char* message_name() const noexcept { return message_name_; }
    // The annotation of the result, or null where introspection shows none.
    const char* return_annotation() const noexcept { return return_annotation_; }
    std::size_t size() const noexcept { return size_; }
    std::size_t required_count() const noexcept { return required_count_; }
    const Param& param(std::size_t index) const noexcept { return params_[index]; }
    // The only parameters a call's conversions and text tests need to visit.
    const ParamIndices& converted_params() const noexcept { return converted_params_; }
    const ParamIndices& text_params() const noexcept { return text_params_; }

    // Borrowed; valid after set-up. The default is null for a required parameter.
    PyObject* interned_name(std::size_t index) const noexcept { return names_[index]; }
    PyObject* default_object(std::size_t index) const noexcept { return defaults_[index]; }

    // Makes the host objects of every declared signature; false with an
    // exception set on failure.
    static bool prepare_all() noexcept;

private:
    bool prepare() noexcept;

    const char* message_name_;
    const char* return_annotation_;
    std::array<Param, kMaxParams> params_{};
    std::size_t size_ = 0;
    std::size_t required_count_ = 0;
    ParamIndices converted_params_;
    ParamIndices text_params_;
    std::array<PyObject*, kMaxParams> names_{};
    std::array<PyObject*, kMaxParams> defaults_{};
    Signature* next_;
};

}  // namespace tarnwick
