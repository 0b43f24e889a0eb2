// What the shared layer keeps between calls: made by set-up, released whole
// when set-up fails, so that the next import builds it afresh the same way.
// The module definition asks the host for no state of its own (size 0): this
// lives on the C++ side, one per process, as the module object does. Each
// feature keeps its own objects beside its code (feature_state.hpp).
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <string_view>

#include "owned_ref.hpp"
#include "vocabulary.hpp"

namespace tarnwick {

struct ModuleState {
    OwnedRef module;                       // the module object
    PyObject* namespace_dict = nullptr;    // its dictionary, borrowed from it
    const char* qualified_name = nullptr;  // the module's name as the host imports it
    OwnedRef member_function_type;         // the type of class members (callables.cpp)
};

// The texts the shared layer itself interns, made with the state: the
// methods its helpers call.
inline constexpr auto kSharedTexts = std::to_array<std::string_view>({"__init__", "get", "items"});
inline constexpr const Vocabulary& shared_vocabulary = vocabulary_of<kSharedTexts>;

namespace detail {
// Owned; see module_state().
extern ModuleState* the_module_state;
}  // namespace detail

// The state of the module being set up or set up; null before set-up and
// after a failed one.
inline ModuleState* module_state() noexcept { return detail::the_module_state; }

// Makes the state for `module`, which the host imports as `qualified_name`
// (a text that lives as long as the program): the module itself and the
// shared texts; the rest is filled in by set-up. Throws HostError, leaving
// the state made so far in place for release_module_state().
void make_module_state(OwnedRef module, const char* qualified_name);

// Releases the state and everything it holds.
void release_module_state() noexcept;

}  // namespace tarnwick
