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

bool fail_incorrect_type(const Param& param, const char* expected, PyObject* value) {
    // A text parameter refuses str subclasses too; say why, since they look like text.
    const bool refused_subclass = is_text_class(param.param_class) && PyUnicode_Check(value);
    PyErr_Format(PyExc_TypeError, kIncorrectTypeText, param.name, expected, Py_TYPE(value)->tp_name,
                 refused_subclass ? kSubclassRefusedSentence : "", "");
    return false;
}

// One binding of one call. Each step returns false with the host's exception set.
class Binder {
public:
    Binder(const Signature& signature, PyObject** objects) : signature_(signature), objects_(objects) {}

    bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
        return take_positionals(args, nargs) && take_keywords(args + nargs, kwnames) && check_required();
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

    // 1. Too many positional arguments: reported before any keyword is read.
    // 2. Positional arguments fill the parameters from the left.
    bool take_positionals(PyObject* const* args, Py_ssize_t nargs) {
        const auto positional = static_cast<std::size_t>(nargs);
        if (positional > signature_.size()) {
            return fail_arity(has_optional() ? "at most" : "exactly", signature_.size(), positional);
        }
        for (std::size_t index = 0; index < positional; ++index) {
            objects_[index] = args[index];
        }
        for (std::size_t index = positional; index < signature_.size(); ++index) {
            objects_[index] = nullptr;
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
            if (objects_[index] != nullptr) {
                PyErr_Format(PyExc_TypeError, kMultipleValuesText, signature_.message_name(), keyword);
                return false;
            }
            objects_[index] = values[k];
        }
        return true;
    }

    // 4. The first missing required parameter; its position is the count given.
    // 5. Defaults for the optional parameters still empty.
    // Steps 6 and 7, the conversions and the text tests, are typed: call_body
    // in binder.hpp.
    bool check_required() {
        for (std::size_t index = 0; index < signature_.required_count(); ++index) {
            if (objects_[index] == nullptr) {
                return fail_arity(has_optional() ? "at least" : "exactly", signature_.required_count(), index);
            }
        }
        for (std::size_t index = signature_.required_count(); index < signature_.size(); ++index) {
            if (objects_[index] == nullptr) {
                objects_[index] = signature_.default_object(index);
            }
        }
        return true;
    }

    const Signature& signature_;
    PyObject** objects_;
};

}  // namespace

bool bind_arguments(const Signature& signature, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** objects) noexcept {
    return Binder(signature, objects).bind(args, nargs, kwnames);
}

bool convert_real(PyObject* value, double& real) noexcept {
    real = PyFloat_AsDouble(value);
    return !(real == -1.0 && PyErr_Occurred() != nullptr);
}

bool convert_real(PyObject* value, OwnedRef& made) noexcept {
    double real = 0.0;
    if (!convert_real(value, real)) {
        return false;
    }
    made = OwnedRef::steal(PyFloat_FromDouble(real));
    return static_cast<bool>(made);
}

bool convert_optional_real(const Param& param, PyObject* value, OwnedRef& made) noexcept {
    if (PyLong_CheckExact(value)) {
        const double real = PyLong_AsDouble(value);
        if (real == -1.0 && PyErr_Occurred() != nullptr) {
            return false;
        }
        made = OwnedRef::steal(PyFloat_FromDouble(real));
        return static_cast<bool>(made);
    }
    if (!PyNumber_Check(value)) {
        return fail_incorrect_type(param, "float", value);  // text is never parsed as a number
    }
    made = OwnedRef::steal(PyNumber_Float(value));
    return static_cast<bool>(made);
}

bool convert_integer(const Param& param, PyObject* value, OwnedRef& made) noexcept {
    if (!PyNumber_Check(value)) {
        return fail_incorrect_type(param, "int", value);
    }
    made = OwnedRef::steal(PyNumber_Long(value));
    return static_cast<bool>(made);
}

bool convert_flag(PyObject* value, bool& flag) noexcept {
    const int truth = PyObject_IsTrue(value);
    flag = truth == 1;
    return truth >= 0;
}

bool refuse_text(const Param& param, PyObject* value) noexcept { return fail_incorrect_type(param, "str", value); }

void require_text_or_none(PyObject* value) {
    if (value != Py_None && !PyUnicode_CheckExact(value)) {
        raise_format(PyExc_TypeError, kUnexpectedResultText, "str", Py_TYPE(value)->tp_name);
    }
}

}  // namespace tarnwick
