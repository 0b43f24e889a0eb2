// The one place the module's process-wide objects live.
#include "module_state.hpp"

#include <cstddef>

#include "accel/kept_lookup.hpp"
#include "host_error.hpp"
#include "interned_name.hpp"

namespace tarnwick {
// Never released at exit: the objects it holds die with the interpreter.
ModuleState* detail::the_module_state = nullptr;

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

void make_module_state(OwnedRef module) {
    auto* state = new ModuleState;
    state->namespace_dict = PyModule_GetDict(module.get());
    state->module = std::move(module);
    detail::the_module_state = state;
    accel::watch_namespace(state->namespace_dict);
    for (std::size_t index = 0; index < kInternedTexts.size(); ++index) {
        state->interned_texts[index] = make_interned_text(kInternedTexts[index]);
    }
    for (std::size_t index = 0; index < std::size(kDefaultValues); ++index) {
        state->default_values[index] = make_default_value(kDefaultValues[index]);
    }
}

void release_module_state() noexcept {
    delete detail::the_module_state;
    detail::the_module_state = nullptr;
    accel::watch_namespace(nullptr);
}

}  // namespace tarnwick
