// The composition root: the module's entry point and set-up, multi-phase
// initialisation, one module object per process, and the features assembled
// with their imports and names bound in their fixed order. The shared layer
// (binding/) knows none of them; this file alone knows them all, and imports
// nothing itself: each feature declares the host modules it reads.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <atomic>
#include <cstdint>

#include "binding/callables.hpp"
#include "binding/feature.hpp"
#include "binding/host_error.hpp"
#include "binding/host_imports.hpp"
#include "binding/module_namespace.hpp"
#include "binding/module_state.hpp"
#include "binding/traceback_entry.hpp"
#include "catalogue/catalogue_binding.hpp"
#include "estimate/estimate_binding.hpp"
#include "report/report_binding.hpp"
#include "tracker/tracker_binding.hpp"

namespace tarnwick {
namespace {

// The module's name as the host imports it; also the logger's name.
constexpr const char* kQualifiedModuleName = "tarnwick.cost_attribution";

// The features in the order set-up publishes them.
constexpr const Feature* kFeatures[] = {&catalogue_feature, &report_feature, &tracker_feature, &estimate_feature};

// The same features in the order set-up binds their imports, all before the
// first one publishes: the namespace has always opened with the tracker's
// modules, then the record's names.
constexpr const Feature* kImportOrder[] = {&tracker_feature, &report_feature, &catalogue_feature, &estimate_feature};

static_assert(binds_each_import_once(kImportOrder, kFeatures),
              "the import order leaves out or repeats a feature's imports");

constexpr std::int64_t kNoInterpreter = -1;
// The interpreter that first created the module; never reset. Claimed in one
// atomic step, so that two interpreters importing at once cannot both own it.
std::atomic<std::int64_t> owning_interpreter{kNoInterpreter};

constexpr const char* kInitTracebackName = "init tarnwick.cost_attribution";

// The state block (of size 0) that the interpreter gave the module when its
// set-up last ran or was skipped. A re-import hands the interpreter the same
// module, and it then forgets that block and allocates another one.
void* module_state_block = nullptr;

// Frees the block the module held before this execution step, when the
// interpreter has replaced it, so that re-imports allocate nothing for good.
void release_replaced_state_block(PyObject* module) noexcept {
    void* current = PyModule_GetState(module);
    if (module_state_block != nullptr && module_state_block != current) {
        PyMem_Free(module_state_block);
    }
    module_state_block = current;
}

// Copies a spec attribute into the module; a missing attribute is skipped.
void copy_spec_attribute(PyObject* spec, PyObject* module, const char* from, const char* to, bool skip_none) {
    OwnedRef value = OwnedRef::steal(PyObject_GetAttrString(spec, from));
    if (!value) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
            throw_host_error();
        }
        PyErr_Clear();
        return;
    }
    if (skip_none && value.get() == Py_None) {
        return;
    }
    require_status(PyObject_SetAttrString(module, to, value.get()));
}

PyObject* create_module(PyObject* spec, PyModuleDef* /*definition*/) noexcept {
    return guard_entry([&] {
        const std::int64_t interpreter = PyInterpreterState_GetID(PyInterpreterState_Get());
        if (interpreter == -1 && PyErr_Occurred() != nullptr) {
            throw_host_error();
        }
        std::int64_t owner = kNoInterpreter;
        if (!owning_interpreter.compare_exchange_strong(owner, interpreter) && owner != interpreter) {
            raise(PyExc_ImportError,
                  "Interpreter change detected - this module can only be loaded into one interpreter per process.");
        }
        if (PyObject* existing = module_object()) {
            return OwnedRef::borrow(existing);
        }
        OwnedRef name = steal_or_throw(PyObject_GetAttrString(spec, "name"));
        OwnedRef module = steal_or_throw(PyModule_NewObject(name.get()));
        copy_spec_attribute(spec, module.get(), "loader", "__loader__", false);
        copy_spec_attribute(spec, module.get(), "origin", "__file__", false);
        copy_spec_attribute(spec, module.get(), "parent", "__package__", false);
        copy_spec_attribute(spec, module.get(), "submodule_search_locations", "__path__", true);
        return module;
    });
}

void set_up() {
    make_member_function_type();
    for (const Feature* feature : kFeatures) {
        feature->vocabulary.make();
    }
    for (const Feature* feature : kImportOrder) {
        bind_imports(feature->imports);
    }
    bind_module_logger();
    for (const Feature* feature : kFeatures) {
        feature->publish();
    }
}

// Releases everything set-up made, whatever step it stopped at.
void release_set_up() noexcept {
    for (const Feature* feature : kFeatures) {
        feature->release();
        feature->vocabulary.release();
    }
    release_module_state();
}

int exec_module(PyObject* module) noexcept {
    if (PyObject* existing = module_object()) {
        if (existing == module) {
            release_replaced_state_block(module);
            return 0;  // set-up runs once per process; a re-import reuses it
        }
        PyErr_SetString(PyExc_RuntimeError,
                        "Module 'cost_attribution' has already been imported. Re-initialisation is not supported.");
        return -1;
    }
    if (run_guarded([module] {
            make_module_state(OwnedRef::borrow(module), kQualifiedModuleName);
            set_up();
        })) {
        module_state_block = PyModule_GetState(module);
        return 0;
    }
    // A failed set-up forgets the module and all it made, so that a later
    // import starts afresh.
    release_set_up();
    if (PyErr_Occurred() == nullptr) {
        PyErr_SetString(PyExc_ImportError, kInitTracebackName);
    }
    add_traceback_entry(kInitTracebackName, "tarnwick/cost_attribution/module.cpp");
    return -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_module)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#if PY_VERSION_HEX >= 0x030C0000
    // Every interpreter that shares the GIL reaches create_module, which
    // refuses all but the owner; the host turns away those with a GIL of their
    // own, with which the module's objects could not be shared safely.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
#endif
    {0, nullptr},
};

PyModuleDef module_definition = {
    PyModuleDef_HEAD_INIT,
    "cost_attribution",  // m_name
    nullptr,             // m_doc
    0,                   // m_size
    nullptr,             // m_methods
    module_slots,        // m_slots
    nullptr,             // m_traverse
    nullptr,             // m_clear
    nullptr,             // m_free
};

}  // namespace
}  // namespace tarnwick

PyMODINIT_FUNC PyInit_cost_attribution() { return PyModuleDef_Init(&tarnwick::module_definition); }
