// Making and releasing the objects of a vocabulary.
#include "vocabulary.hpp"

#include "host_error.hpp"
#include "interned_name.hpp"

namespace tarnwick {
namespace {
OwnedRef make_default_value(const DefaultValue& fallback) {
    switch (fallback.kind) {
        case DefaultValue::Kind::None:
            return OwnedRef::borrow(Py_None);
        case DefaultValue::Kind::False:
            return OwnedRef::borrow(Py_False);
        case DefaultValue::Kind::Integer:
            return steal_or_throw(PyLong_FromLongLong(fallback.integer));
        case DefaultValue::Kind::Real:
            return steal_or_throw(PyFloat_FromDouble(fallback.real));
        case DefaultValue::Kind::Text:
            return steal_or_throw(PyUnicode_FromString(fallback.text));
        case DefaultValue::Kind::Required:
            break;
    }
    raise(PyExc_SystemError, "a required parameter has no default value");
}
}  // namespace

void Vocabulary::make() const {
    for (std::size_t index = 0; index < text_count_; ++index) {
        text_objects_[index] = make_interned_text(texts_[index]).release();
    }
    for (std::size_t index = 0; index < default_count_; ++index) {
        default_objects_[index] = make_default_value(defaults_[index]).release();
    }
}

void Vocabulary::release() const noexcept {
    for (std::size_t index = 0; index < text_count_; ++index) {
        Py_CLEAR(text_objects_[index]);
    }
    for (std::size_t index = 0; index < default_count_; ++index) {
        Py_CLEAR(default_objects_[index]);
    }
}

}  // namespace tarnwick
