// Signature registry and the host objects made for each signature at set-up.
#include "signature.hpp"

#include <cstdlib>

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

const char* annotation_text(ParamClass param_class) noexcept {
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

Signature::Signature(const char* message_name, std::initializer_list<Param> params,
                     const char* return_annotation)
    : message_name_(message_name), return_annotation_(return_annotation), next_(registered_signatures) {
    if (params.size() > kMaxParams) {
        std::abort();  // a table larger than the binder's frame is a build mistake
    }
    for (const Param& param : params) {
        if (is_converted_class(param.param_class)) {
            converted_params_.push_back(size_);
        } else if (is_text_class(param.param_class)) {
            text_params_.push_back(size_);
        }
        params_[size_++] = param;
        if (param.fallback.kind == DefaultValue::Kind::Required) {
            // Required parameters lead: the binder's arity texts rely on it.
            if (required_count_ + 1 != size_) {
                std::abort();
            }
            ++required_count_;
        }
    }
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
