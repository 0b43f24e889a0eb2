// The generic binder. Every message text for a bad call is written here once.
#include "binder.hpp"

#include <cstdio>

namespace tarnwick {
namespace {

constexpr const char* kArityText = "%.200s() takes %.8s %zd positional argument%.1s (%zd given)";
constexpr const char* kMultipleValuesText = "%s() got multiple values for keyword argument '%U'";
constexpr const char* kUnexpectedKeywordText = "%s() got an unexpected keyword argument '%U'";
constexpr const char* kKeywordNotTextText = "%.200s() keywords must be strings";
constexpr const char* kIncorrectTypeText = "Argument '%.200s' has incorrect type (expected %.200s, got %.200s)%s%s";
constexpr const char* kUnexpectedResultText = "Expected %s, got %.200s";
constexpr const char* kSubclassRefusedSentence =
    ". Subclasses of built-in types are not accepted for this argument; pass an exact instance.";

}  // namespace

// One binding of one call. Each step returns false with the host's exception set.
class Binder {
public:
    Binder(const Signature& signature, BoundArgs& bound) : signature_(signature), bound_(bound) {}

    bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        if (kwnames == nullptr && static_cast<std::size_t>(nargs) == signature_.size()) {
            // The usual call, every parameter by position: nothing to match.
            for (std::size_t index = 0; index < signature_.size(); ++index) {
                bound_.objects_[index] = args[index];
            }
        } else if (!(take_positionals(args, nargs) && take_keywords(args + nargs, kwnames) && check_required())) {
            return false;
        }
        return convert_numbers_and_flags() && check_texts();
    }

private:
    bool has_optional() const { return signature_.required_count() < signature_.size(); }

    bool fail_arity(const char* bound_word, std::size_t count, std::size_t given) const {
        // Every piece is ASCII: formatted by the C library, which is faster
        // than the host's formatter on this frequent failure.
        std::array<char, 320> message{};
        std::snprintf(message.data(), message.size(), kArityText, signature_.message_name(), bound_word,
                      static_cast<Py_ssize_t>(count), count == 1 ? "" : "s", static_cast<Py_ssize_t>(given));
        PyErr_SetString(PyExc_TypeError, message.data());
        return false;
    }

    bool fail_incorrect_type(const Param& param, const char* expected, PyObject* value) const {
        // A text parameter refuses str subclasses too; say why, since they look like text.
        const bool refused_subclass = is_text_class(param.param_class) && PyUnicode_Check(value);
        PyErr_Format(PyExc_TypeError, kIncorrectTypeText, param.name, expected, Py_TYPE(value)->tp_name,
                     refused_subclass ? kSubclassRefusedSentence : "", "");
        return false;
    }

    // 1. Too many positional arguments: reported before any keyword is read.
    // 2. Positional arguments fill the parameters from the left.
    bool take_positionals(PyObject* const* args, Py_ssize_t nargs) {
        const auto positional = static_cast<std::size_t>(nargs);
        if (positional > signature_.size()) {
            return fail_arity(has_optional() ? "at most" : "exactly", signature_.size(), positional);
        }
        for (std::size_t index = 0; index < positional; ++index) {
            bound_.objects_[index] = args[index];
        }
        for (std::size_t index = positional; index < signature_.size(); ++index) {
            bound_.objects_[index] = nullptr;
        }
        return true;
    }

    // The parameter a keyword names: by identity first (interned names), then by
    // text; the signature's size when none. -1 when the comparison failed.
    Py_ssize_t find_keyword(PyObject* keyword) const {
        for (std::size_t index = 0; index < signature_.size(); ++index) {
            if (signature_.interned_name(index) == keyword) {
                return static_cast<Py_ssize_t>(index);
            }
        }
        for (std::size_t index = 0; index < signature_.size(); ++index) {
            const int order = PyUnicode_Compare(signature_.interned_name(index), keyword);
            if (order == 0) {
                return static_cast<Py_ssize_t>(index);
            }
            if (order == -1 && PyErr_Occurred() != nullptr) {
                return -1;
            }
        }
        return static_cast<Py_ssize_t>(signature_.size());
    }

