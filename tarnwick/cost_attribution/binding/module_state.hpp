// Everything the module keeps between calls: made by set-up, released whole
// when set-up fails, so that the next import builds it afresh the same way.
// The module definition asks the host for no state of its own (size 0): this
// lives on the C++ side, one per process, as the module object does.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>

#include "constant_objects.hpp"
#include "owned_ref.hpp"

namespace tarnwick {

struct ModuleState {
    OwnedRef module;                     // the module object
    PyObject* namespace_dict = nullptr;  // its dictionary, borrowed from it
    OwnedRef member_function_type;       // the type of class members (callables.cpp)
    OwnedRef zero_measurement;           // 0.0, the measurement of every new tracker
    OwnedRef fallback_rate;              // 2.0, the rate of every unknown GPU type
    OwnedRef tracker_keywords;           // ("gpu_type", "num_gpus", "baseline_gpu_type")
    OwnedRef oom_risk_keyword;           // ("oom_risk",)
    OwnedRef report_field_names;         // the record's field names in field order, interned
    OwnedRef record_init;                // the __init__ dataclass generated for the record
    OwnedRef record_init_code;           // its code as generated, or null
    OwnedRef sort_key;                   // the key with which _min_sufficient_gpu sorts by rate
    // One interned str per text of kInternedTexts, in its order.
    std::array<OwnedRef, kInternedTexts.size()> interned_texts;
    // One object per value of kDefaultValues, in its order.
    std::array<OwnedRef, std::size(kDefaultValues)> default_values;
};

namespace detail {
// Owned; see module_state().
extern ModuleState* the_module_state;
}  // namespace detail

// The state of the module being set up or set up; null before set-up and
// after a failed one.
inline ModuleState* module_state() noexcept { return detail::the_module_state; }

// Makes the state for `module`: the module itself, the interned texts and the
// default values; the rest is filled in by set-up. Throws HostError, leaving
// the state made so far in place for release_module_state().
void make_module_state(OwnedRef module);

// Releases the state and everything it holds.
void release_module_state() noexcept;

}  // namespace tarnwick
