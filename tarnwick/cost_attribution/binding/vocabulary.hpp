// The constant host objects of one part of the module: the texts it interns
// (attribute, keyword and parameter names, fixed pieces of messages) and the
// default values of its parameters. Each part declares its own beside the
// code that uses them; code names a text or a default by its value, checked
// against the lists while the module is compiled, and set-up makes every
// object once.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <cstddef>
#include <string_view>

namespace tarnwick {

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

constexpr bool same_default(const DefaultValue& left, const DefaultValue& right) {
    const bool same_text = left.text == nullptr || right.text == nullptr
                               ? left.text == right.text
                               : std::string_view(left.text) == std::string_view(right.text);
    return left.kind == right.kind && left.integer == right.integer && left.real == right.real && same_text;
}

// The faults a look-up or a list can have. None is constexpr and none is
// defined: a check that reaches one stops the compilation, and the compiler's
// message names the fault.
namespace vocabulary_fault {
void text_missing_from_the_interned_texts();
void default_missing_from_the_default_values();
void text_listed_twice();
void default_listed_twice();
void required_listed_as_a_default();
}  // namespace vocabulary_fault

// A view of one part's lists and of the slots that hold their objects once
// set-up has made them. Declare one with vocabulary_of<texts, defaults>.
class Vocabulary {
public:
    template <std::size_t T, std::size_t D>
    consteval Vocabulary(const std::array<std::string_view, T>& texts, std::array<PyObject*, T>& text_objects,
                         const std::array<DefaultValue, D>& defaults, std::array<PyObject*, D>& default_objects)
        : texts_(texts.data()),
          text_count_(T),
          text_objects_(text_objects.data()),
          defaults_(defaults.data()),
          default_count_(D),
          default_objects_(default_objects.data()) {
        for (std::size_t index = 0; index < T; ++index) {
            for (std::size_t earlier = 0; earlier < index; ++earlier) {
                if (texts[earlier] == texts[index]) {
                    vocabulary_fault::text_listed_twice();
                }
            }
        }
        for (std::size_t index = 0; index < D; ++index) {
            if (defaults[index].kind == DefaultValue::Kind::Required) {
                vocabulary_fault::required_listed_as_a_default();
            }
            for (std::size_t earlier = 0; earlier < index; ++earlier) {
                if (same_default(defaults[earlier], defaults[index])) {
                    vocabulary_fault::default_listed_twice();
                }
            }
        }
    }

    // The slot of `text`'s interned str. Runs while compiling, where a text
    // not listed stops the compiler.
    consteval PyObject* const* text_slot(std::string_view text) const { return text_objects_ + text_index(text); }
    // The listed copy of `text`, which lives as long as the program.
    consteval const char* listed_text(std::string_view text) const { return texts_[text_index(text)].data(); }

    // The slot of the object of a parameter's default, or null for a required
    // parameter. Runs while compiling, where a default not listed stops the compiler.
    consteval PyObject* const* default_slot(const DefaultValue& fallback) const {
        if (fallback.kind == DefaultValue::Kind::Required) {
            return nullptr;
        }
        for (std::size_t index = 0; index < default_count_; ++index) {
            if (same_default(defaults_[index], fallback)) {
                return default_objects_ + index;
            }
        }
        vocabulary_fault::default_missing_from_the_default_values();
        return nullptr;
    }

    // Makes every object of the lists. Throws HostError, leaving those made
    // so far for release().
    void make() const;
    // Releases every object made; the slots are empty again.
    void release() const noexcept;

private:
    consteval std::size_t text_index(std::string_view text) const {
        for (std::size_t index = 0; index < text_count_; ++index) {
            if (texts_[index] == text) {
                return index;
            }
        }
        vocabulary_fault::text_missing_from_the_interned_texts();
        return 0;
    }

    const std::string_view* texts_;
    std::size_t text_count_;
    PyObject** text_objects_;
    const DefaultValue* defaults_;
    std::size_t default_count_;
    PyObject** default_objects_;
};

namespace vocabulary_detail {
inline constexpr std::array<DefaultValue, 0> kNoDefaults{};

// The slots of one pair of lists. Plain pointers, released by set-up's
// failure path only: at exit the interpreter may already be gone.
template <const auto& texts, const auto& defaults>
struct Slots {
    static inline std::array<PyObject*, texts.size()> text_objects{};
    static inline std::array<PyObject*, defaults.size()> default_objects{};
};
}  // namespace vocabulary_detail

// The vocabulary of `texts` (a constexpr std::array of std::string_view) and
// `defaults` (a constexpr std::array of DefaultValue).
template <const auto& texts, const auto& defaults = vocabulary_detail::kNoDefaults>
inline constexpr Vocabulary vocabulary_of{texts, vocabulary_detail::Slots<texts, defaults>::text_objects, defaults,
                                          vocabulary_detail::Slots<texts, defaults>::default_objects};

}  // namespace tarnwick