    // 3. Keywords, in the order given.
    bool take_keywords(PyObject* const* values, PyObject* kwnames) {
        const Py_ssize_t keyword_count = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < keyword_count; ++k) {
            PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
            if (!PyUnicode_Check(keyword)) {
                PyErr_Format(PyExc_TypeError, kKeywordNotTextText, signature_.message_name());
                return false;
            }
            const Py_ssize_t index = find_keyword(keyword);
            if (index < 0) {
                return false;
            }
            if (static_cast<std::size_t>(index) == signature_.size()) {
                PyErr_Format(PyExc_TypeError, kUnexpectedKeywordText, signature_.message_name(), keyword);
                return false;
            }
            if (bound_.objects_[index] != nullptr) {
                PyErr_Format(PyExc_TypeError, kMultipleValuesText, signature_.message_name(), keyword);
                return false;
            }
            bound_.objects_[index] = values[k];
        }
        return true;
    }

    // 4. The first missing required parameter; its position is the count given.
    // 5. Defaults for the optional parameters still empty.
    bool check_required() {
        for (std::size_t index = 0; index < signature_.required_count(); ++index) {
            if (bound_.objects_[index] == nullptr) {
                return fail_arity(has_optional() ? "at least" : "exactly", signature_.required_count(), index);
            }
        }
        for (std::size_t index = signature_.required_count(); index < signature_.size(); ++index) {
            if (bound_.objects_[index] == nullptr) {
                bound_.objects_[index] = signature_.default_object(index);
            }
        }
        return true;
    }

    // 6. Number and flag conversions, in parameter order.
    bool convert_numbers_and_flags() {
        for (const std::size_t index : signature_.converted_params()) {
            PyObject* value = bound_.objects_[index];
            switch (signature_.param(index).param_class) {
                case ParamClass::Real:
                    if (!to_real(index, value)) {
                        return false;
                    }
                    break;
                case ParamClass::Flag:
                    if (!to_flag(value, bound_.flags_[index])) {
                        return false;
                    }
                    break;
                case ParamClass::OptionalReal:
                case ParamClass::Integer:
                    if (!to_object(index, value)) {
                        return false;
                    }
                    break;
                case ParamClass::Text:
                case ParamClass::OptionalText:
                case ParamClass::Any:
                    break;
            }
        }
        return true;
    }

    // 7. Text tests, after every conversion.
    bool check_texts() const {
        for (const std::size_t index : signature_.text_params()) {
            const Param& param = signature_.param(index);
            PyObject* value = bound_.objects_[index];
            const bool none_allowed = param.param_class == ParamClass::OptionalText && value == Py_None;
            if (!none_allowed && !PyUnicode_CheckExact(value)) {
                return fail_incorrect_type(param, "str", value);
            }
        }
        return true;
    }

    // An OptionalReal or Integer parameter, which stays an object: replaced by
    // its converted value where it does not pass unchanged.
    bool to_object(std::size_t index, PyObject* value) {
        const Param& param = signature_.param(index);
        OwnedRef converted;
        const bool converted_ok = param.param_class == ParamClass::Integer ? to_integer(param, value, converted)
                                                                           : to_optional_real(param, value, converted);
        if (converted) {
            keep_converted(index, std::move(converted));
        }
        return converted_ok;
    }

    // A Real parameter: its double, and an exact float holding it.
    bool to_real(std::size_t index, PyObject* value) {
        if (PyFloat_CheckExact(value)) {
            bound_.reals_[index] = PyFloat_AS_DOUBLE(value);
            return true;
        }
        const double real = PyFloat_AsDouble(value);
        if (real == -1.0 && PyErr_Occurred() != nullptr) {
            return false;
        }
        bound_.reals_[index] = real;
        OwnedRef converted = OwnedRef::steal(PyFloat_FromDouble(real));
        if (!converted) {
            return false;
        }
        keep_converted(index, std::move(converted));
        return true;
    }

    // Makes `converted` the parameter's object, kept alive for the call.
    void keep_converted(std::size_t index, OwnedRef converted) {
        bound_.objects_[index] = converted.get();
        if (!bound_.converted_) {
            bound_.converted_.emplace();
        }
        (*bound_.converted_)[index] = std::move(converted);
    }

    // Leaves `converted` empty where the value passes unchanged.
    bool to_optional_real(const Param& param, PyObject* value, OwnedRef& converted) const {
        if (value == Py_None || PyFloat_CheckExact(value)) {
            return true;
        }
        if (PyLong_CheckExact(value)) {
            const double real = PyLong_AsDouble(value);
            if (real == -1.0 && PyErr_Occurred() != nullptr) {
                return false;
            }
            converted = OwnedRef::steal(PyFloat_FromDouble(real));
            return static_cast<bool>(converted);
        }
        if (!PyNumber_Check(value)) {
            return fail_incorrect_type(param, "float", value);  // text is never parsed as a number
        }
        converted = OwnedRef::steal(PyNumber_Float(value));
        return static_cast<bool>(converted);
    }

    // Leaves `converted` empty where the value passes unchanged.
    bool to_integer(const Param& param, PyObject* value, OwnedRef& converted) const {
        if (PyLong_CheckExact(value)) {
            return true;
        }
        if (!PyNumber_Check(value)) {
            return fail_incorrect_type(param, "int", value);
        }
        converted = OwnedRef::steal(PyNumber_Long(value));
        return static_cast<bool>(converted);
    }

    static bool to_flag(PyObject* value, bool& flag) {
        if (value == Py_True || value == Py_False || value == Py_None) {
            flag = value == Py_True;
            return true;
        }
        const int truth = PyObject_IsTrue(value);
        flag = truth == 1;
        return truth >= 0;
    }

    const Signature& signature_;
    BoundArgs& bound_;
};

bool bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    BoundArgs& bound) noexcept {
    return Binder(signature, bound).bind(args, nargs, kwnames);
}

void require_text_or_none(PyObject* value) {
    if (value != Py_None && !PyUnicode_CheckExact(value)) {
        raise_format(PyExc_TypeError, kUnexpectedResultText, "str", Py_TYPE(value)->tp_name);
    }
}

}  // namespace tarnwick
