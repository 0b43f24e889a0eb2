// Signature registry and the host objects made for each signature at set-up.
#include "signature.hpp"

namespace tarnwick {
namespace {
constinit Signature* registered_signatures = nullptr;

PyObject* make_default(const DefaultValue& fallback) noexcept {
    switch (fallback.kind) {
        case DefaultValue::Kind::Required:
            return nullptr;
        case DefaultValue::Kind::None:
            return Py_NewRef(Py_None);
        case DefaultValue::Kind::False:
            return Py_NewRef(Py_False);
        case DefaultValue::Kind::Integer:
            return PyLong_FromLongLong(fallback.integer);
        case DefaultValue::Kind::Real:
            return PyFloat_FromDouble(fallback.real);
        case DefaultValue::Kind::Text:
            return PyUnicode_FromString(fallback.text);
    }
    return nullptr;
}
}  // namespace

void Signature::register_for_set_up() noexcept {
    next_ = registered_signatures;
    registered_signatures = this;
}

bool Signature::prepare() noexcept {
    for (std::size_t index = 0; index < size_; ++index) {
        if (names_[index] == nullptr) {
            names_[index] = PyUnicode_InternFromString(params_[index].name);
            if (names_[index] == nullptr) {
                return false;
            }
        }
        if (defaults_[index] == nullptr && index >= required_count_) {
            defaults_[index] = make_default(params_[index].fallback);
            if (defaults_[index] == nullptr) {
                return false;
            }
        }
    }
    return true;
}

bool Signature::prepare_all() noexcept {
    for (Signature* signature = registered_signatures; signature != nullptr; signature = signature->next_) {
        if (!signature->prepare()) {
            return false;
        }
    }
    return true;
}

}  // namespace tarnwick
