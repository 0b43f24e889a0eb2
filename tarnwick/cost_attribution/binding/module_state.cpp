// The one place the module's process-wide objects live.
#include "module_state.hpp"

#include "accel/kept_lookup.hpp"

namespace tarnwick {
// Never released at exit: the objects it holds die with the interpreter.
ModuleState* detail::the_module_state = nullptr;

void make_module_state(OwnedRef module) {
    auto* state = new ModuleState;
    state->namespace_dict = PyModule_GetDict(module.get());
    state->module = std::move(module);
    detail::the_module_state = state;
    accel::watch_namespace(state->namespace_dict);
}

void release_module_state() noexcept {
    delete detail::the_module_state;
    detail::the_module_state = nullptr;
    accel::watch_namespace(nullptr);
}

}  // namespace tarnwick
