// The one place the shared layer's process-wide objects live.
#include "module_state.hpp"

#include "accel/kept_lookup.hpp"
#include "host_error.hpp"

namespace tarnwick {
// Never released at exit: the objects it holds die with the interpreter.
ModuleState* detail::the_module_state = nullptr;

void make_module_state(OwnedRef module, const char* qualified_name) {
    auto* state = new ModuleState;
    state->namespace_dict = PyModule_GetDict(module.get());
    state->module = std::move(module);
    state->qualified_name = qualified_name;
    detail::the_module_state = state;
    accel::watch_namespace(state->namespace_dict);
    shared_vocabulary.make();
}

void release_module_state() noexcept {
    shared_vocabulary.release();
    delete detail::the_module_state;
    detail::the_module_state = nullptr;
    accel::watch_namespace(nullptr);
}

}  // namespace tarnwick
