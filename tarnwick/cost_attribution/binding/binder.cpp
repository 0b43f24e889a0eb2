// The generic binder. Every message text for a bad call is written here once.
#include "binder.hpp"

#include "host_values.hpp"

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

[[noreturn]] void raise_arity(const Signature& signature, const char* bound, std::size_t count,
                              std::size_t given) {
    raise_format(PyExc_TypeError, kArityText, signature.message_name(), bound, static_cast<Py_ssize_t>(count),
                 count == 1 ? "" : "s", static_cast<Py_ssize_t>(given));
}

[[noreturn]] void raise_incorrect_type(const Param& param, const char* expected, PyObject* value) {
    // A text parameter refuses str subclasses too; say why, since they look like text.
    const bool text_expected = param.param_class == ParamClass::Text || param.param_class == ParamClass::OptionalText;
    const bool refused_subclass = text_expected && PyUnicode_Check(value);
    raise_format(PyExc_TypeError, kIncorrectTypeText, param.name, expected, Py_TYPE(value)->tp_name,
                 refused_subclass ? kSubclassRefusedSentence : "", "");
}

// The parameter a keyword names: by identity first (interned names), then by text.
std::size_t find_keyword(const Signature& signature, PyObject* keyword) {
    for (std::size_t index = 0; index < signature.size(); ++index) {
        if (signature.interned_name(index) == keyword) {
            return index;
        }
    }
    for (std::size_t index = 0; index < signature.size(); ++index) {
        const int equal = PyUnicode_Compare(signature.interned_name(index), keyword);
        if (equal == 0) {
            return index;
        }
        if (equal == -1 && PyErr_Occurred() != nullptr) {
            throw_host_error();
        }
    }
    return signature.size();
}

double to_real(PyObject* value) {
    return PyFloat_CheckExact(value) ? PyFloat_AS_DOUBLE(value) : require_double(PyFloat_AsDouble(value));
}

// The converted object, or an empty handle where the value passes unchanged.
OwnedRef to_optional_real(const Param& param, PyObject* value) {
    if (value == Py_None || PyFloat_CheckExact(value)) {
        return {};
    }
    if (PyLong_CheckExact(value)) {
        return make_real(require_double(PyLong_AsDouble(value)));
    }
    if (!PyNumber_Check(value)) {
        raise_incorrect_type(param, "float", value);  // text is never parsed as a number
    }
    return steal_or_throw(PyNumber_Float(value));
}

// The converted object, or an empty handle where the value passes unchanged.
OwnedRef to_integer(const Param& param, PyObject* value) {
    if (PyLong_CheckExact(value)) {
        return {};
    }
    if (!PyNumber_Check(value)) {
        raise_incorrect_type(param, "int", value);
    }
    return steal_or_throw(PyNumber_Long(value));
}

bool to_flag(PyObject* value) {
    if (value == Py_True || value == Py_False || value == Py_None) {
        return value == Py_True;
    }
    return truth(value);
}

}  // namespace

BoundArgs bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
    BoundArgs bound;
    const std::size_t positional = static_cast<std::size_t>(nargs);
    const bool has_optional = signature.required_count() < signature.size();

    // 1. Too many positional arguments: reported before any keyword is read.
    if (positional > signature.size()) {
        raise_arity(signature, has_optional ? "at most" : "exactly", signature.size(), positional);
    }

    // 2. Positional arguments fill the parameters from the left.
    for (std::size_t index = 0; index < positional; ++index) {
        bound.objects_[index] = args[index];
    }

    // 3. Keywords, in the order given.
    const Py_ssize_t keyword_count = kwnames == nullptr ? 0 : PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t k = 0; k < keyword_count; ++k) {
        PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
        if (!PyUnicode_Check(keyword)) {
            raise_format(PyExc_TypeError, kKeywordNotTextText, signature.message_name());
        }
        const std::size_t index = find_keyword(signature, keyword);
        if (index == signature.size()) {
            raise_format(PyExc_TypeError, kUnexpectedKeywordText, signature.message_name(), keyword);
        }
        if (bound.objects_[index] != nullptr) {
            raise_format(PyExc_TypeError, kMultipleValuesText, signature.message_name(), keyword);
        }
        bound.objects_[index] = args[nargs + k];
    }

    // 4. The first missing required parameter; its position is the count given.
    for (std::size_t index = 0; index < signature.required_count(); ++index) {
        if (bound.objects_[index] == nullptr) {
            raise_arity(signature, has_optional ? "at least" : "exactly", signature.required_count(), index);
        }
    }

    // 5. Defaults for the optional parameters still empty.
    for (std::size_t index = signature.required_count(); index < signature.size(); ++index) {
        if (bound.objects_[index] == nullptr) {
            bound.objects_[index] = signature.default_object(index);
        }
    }

    // 6. Number and flag conversions, in parameter order.
    for (std::size_t index = 0; index < signature.size(); ++index) {
        const Param& param = signature.param(index);
        PyObject* value = bound.objects_[index];
        switch (param.param_class) {
            case ParamClass::Real:
                bound.reals_[index] = to_real(value);
                break;
            case ParamClass::OptionalReal:
                bound.converted_[index] = to_optional_real(param, value);
                break;
            case ParamClass::Integer:
                bound.converted_[index] = to_integer(param, value);
                break;
            case ParamClass::Flag:
                bound.flags_[index] = to_flag(value);
                break;
            case ParamClass::Text:
            case ParamClass::OptionalText:
            case ParamClass::Any:
                break;
        }
        if (bound.converted_[index]) {
            bound.objects_[index] = bound.converted_[index].get();
        }
    }

    // 7. Text tests, after every conversion.
    for (std::size_t index = 0; index < signature.size(); ++index) {
        const Param& param = signature.param(index);
        PyObject* value = bound.objects_[index];
        const bool text_expected =
            param.param_class == ParamClass::Text || param.param_class == ParamClass::OptionalText;
        const bool none_allowed = param.param_class == ParamClass::OptionalText && value == Py_None;
        if (text_expected && !none_allowed && !PyUnicode_CheckExact(value)) {
            raise_incorrect_type(param, "str", value);
        }
    }
    return bound;
}

void require_text_or_none(PyObject* value) {
    if (value != Py_None && !PyUnicode_CheckExact(value)) {
        raise_format(PyExc_TypeError, kUnexpectedResultText, "str", Py_TYPE(value)->tp_name);
    }
}

}  // namespace tarnwick
